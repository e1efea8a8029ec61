// The part of the Unicode text helpers that needs ICU's data (character breaks, case mapping
// and folding, character properties, normalisation), as one table in a library of its own.
// base/unicode_text loads it on the first text that is not plain ASCII, so that a process whose
// texts are ASCII (a recording, as a host drives it) never maps ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qh::unicode::icu_text {

struct Table {
  const char* version;
  std::string (*lowercased)(std::string_view text);
  bool (*isWhiteSpace)(char32_t codePoint);
  bool (*isControl)(char32_t codePoint);
  // Counts no further than `limit` + 1.
  size_t (*characterCount)(std::string_view text, size_t limit);
  std::string_view (*characterPrefix)(std::string_view text, size_t count, size_t utf16Units);
  std::string_view (*lastCharacter)(std::string_view text);
  std::string (*trimmedBlanks)(std::string_view text);
  bool (*equalIgnoringCase)(std::string_view a, std::string_view b);
  std::string (*normalizedNfc)(std::string_view text);
};

// The file name, beside libqh_base.so, and the symbol it exports its table by.
inline constexpr char kLibraryFile[] = "libqh_icu_text.so";
inline constexpr char kTableSymbol[] = "qh_icu_text_table";

}  // namespace qh::unicode::icu_text
