/*
 * Checks how window titles are gathered for the application that uses audio. entries() keeps the
 * ordinary windows whose owner matches by pid or application id, cleans their titles, drops those
 * left empty, puts on-screen windows first and limits the list; titles() gives just the texts in
 * the same order. clean() and ownerMatches() are also tested alone, so a failure in the combined
 * tests can be traced to one step. The window lists are built by hand, so no window system is
 * needed.
 */
#include "capture_core/window_titles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qh {
namespace {

using WindowTitles::clean;
using WindowTitles::entries;
using WindowTitles::ownerMatches;

std::string repeat(const std::string& unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(WindowTitlesClean, CollapsesBlanksDropsDirectionControls) {
  // A run of blanks or control characters becomes one space, and none is kept at the ends.
  // Direction controls and the byte order mark vanish without leaving a space, so blanks on both
  // sides of one still merge. Some literals are split in two because a hex escape takes in as many
  // hex digits as follow, and the letter b would be one of them.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"mixed", "  Weekly\tsync \u202EReview  ", "Weekly sync Review"},
      {"line break", "Weekly\nsync", "Weekly sync"},
      {"crlf is one blank", "a\r\nb", "a b"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a b c"},
      {"no-break and ideographic space", "a\u00A0b\u3000c", "a b c"},
      {"other controls",
       "a\x01\x7F"
       "b\u0085c",
       "a b c"},
      {"only blanks", " \t\n ", ""},
      {"only direction marks", "\u202A\u202B\u202C\u2066\u2069\uFEFF", ""},
      {"isolates and bom vanish inside words", "Mee\u2067t\uFEFFing", "Meeting"},
      {"override between blanks", "a \u202D b", "a b"},
      {"zero width space stays", "a\u200Bb", "a\u200Bb"},
      {"invalid utf-8 is replaced",
       "a\xFF"
       "b",
       "a\uFFFDb"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.name;
}

// The budget is 300 UTF-16 units, and a character that does not fit whole is left out. After the
// leading x, 149 two-unit characters reach 299 units; one more would make 301.
TEST(WindowTitlesClean, CutsToCharactersAndUtf16Units) {
  EXPECT_EQ(clean(repeat("x", 400)), repeat("x", 300));
  EXPECT_EQ(clean(repeat("x", 300)), repeat("x", 300));
  // Outside the BMP each character takes two UTF-16 units: 150 fit.
  EXPECT_EQ(clean(repeat("\U0001F600", 200)), repeat("\U0001F600", 150));
  // An odd budget never splits a surrogate pair.
  EXPECT_EQ(clean("x" + repeat("\U0001F600", 200)), "x" + repeat("\U0001F600", 149));
  // Cuts fall on character boundaries: never a base letter without its combining mark, never
  // half a flag.
  EXPECT_EQ(clean("x" + repeat("e\u0301", 200)), "x" + repeat("e\u0301", 149));
  // A flag is two code points of two units each, four in all. The x and 74 flags take 1 + 74 * 4 =
  // 297 units, and a 75th would make 301.
  EXPECT_EQ(clean("x" + repeat("\U0001F1E9\U0001F1EA", 100)),
            "x" + repeat("\U0001F1E9\U0001F1EA", 74));
  // Blanks left at the cut are removed, no ellipsis is added.
  EXPECT_EQ(clean(repeat("x", 299) + " " + repeat("y", 50)), repeat("x", 299));
}

TEST(WindowTitlesOwner, MatchesByPidOrApplicationId) {
  using Id = std::optional<std::string>;
  // An equal pid is enough even when the ids differ, but only if it is positive: 0 and -1 do not
  // identify a process. The id rule works in one direction: the audio user's id may extend the
  // window owner's, as a helper's does, but the reverse does not match.
  struct Case {
    const char* name;
    int32_t windowPid;
    Id windowId;
    int32_t userPid;
    Id userId;
    bool matches;
  } cases[] = {
      {"same pid, other ids", 10, "org.a", 10, "org.b", true},
      {"same pid, no ids", 10, {}, 10, {}, true},
      {"other pid, same id", 11, "org.a", 10, "org.a", true},
      {"user extends owner", 11, "org.a", 10, "org.a.renderer", true},
      {"owner extends user", 11, "org.a.renderer", 10, "org.a", false},
      {"prefix without dot", 11, "org.a", 10, "org.ab", false},
      {"other pid, no ids", 11, {}, 10, {}, false},
      {"empty ids", 11, "", 10, "", false},
      {"pid 0 does not match pid 0", 0, {}, 0, {}, false},
      {"pid 0 by id", 0, "org.a", 0, "org.a", true},
      {"negative pid by id only", -1, "org.x", -1, "org.a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ownerMatches(c.windowPid, c.windowId, c.userPid, c.userId), c.matches) << c.name;
  }
}

// A listed window: owner, owner's application id, layer, title, on screen.
WindowInfo listed(int32_t pid, std::optional<std::string> appId, int64_t layer,
                  std::optional<std::string> title, bool onScreen) {
  WindowInfo w;
  w.ownerPid = pid;
  w.ownerAppId = std::move(appId);
  w.layer = layer;
  w.title = std::move(title);
  w.onScreen = onScreen;
  return w;
}

// What entries() reports of each window: the cleaned title and whether it is on screen.
std::vector<std::pair<std::string, bool>> shown(const std::vector<WindowInfo>& windows) {
  std::vector<std::pair<std::string, bool>> out;
  // Untitled windows should have been dropped by then; the placeholder makes one that slipped
  // through visible in the failure output.
  for (const auto& w : windows) out.emplace_back(w.title.value_or("<none>"), w.onScreen);
  return out;
}

TEST(WindowTitlesEntries, SelectsCleansAndOrders) {
  std::vector<WindowInfo> windows = {
      listed(10, {}, 0, "Chat", false),
      listed(10, {}, 0, " Weekly  sync ", true),
      listed(10, {}, 25, "Menu item", true),    // not an application window
      listed(11, {}, 0, "Other app", true),     // someone else's
      listed(12, "org.meet", 0, "Call", true),  // the user's application, another process
      listed(10, {}, 0, {}, true),              // untitled
      listed(10, {}, 0, "\u202E  ", true),      // nothing left after cleaning
      listed(10, {}, 0, "Chat", true),          // equal titles are kept apart
  };
  // On-screen windows come first, and within each group the listed order stays. The off-screen
  // Chat therefore moves from first to last. Call belongs to pid 12 but is included because
  // org.meet.audio extends org.meet.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"Weekly sync", true}, {"Call", true}, {"Chat", true}, {"Chat", false}};
  EXPECT_EQ(shown(entries(10, "org.meet.audio", windows)), expected);
  EXPECT_EQ(WindowTitles::titles(10, "org.meet.audio", windows),
            (std::vector<std::string>{"Weekly sync", "Call", "Chat", "Chat"}));
  EXPECT_TRUE(entries(99, {}, windows).empty());
}

TEST(WindowTitlesEntries, KeepsOnScreenFirstWithinTheLimit) {
  std::vector<WindowInfo> windows;
  for (int i = 0; i < 25; ++i) {
    // The mix matters: the first 20 windows in list order hold only 12 of the on-screen ones, so
    // cutting before sorting would lose three.
    const bool onScreen = i % 5 < 3;  // 15 on screen, 10 off, interleaved
    windows.push_back(listed(7, {}, 0, "w" + std::to_string(i), onScreen));
  }
  const auto result = shown(entries(7, {}, windows));
  // An assertion that ends the test, since the loops below index up to result[19].
  ASSERT_EQ(result.size(), 20u);
  std::vector<std::string> onScreen, offScreen;
  for (int i = 0; i < 25; ++i)
    (i % 5 < 3 ? onScreen : offScreen).push_back("w" + std::to_string(i));
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(result[i], std::make_pair(onScreen[i], true));
  // The five places left go to the earliest off-screen windows: w3, w4, w8, w9 and w13.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(result[15 + i], std::make_pair(offScreen[i], false));
}

}  // namespace
}  // namespace qh
