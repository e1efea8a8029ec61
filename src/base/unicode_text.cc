#include "base/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace qh::unicode {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One character break iterator per thread: creating one costs far more than using it.
icu::BreakIterator* characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return iterator.get();
}

// Runs `visit(begin, end)` over the byte ranges of the characters; stops when it returns false.
template <typename Visit>
void forEachCharacter(std::string_view text, Visit visit) {
  icu::BreakIterator* it = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = it ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status)
                 : nullptr;
  if (!ut || U_FAILURE(status)) {
    // Without ICU's data, fall back to one character per code point.
    int32_t i = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto n = static_cast<int32_t>(text.size());
    while (i < n) {
      int32_t start = i;
      UChar32 c;
      U8_NEXT(s, i, n, c);
      (void)c;  // only the boundaries matter here
      if (!visit(static_cast<size_t>(start), static_cast<size_t>(i))) break;
    }
    if (ut) utext_close(ut);
    return;
  }
  it->setText(ut, status);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    if (!visit(static_cast<size_t>(start), static_cast<size_t>(end))) break;
  }
  // Detach the iterator from the UText before closing it, so no dangling text stays behind.
  it->setText(icu::UnicodeString());
  utext_close(ut);
}

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

std::string lowercased(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  fromUtf8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool isWhiteSpace(char32_t codePoint) {
  if (codePoint < 0x80) return codePoint == ' ' || (codePoint >= '\t' && codePoint <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_WHITE_SPACE);
}

size_t characterCount(std::string_view text) {
  if (isAscii(text)) {
    // In ASCII only CR LF joins two code points into one character.
    size_t count = text.size();
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '\r' && text[i + 1] == '\n') --count;
    }
    return count;
  }
  size_t count = 0;
  forEachCharacter(text, [&](size_t, size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string_view characterPrefix(std::string_view text, size_t count) {
  if (count == 0) return text.substr(0, 0);
  size_t end = 0;
  size_t seen = 0;
  forEachCharacter(text, [&](size_t, size_t e) {
    end = e;
    return ++seen < count;
  });
  return seen < count ? text : text.substr(0, end);
}

size_t characterCount(std::string_view text, size_t limit) {
  size_t count = 0;
  forEachCharacter(text, [&](size_t, size_t) { return ++count <= limit; });
  return count;
}

std::string_view characterPrefix(std::string_view text, size_t count, size_t utf16Units) {
  size_t end = 0;
  size_t seen = 0;
  size_t units = 0;
  forEachCharacter(text, [&](size_t begin, size_t e) {
    if (seen == count) return false;
    for (size_t i = begin; i < e;) units += nextCodePoint(text, i) > 0xFFFF ? 2 : 1;
    if (units > utf16Units) return false;
    end = e;
    ++seen;
    return true;
  });
  return text.substr(0, end);
}

std::string_view lastCharacter(std::string_view text) {
  if (text.empty()) return text;
  unsigned char last = static_cast<unsigned char>(text.back());
  if (last < 0x80 && last != '\n') {
    // An ASCII last byte is its own character unless a Prepend character stands before it.
    if (text.size() == 1) return text.substr(text.size() - 1);
    unsigned char before = static_cast<unsigned char>(text[text.size() - 2]);
    if (before < 0x80) return text.substr(text.size() - 1);
  }
  // Step back from the end instead of walking the whole text: trimming calls this per character.
  icu::BreakIterator* it = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = it ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status)
                 : nullptr;
  size_t start = text.size() - 1;
  if (ut && U_SUCCESS(status)) {
    it->setText(ut, status);
    it->last();
    int32_t previous = it->previous();
    if (previous != icu::BreakIterator::DONE) start = static_cast<size_t>(previous);
    it->setText(icu::UnicodeString());
  } else {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto i = static_cast<int32_t>(text.size());
    UChar32 c;
    U8_PREV(bytes, 0, i, c);
    (void)c;  // only the boundary matters here
    start = static_cast<size_t>(i);
  }
  if (ut) utext_close(ut);
  return text.substr(start);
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
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto end = static_cast<int32_t>(text.size());
  while (end > static_cast<int32_t>(start)) {
    int32_t before = end;
    UChar32 c;
    U8_PREV(s, static_cast<int32_t>(start), before, c);
    if (c < 0 || !isWhiteSpace(static_cast<char32_t>(c))) break;
    end = before;
  }
  return text.substr(start, static_cast<size_t>(end) - start);
}

std::string trimmedBlanks(std::string_view text) {
  icu::UnicodeString wide = fromUtf8(text);
  int32_t begin = 0;
  int32_t end = wide.length();
  while (begin < end && u_isblank(wide.char32At(begin))) begin = wide.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t last = wide.moveIndex32(end, -1);
    if (!u_isblank(wide.char32At(last))) break;
    end = last;
  }
  std::string out;
  wide.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return fromUtf8(a).caseCompare(fromUtf8(b), U_FOLD_CASE_DEFAULT) == 0;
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
