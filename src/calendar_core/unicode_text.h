// Unicode helpers for the calendar texts (ICU underneath). "Character" means a user-perceived
// character (an extended grapheme cluster). Inputs are UTF-8; invalid bytes read as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qh::unicode {

// Full Unicode lower-casing (root locale), so "İ" becomes "i̇" and "ẞ" becomes "ß".
std::string lowercased(std::string_view text);

// True when the code point has the Unicode White_Space property.
bool isWhiteSpace(char32_t codePoint);

// Number of user-perceived characters.
size_t characterCount(std::string_view text);

// The first `count` user-perceived characters (all of the text when it has fewer).
std::string_view characterPrefix(std::string_view text, size_t count);

// The last user-perceived character, empty for an empty text.
std::string_view lastCharacter(std::string_view text);

// True when every code point of `character` has the White_Space property (so CR LF counts).
bool isWhiteSpaceCharacter(std::string_view character);

// Equal after Unicode default case folding.
bool equalIgnoringCase(std::string_view a, std::string_view b);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (maximal subparts).
std::string validUtf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

}  // namespace qh::unicode
