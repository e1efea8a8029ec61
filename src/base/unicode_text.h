// Unicode text helpers for every layer (ICU underneath, loaded only for text beyond ASCII).
// "Character" means a user-perceived character (an extended grapheme cluster). Inputs are
// UTF-8; invalid bytes read as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qh::unicode {

// Full Unicode lower-casing (root locale), so "İ" becomes "i̇" and "ẞ" becomes "ß".
std::string lowercased(std::string_view text);

// True when the code point has the Unicode White_Space property.
bool isWhiteSpace(char32_t codePoint);

// True when the code point is of the general category Cc (a control character).
bool isControl(char32_t codePoint);

// Number of user-perceived characters.
size_t characterCount(std::string_view text);

// The same, counting no further than `limit` + 1 (enough to tell a text over the limit).
size_t characterCount(std::string_view text, size_t limit);

// The first `count` user-perceived characters (all of the text when it has fewer).
std::string_view characterPrefix(std::string_view text, size_t count);

// The longest run of whole characters from the start with at most `count` characters and at
// most `utf16Units` UTF-16 code units.
std::string_view characterPrefix(std::string_view text, size_t count, size_t utf16Units);

// The last user-perceived character, empty for an empty text.
std::string_view lastCharacter(std::string_view text);

// True when every code point of `character` has the White_Space property (so CR LF counts).
bool isWhiteSpaceCharacter(std::string_view character);

// Decodes the code point at byte `i` and moves `i` past it; an invalid sequence reads as
// U+FFFD and is passed over as one maximal subpart.
char32_t nextCodePoint(std::string_view text, size_t& i);

// Appends the UTF-8 form of `codePoint`; a value that is no Unicode scalar appends nothing.
void appendUtf8(std::string& out, char32_t codePoint);

// The text without White_Space code points at either end (a view of it).
std::string_view trimmedWhiteSpace(std::string_view text);

// The text as valid UTF-8 without horizontal white space (tab and the space separators) at
// either end.
std::string trimmedBlanks(std::string_view text);

// Equal after Unicode default case folding.
bool equalIgnoringCase(std::string_view a, std::string_view b);

// The text in Normalization Form C; invalid UTF-8 reads as U+FFFD.
std::string normalizedNfc(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (maximal subparts).
std::string validUtf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

}  // namespace qh::unicode
