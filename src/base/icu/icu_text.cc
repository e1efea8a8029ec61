/*
 * Answers questions about character boundaries, case, properties and normalisation with ICU's
 * data, through a table of function pointers that the exported function hands to the loader.
 * Counting and prefixes walk the text over one shared routine; together with the last-character
 * lookup they use a break iterator kept per thread, attached to a text for one call and detached
 * before returning. When no iterator can be had, they treat each code point as a character.
 * Functions that return strings convert to UTF-16 and back, while those that return views point
 * into the caller's bytes.
 */
#include "base/icu/icu_text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <limits>
#include <memory>

#include "base/library_table.h"

namespace qh::unicode::icu_text {
namespace {

// One character break iterator per thread: creating one costs far more than using it.
icu::BreakIterator* characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // A failed creation is kept as null for the rest of the thread's life, so it is not tried
    // again and callers must test the pointer.
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return iterator.get();
}

// Runs `visit(begin, end)` over the byte ranges of the characters; stops when it returns false.
template <typename Visit>
void forEachCharacter(std::string_view text, Visit visit) {
  // `visit` must not start another walk or call lastCharacter: both would move this same iterator
  // to a different text.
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
  // Boundaries over a UTF-8 UText are byte offsets, so they need no conversion. For "e", U+0301,
  // "x" the ranges are 0 to 3 and 3 to 4; an empty text yields none.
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

std::string lowercased(std::string_view text) {
  std::string out;
  fromUtf8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool isWhiteSpace(char32_t codePoint) {
  return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_WHITE_SPACE);
}

bool isControl(char32_t codePoint) {
  return u_charType(static_cast<UChar32>(codePoint)) == U_CONTROL_CHAR;
}

size_t characterCount(std::string_view text, size_t limit) {
  size_t count = 0;
  // The count is raised before the test, so it can end one above the limit: with limit 2, "abcd"
  // stops at 3, which tells the caller the text is too long.
  forEachCharacter(text, [&](size_t, size_t) { return ++count <= limit; });
  return count;
}

std::string_view characterPrefix(std::string_view text, size_t count, size_t utf16Units) {
  size_t end = 0;
  size_t seen = 0;
  size_t units = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  forEachCharacter(text, [&](size_t begin, size_t e) {
    if (seen == count) return false;
    for (auto i = static_cast<int32_t>(begin); i < static_cast<int32_t>(e);) {
      UChar32 c;
      U8_NEXT(bytes, i, static_cast<int32_t>(e), c);
      units += c > 0xFFFF ? 2 : 1;
    }
    // A character that would pass the unit limit is left out whole. With a limit of 3 and two
    // emoji of 2 units each, the total goes 2, then 4, and only the first is kept.
    if (units > utf16Units) return false;
    end = e;
    ++seen;
    return true;
  });
  return text.substr(0, end);
}

std::string_view lastCharacter(std::string_view text) {
  // Step back from the end instead of walking the whole text: trimming calls this per character.
  icu::BreakIterator* it = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = it ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status)
                 : nullptr;
  // The text must not be empty, or this subtraction wraps around; the caller in unicode_text
  // returns early for that case.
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

std::string trimmedBlanks(std::string_view text) {
  icu::UnicodeString wide = fromUtf8(text);
  int32_t begin = 0;
  // Both indexes count UTF-16 units, and moveIndex32 steps by code point so that a surrogate pair
  // is never split.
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

std::string normalizedNfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // If ICU cannot supply the normaliser, the text comes back as it was given.
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString normal = nfc->normalize(fromUtf8(text), status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normal.toUTF8String(out);
  return out;
}

// The entries are matched to the members by position, so their order must follow Table, with the
// version first because the loader reads it there.
const Table kTable{
    QH_VERSION,       &lowercased,    &isWhiteSpace,  &isControl,         &characterCount,
    &characterPrefix, &lastCharacter, &trimmedBlanks, &equalIgnoringCase, &normalizedNfc,
};

}  // namespace
}  // namespace qh::unicode::icu_text

QH_EXPORT_TABLE(qh_icu_text_table, qh::unicode::icu_text::kTable)
