#include "base/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/icu/icu_text.h"

namespace qh {
namespace {

struct PrefixCase {
  const char* name;
  std::string text;
  size_t count;
  size_t utf16Units;
  std::string expected;
};

void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }

class CharacterPrefixWithinUnits : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(CharacterPrefixWithinUnits, StopsAtTheFirstLimitReached) {
  const auto& c = GetParam();
  EXPECT_EQ(unicode::characterPrefix(c.text, c.count, c.utf16Units), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CharacterPrefixWithinUnits,
    ::testing::Values(PrefixCase{"ShortTextWhole", "abc", 5, 5, "abc"},
                      PrefixCase{"CharacterLimit", "abcdef", 3, 10, "abc"},
                      PrefixCase{"UnitLimit", "abcdef", 10, 4, "abcd"},
                      // U+1F600 takes two UTF-16 units: it does not fit in the last one.
                      PrefixCase{"SurrogatePairNotSplit", "ab\xF0\x9F\x98\x80", 10, 3, "ab"},
                      // e + combining acute is one character of two units.
                      PrefixCase{"ClusterKeptWhole", "e\xCC\x81x", 1, 5, "e\xCC\x81"},
                      PrefixCase{"ClusterOverUnitsDropped", "ae\xCC\x81", 5, 2, "a"},
                      PrefixCase{"ZeroCount", "abc", 0, 5, ""}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(UnicodeText, CountsCharactersUpToOnePastTheLimit) {
  EXPECT_EQ(unicode::characterCount("abc", 10), 3u);
  EXPECT_EQ(unicode::characterCount("abcdef", 2), 3u);
  EXPECT_EQ(unicode::characterCount("e\xCC\x81\r\n", 10), 2u);
  EXPECT_EQ(unicode::characterCount("", 0), 0u);
}

TEST(UnicodeText, TrimsWhiteSpaceOrBlanksFromBothEndsOnly) {
  // U+3000 IDEOGRAPHIC SPACE and U+2028 LINE SEPARATOR have White_Space.
  EXPECT_EQ(unicode::trimmedWhiteSpace("\xE3\x80\x80 a b\n\xE2\x80\xA8"), "a b");
  EXPECT_EQ(unicode::trimmedWhiteSpace(" \t "), "");
  // Blanks are horizontal only: a line feed stays, ill-formed bytes become U+FFFD.
  EXPECT_EQ(unicode::trimmedBlanks("\t\xE3\x80\x80x y\n "), "x y\n");
  EXPECT_EQ(unicode::trimmedBlanks(" \xFF "), "\xEF\xBF\xBD");
}

TEST(UnicodeText, DecodesAndEncodesCodePoints) {
  std::string text = "a\xC3\xA9\xFF";
  size_t i = 0;
  EXPECT_EQ(unicode::nextCodePoint(text, i), U'a');
  EXPECT_EQ(unicode::nextCodePoint(text, i), U'\u00E9');
  EXPECT_EQ(unicode::nextCodePoint(text, i), U'\uFFFD');
  EXPECT_EQ(i, text.size());
  std::string out;
  unicode::appendUtf8(out, U'\U0001F600');
  unicode::appendUtf8(out, 0xD800);  // a lone surrogate is no scalar value
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace qh

extern "C" const qh::unicode::icu_text::Table* qh_icu_text_table();

namespace qh {
namespace {

// Plain ASCII never loads ICU: every shortcut must give what ICU gives. All texts of up to
// three bytes over letters of both cases, blanks, CR, LF and other controls.
TEST(UnicodeText, AsciiShortcutsAgreeWithIcu) {
  const unicode::icu_text::Table& icu = *qh_icu_text_table();
  const std::string alphabet = "aZ \t\r\n\x01\x7f";
  std::vector<std::string> texts{""};
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].size() < 3) {
      for (char c : alphabet) texts.push_back(texts[i] + c);
    }
  }
  ASSERT_EQ(texts.size(), 1u + 8 + 64 + 512);
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(unicode::lowercased(text), icu.lowercased(text));
    EXPECT_EQ(unicode::trimmedBlanks(text), icu.trimmedBlanks(text));
    EXPECT_EQ(unicode::normalizedNfc(text), icu.normalizedNfc(text));
    EXPECT_EQ(unicode::equalIgnoringCase(text, "az"), icu.equalIgnoringCase(text, "az"));
    EXPECT_EQ(unicode::characterCount(text), icu.characterCount(text, text.size()));
    if (!text.empty()) {
      EXPECT_EQ(unicode::lastCharacter(text), icu.lastCharacter(text));
    }
    for (size_t n = 0; n <= 3; ++n) {
      EXPECT_EQ(unicode::characterCount(text, n), icu.characterCount(text, n)) << n;
      for (size_t units = 0; units <= 4; ++units) {
        EXPECT_EQ(unicode::characterPrefix(text, n, units), icu.characterPrefix(text, n, units))
            << n << " " << units;
      }
    }
  }
  for (char32_t c = 0; c < 0x80; ++c) {
    EXPECT_EQ(unicode::isControl(c), icu.isControl(c)) << static_cast<int>(c);
    EXPECT_EQ(unicode::isWhiteSpace(c), icu.isWhiteSpace(c)) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace qh
