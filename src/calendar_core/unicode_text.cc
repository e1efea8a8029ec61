#include "calendar_core/unicode_text.h"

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
