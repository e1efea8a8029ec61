#include "base/library_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/helper_error.h"
#include "base/icu/icu_text.h"
#include "modules/program_table.h"
#include "tests/support/subprocess.h"

namespace qh {
namespace {

// A function's own address serves as the anchor, so the search starts beside whichever binary
// contains that function.
const void* baseAnchor() { return reinterpret_cast<const void*>(&loadTableBeside); }

TEST(LibraryTable, LoadsATableBesideTheCallersLibrary) {
  const auto& table = tableBeside<unicode::icu_text::Table>(
      baseAnchor(), unicode::icu_text::kLibraryFile, unicode::icu_text::kTableSymbol);
  EXPECT_STREQ(table.version, QH_VERSION);
  EXPECT_EQ(table.lowercased("ÄB"), "äb");
}

// A broken install is an internal error that names the file, never a crash.
TEST(LibraryTable, AMissingFileOrSymbolIsAnInternalErrorNamingTheFile) {
  struct Case {
    const char* file;
    const char* symbol;
    const char* says;
  };
  for (const Case& c : {Case{"libqh_no_such_library.so", "qh_table", "cannot load the module"},
                        Case{unicode::icu_text::kLibraryFile, "qh_no_such_table", "has no"}}) {
    SCOPED_TRACE(c.file);
    try {
      (void)loadTableBeside(baseAnchor(), c.file, c.symbol);
      ADD_FAILURE() << "no error";
    } catch (const HelperError& error) {
      EXPECT_EQ(error.code, "internal");
      EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
      // The leading slash requires a path in the message, not just the bare file name.
      EXPECT_NE(error.message.find(std::string("/") + c.file), std::string::npos) << error.message;
    }
  }
}

// With a handler set (the program's fatal exit), a failure goes there, whatever thread it is on.
TEST(LibraryTable, AFailureGoesToTheHandlerWhenOneIsSet) {
  struct Handled {
    std::string message;
  };
  // Handled is unrelated to HelperError, so catching it proves that the failure went through the
  // handler.
  setLibraryFailureHandler([](const HelperError& error) { throw Handled{error.message}; });
  try {
    (void)loadTableBeside(baseAnchor(), "libqh_no_such_library.so", "qh_table");
    ADD_FAILURE() << "no error";
  } catch (const Handled& handled) {
    EXPECT_NE(handled.message.find("libqh_no_such_library.so"), std::string::npos);
  }
  // The handler is process-wide state; left set, it would change how later tests see failures.
  setLibraryFailureHandler(nullptr);
}

// The launcher loads the program module with a C copy of this loader: each module it cannot use
// is the same error in the same words, on standard output as the helper's fatal event and on
// standard error as a diagnostic, with exit status 1.
TEST(LibraryTable, TheLauncherRefusesAProgramModuleInTheLoadersWords) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::string from;  // copied in as the program module; empty: none
    size_t cutTo = 0;  // bytes kept of it, 0: all
  };
  for (const Case& c : {Case{"missing", ""}, Case{"cut short", QH_OTHER_VERSION_MODULE, 4096},
                        Case{"without the table", QH_ICU_TEXT_LIBRARY},
                        Case{"of another version", QH_OTHER_VERSION_MODULE}}) {
    SCOPED_TRACE(c.what);
    // A folder each: the loader of this process would find a path it loaded before.
    test::TempDir dir;
    const std::string launcher = dir.file("quillon-helper");
    fs::copy_file(test::helperBinary(), launcher);
    const std::string module = dir.file(modules::kProgramModuleFile);
    if (!c.from.empty()) fs::copy_file(c.from, module);
    if (c.cutTo > 0) fs::resize_file(module, c.cutTo);
    std::string message;
    try {
      (void)loadTableBeside(baseAnchor(), module.c_str(), modules::kProgramTableSymbol);
      ADD_FAILURE() << "the loader took it";
    } catch (const HelperError& error) {
      message = error.message;
    }
    const auto r = test::run({launcher, "watch"});
    EXPECT_EQ(r.out, R"({"type":"error","code":"internal","message":")" + message +
                         R"(","fatal":true})"
                         "\n");
    EXPECT_EQ(r.err, "[quillon-helper] " + message + "\n");
    EXPECT_EQ(r.exitCode, 1);
  }
}

}  // namespace
}  // namespace qh
