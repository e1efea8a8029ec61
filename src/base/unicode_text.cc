#include "base/unicode_text.h"

#include <unicode/utf8.h>

#include <algorithm>

#include "base/icu/icu_text.h"
#include "base/library_table.h"

// The UTF-8 work is done here with ICU's header-only macros; what needs ICU's data is in
// libqh_icu_text.so (base/icu/), loaded on the first text that is not plain ASCII.
namespace qh::unicode {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const icu_text::Table& icuText() {
  return loadedTable<icu_text::Table>(reinterpret_cast<const void*>(&icuText),
                                      icu_text::kLibraryFile, icu_text::kTableSymbol);
}

// ASCII characters are its code points, but CR LF is one.
size_t asciiCharacterEnd(std::string_view text, size_t i) {
  return text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1;
}

bool isAsciiBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string lowercased(std::string_view text) {
  if (!isAscii(text)) return icuText().lowercased(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isWhiteSpace(char32_t codePoint) {
  if (codePoint < 0x80) return codePoint == ' ' || (codePoint >= '\t' && codePoint <= '\r');
  return icuText().isWhiteSpace(codePoint);
}

bool isControl(char32_t codePoint) {
  if (codePoint < 0x80) return codePoint < 0x20 || codePoint == 0x7F;
  return icuText().isControl(codePoint);
}

size_t characterCount(std::string_view text) { return characterCount(text, text.size()); }

size_t characterCount(std::string_view text, size_t limit) {
  if (!isAscii(text)) return icuText().characterCount(text, limit);
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count <= limit; i = asciiCharacterEnd(text, i)) ++count;
  return count;
}

std::string_view characterPrefix(std::string_view text, size_t count) {
  return characterPrefix(text, count, text.size());
}

std::string_view characterPrefix(std::string_view text, size_t count, size_t utf16Units) {
  if (!isAscii(text)) return icuText().characterPrefix(text, count, utf16Units);
  // One UTF-16 unit per byte.
  size_t end = 0;
  for (size_t seen = 0; seen < count && end < text.size(); ++seen) {
    const size_t next = asciiCharacterEnd(text, end);
    if (next > utf16Units) break;
    end = next;
  }
  return text.substr(0, end);
}

std::string_view lastCharacter(std::string_view text) {
  if (text.empty()) return text;
  const auto last = static_cast<unsigned char>(text.back());
  if (last < 0x80) {
    if (text.size() == 1) return text;
    // An ASCII last byte is its own character unless CR stands before LF or a Prepend character
    // (never ASCII) stands before it.
    const auto before = static_cast<unsigned char>(text[text.size() - 2]);
    if (before == '\r' && last == '\n') return text.substr(text.size() - 2);
    if (before < 0x80) return text.substr(text.size() - 1);
  }
  return icuText().lastCharacter(text);
}

bool isWhiteSpaceCharacter(std::string_view character) {
  if (character.empty()) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(character.data());
  auto n = static_cast<int32_t>(character.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !isWhiteSpace(static_cast<char32_t>(c))) return false;
  }
  return true;
}

std::string trimmedBlanks(std::string_view text) {
  if (!isAscii(text)) return icuText().trimmedBlanks(text);
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isAsciiBlank(text[begin])) ++begin;
  while (end > begin && isAsciiBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (!isAscii(a) || !isAscii(b)) return icuText().equalIgnoringCase(a, b);
  // Default case folding maps ASCII letters to lower case and nothing else onto ASCII.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string normalizedNfc(std::string_view text) {
  // ASCII is its own normal form.
  if (isAscii(text)) return std::string(text);
  return icuText().normalizedNfc(text);
}

char32_t nextCodePoint(std::string_view text, size_t& i) {
  auto first = static_cast<unsigned char>(text[i]);
  if (first < 0x80) {
    ++i;
    return first;
  }
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s, pos, static_cast<int32_t>(text.size()), c);
  i = static_cast<size_t>(pos);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

void appendUtf8(std::string& out, char32_t codePoint) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, static_cast<UChar32>(codePoint), error);
  if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string_view trimmedWhiteSpace(std::string_view text) {
  // From both ends only: the middle needs no look.
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    if (!isWhiteSpace(nextCodePoint(text, next))) break;
    start = next;
  }
  size_t end = text.size();
  while (end > start) {
    // The last code point starts at the nearest byte before `end` that is no continuation
    // byte, at most 4 back; a sequence that is not well-formed is no white space.
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 &&
           (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
      --lead;
    }
    size_t next = lead;
    const char32_t c = nextCodePoint(text, next);
    if (next != end || !isWhiteSpace(c)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

bool isValidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  auto n = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string validUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  // U8_NEXT consumes a maximal subpart of an ill-formed sequence, as the W3C decoder does.
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  auto n = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < n;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<size_t>(i - start));
    }
  }
  return out;
}

}  // namespace qh::unicode
