# Shared compile settings for every target of the project.
add_library(qh_options INTERFACE)
target_compile_options(qh_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual> -Wformat=2
  -Wno-missing-field-initializers)
if(QH_WERROR)
  target_compile_options(qh_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O3 reports std::string concatenation as overlapping memcpy (GCC bug 105329).
  target_compile_options(qh_options INTERFACE -Wno-restrict)
endif()
target_include_directories(qh_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(qh_options INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  QH_HOST_BUNDLE_ID="${QH_HOST_BUNDLE_ID}" QH_VERSION="${PROJECT_VERSION}")
if(QH_SANITIZE)
  string(REPLACE ";" "," _qh_san "${QH_SANITIZE}")
  target_compile_options(qh_options INTERFACE -fsanitize=${_qh_san} -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(qh_options INTERFACE -fsanitize=${_qh_san})
  if("thread" IN_LIST QH_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fenced blocks use atomic_thread_fence, which GCC's TSan only warns about.
    target_compile_options(qh_options INTERFACE -Wno-tsan)
  endif()
endif()

# Adds one static library from every .cc in the calling folder (tests live elsewhere).
# Shared objects must resolve every symbol they use, except in the fuzzing build: clang leaves
# the sanitizer runtimes to the executable there.
if(QH_FUZZ)
  set(QH_SHARED_LINK_CHECK "")
else()
  set(QH_SHARED_LINK_CHECK -Wl,--no-undefined)
endif()

# Every *.cc of the calling folder as one library: qh_glob_library(name [SHARED]). Libraries
# that both the executable and its modules use are shared, so that their state (the current
# queue, the diagnostics writer) exists once in a process. Their calls to their own functions
# bind inside the library (-Bsymbolic-functions): no symbol lookup by the dynamic linker and no
# detour through the PLT for them. Data stays shared, so that state is still one.
function(qh_glob_library name)
  cmake_parse_arguments(PARSE_ARGV 1 QL "SHARED" "" "")
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT _srcs)
    # A folder whose modules are all headers still gets a library, so links stay uniform.
    set(_srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cc)
    file(WRITE ${_srcs} "// no sources yet\n")
  endif()
  if(QL_SHARED)
    add_library(${name} SHARED ${_srcs})
    target_link_options(${name} PRIVATE ${QH_SHARED_LINK_CHECK} -Wl,-Bsymbolic-functions)
  else()
    add_library(${name} STATIC ${_srcs})
  endif()
endfunction()

# Adds one GoogleTest binary from every *_test.cc in the calling folder:
#   qh_glob_test(name [RECURSE] lib... [LABELS label...] [SERIAL gtest-filter])
# Tests labelled "slow" (end to end) run after the others, a few at a time. The tests SERIAL
# names run with nothing else beside them: they compare us with a peer in real time, which is
# only like with like on a machine that is not busy with other tests.
function(qh_glob_test name)
  # RECURSE: also the *_test.cc files of the subfolders (one folder per facility).
  cmake_parse_arguments(PARSE_ARGV 1 QT "RECURSE" "SERIAL" "LABELS")
  if(QT_RECURSE)
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  else()
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  endif()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${QT_UNPARSED_ARGUMENTS} qh_test_support GTest::gtest
    GTest::gmock GTest::gtest_main qh_options)
  # One variable only: a second one would be split off the list by gtest_discover_tests.
  set(_props ENVIRONMENT "QH_BINARY=$<TARGET_FILE:quillon-helper>")
  if(QT_LABELS)
    list(APPEND _props LABELS "${QT_LABELS}")
  endif()
  if(QT_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${QT_SERIAL}"
      PROPERTIES ${_props})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${QT_SERIAL}"
      PROPERTIES ${_props} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  endif()
  add_dependencies(${name} quillon-helper)
endfunction()
