# Install layout and the Debian package. A host application starts the helper from
# libexec/quillon-helper/; bin/quillon-helper links there for people who run it by hand.
include(GNUInstallDirs)

set(QH_PACKAGE_NAME quillon-helper)
set(QH_INSTALL_HELPERDIR ${CMAKE_INSTALL_LIBEXECDIR}/${QH_PACKAGE_NAME})
set(QH_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/${QH_PACKAGE_NAME})
set(QH_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${QH_PACKAGE_NAME})

# Directories 0755 and files 0644 whatever the umask of the build (and so in the package).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_qh_file_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The executable with its private shared libraries and its modules, in one folder (they find
# each other through $ORIGIN).
install(TARGETS quillon-helper RUNTIME DESTINATION ${QH_INSTALL_HELPERDIR})
install(TARGETS qh_base qh_icu_text qh_soxr qh_openmp_one_thread qh_sha256 qh_webrtc_apm qh_capture_core qh_platform_proc
        LIBRARY DESTINATION ${QH_INSTALL_HELPERDIR} NAMELINK_SKIP)
install(TARGETS qh_program_module qh_audio_module qh_pipewire_module qh_video_module qh_calendar_module LIBRARY DESTINATION ${QH_INSTALL_HELPERDIR})

# The bin/ link is relative, so the tree can be moved (and DESTDIR or a package root works).
file(RELATIVE_PATH _qh_link_target ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${QH_INSTALL_HELPERDIR}/quillon-helper)
set(_qh_link ${CMAKE_CURRENT_BINARY_DIR}/install/quillon-helper)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/install)
file(CREATE_LINK ${_qh_link_target} ${_qh_link} SYMBOLIC)
install(FILES ${_qh_link} DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page: one source, the version and date filled in, compressed as Debian wants it.
# The date is that of the last commit, so that a rebuild gives the same bytes.
execute_process(COMMAND git log -1 --format=%cs
                WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE QH_MAN_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _qh_git_result ERROR_QUIET)
if(NOT _qh_git_result EQUAL 0 OR QH_MAN_DATE STREQUAL "")
  string(TIMESTAMP QH_MAN_DATE "%Y-%m-%d" UTC)
endif()
# The paths it names depend on the prefix, which `cmake --install --prefix` may change after the
# build: they are filled in when the page is installed.
set(QH_SCHEMA_PATH @QH_PREFIX@/${QH_INSTALL_DATADIR}/quillon-helper.schema.json)
set(QH_EXAMPLE_PATH @QH_PREFIX@/${QH_INSTALL_DOCDIR}/examples/host.py)
set(_qh_man ${CMAKE_CURRENT_BINARY_DIR}/man)
configure_file(${PROJECT_SOURCE_DIR}/doc/quillon-helper.1.in ${_qh_man}/quillon-helper.1.in @ONLY)
find_program(QH_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/changelog
          ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog
  COMMAND ${QH_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/changelog
  COMMENT "Compressing the change log")
add_custom_target(qh_install_docs ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz)

# At install time, with the prefix of this installation (a package's is /usr).
install(CODE "
  file(READ [[${_qh_man}/quillon-helper.1.in]] _qh_page)
  string(REPLACE @QH_PREFIX@ \"\${CMAKE_INSTALL_PREFIX}\" _qh_page \"\${_qh_page}\")
  file(WRITE [[${_qh_man}/quillon-helper.1]] \"\${_qh_page}\")
  execute_process(COMMAND [[${QH_GZIP}]] -9nf [[${_qh_man}/quillon-helper.1]]
                  RESULT_VARIABLE _qh_gzip)
  if(NOT _qh_gzip EQUAL 0)
    message(FATAL_ERROR \"gzip of the manual page failed: \${_qh_gzip}\")
  endif()
  file(INSTALL [[${_qh_man}/quillon-helper.1.gz]]
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\"
       PERMISSIONS ${_qh_file_permissions})
")
install(FILES ${PROJECT_SOURCE_DIR}/schema/quillon-helper.schema.json
        DESTINATION ${QH_INSTALL_DATADIR} PERMISSIONS ${_qh_file_permissions})
install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${QH_INSTALL_DOCDIR} PERMISSIONS ${_qh_file_permissions})
install(FILES ${PROJECT_SOURCE_DIR}/examples/host.py
        DESTINATION ${QH_INSTALL_DOCDIR}/examples PERMISSIONS ${_qh_file_permissions})

# The Debian package, from the same rules: cpack -G DEB in the build folder (scripts/package.sh).
set(CPACK_PACKAGE_NAME ${QH_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillon")
set(CPACK_PACKAGE_CONTACT "Quillon developers <helper@quillon.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "meeting capture helper of the Quillon notes application")
set(CPACK_PACKAGE_DESCRIPTION
    "A command-line helper that a notes application starts as a child\n"
    "process. It records the microphone and the computer's audio output side\n"
    "by side into one aligned stereo WAV file, optionally with a video of the\n"
    "meeting's window or of the screen, reports which applications use the\n"
    "microphone and the state of the permissions capture needs, and reads the\n"
    "calendar for the meetings around a recording. It talks to its host\n"
    "through JSON lines on its standard streams.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "evolution-data-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
