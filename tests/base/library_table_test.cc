/*
 * Loads function tables from shared libraries found relative to an address inside the calling
 * code, and checks both ways a failed load is reported. Without a handler the loader throws
 * HelperError; with one, the handler receives the same error instead.
 */
#include "base/library_table.h"

#include <gtest/gtest.h>

#include <string>

#include "base/helper_error.h"
#include "base/icu/icu_text.h"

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

}  // namespace
}  // namespace qh
