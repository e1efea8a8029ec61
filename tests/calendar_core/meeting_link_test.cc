/*
 * Finds the best meeting link in free text and names the service behind it. Candidates are URLs
 * with a scheme, then bare host-and-path words; each is trimmed of punctuation, unwrapped if it is
 * a mail-protection redirect, and ranked 2 for a join path, 1 for another page of a known service
 * or 0 for neither. Texts are searched in order, and a later candidate replaces the current one
 * only with a higher rank. When there is no link, plain words can still suggest a platform.
 */
#include "calendar_core/meeting_link.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

using Links = std::vector<std::string>;

TEST(FindURLs, CutsAtDelimitersAndTrailingPunctuation) {
  struct Case {
    const char* text;
    Links links;
  } cases[] = {
      {"Join at https://zoom.us/j/123.", {"https://zoom.us/j/123"}},
      {"(see https://zoom.us/j/123),", {"https://zoom.us/j/123"}},
      {"HTTPS://ZOOM.US/J/9 now", {"HTTPS://ZOOM.US/J/9"}},
      {"<https://a.example/x> \"http://b.example/y\"",
       {"https://a.example/x", "http://b.example/y"}},
      {"http://a http://ab", {"http://ab"}},
      {"httpx http:/ https//x httphttps://c.example", {"https://c.example"}},
      {"tab\thttps://a.example/1\xE2\x80\xA8next", {"https://a.example/1"}},  // U+2028 ends it
      {"https://a.example/?q=1&r=2!?", {"https://a.example/?q=1&r=2"}},
      {"no links here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(findURLs(c.text), c.links) << c.text;
}

TEST(TrimTrailingPunctuation, WholeCharactersOnly) {
  EXPECT_EQ(trimTrailingPunctuation("a.b).,;:!?]}>'\""), "a.b");
  EXPECT_EQ(trimTrailingPunctuation("x)\xCC\x81"), "x)\xCC\x81");  // ")" with a combining accent
  EXPECT_EQ(trimTrailingPunctuation("\xC3\xA9)"), "\xC3\xA9");
  EXPECT_EQ(trimTrailingPunctuation("...."), "");
  // A long non-ASCII token with many trailing marks.
  std::string word;
  // The word is 50,000 bytes followed by 20,000 marks, so rescanning the text for each removed
  // mark would be very slow.
  for (int i = 0; i < 25000; ++i) word += "\xC3\xA9";
  EXPECT_EQ(trimTrailingPunctuation(word + std::string(20000, ')')), word);
}

TEST(FindBareLinks, OnlyKnownHostsWithAPath) {
  // Bare links must start the word, so "(zoom.us/j/1)" gives nothing, while a trailing comma is
  // merely trimmed. Links that already have a scheme are left to findURLs. Subdomains are accepted
  // for zoom.us but not for meet.google.com.
  struct Case {
    const char* text;
    Links links;
  } cases[] = {
      {"dial zoom.us/j/123, thanks", {"https://zoom.us/j/123"}},
      {"Acme.Zoom.us/j/5", {"https://Acme.Zoom.us/j/5"}},
      {"zoom.us zoom.us/ (zoom.us/j/1)", {}},
      {"x.meet.google.com/abc-defg-hij", {}},
      {"meet.google.com/abc-defg-hij teams.live.com/meet/9",
       {"https://meet.google.com/abc-defg-hij", "https://teams.live.com/meet/9"}},
      {"https://zoom.us/j/1", {}},
      {"example.com/j/1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(findBareLinks(c.text), c.links) << c.text;
}

TEST(LinkRank, JoinPathsRankTwoOtherServicePagesOne) {
  // A host matches whole or after a dot, which keeps notzoom.us at 0. For Meet, an empty path or
  // one starting with an underscore gives rank 1, and a doubled slash does no harm. A scheme other
  // than http or https gives 0 even on a known host.
  struct Case {
    const char* link;
    LinkRank rank;
    Platform platform;
  } cases[] = {
      {"https://zoom.us/j/123", 2, Platform::zoom},
      {"https://acme.zoom.us/my/room", 2, Platform::zoom},
      {"https://zoom.us/wc/join/1", 2, Platform::zoom},
      {"https://zoom.us/profile", 1, Platform::zoom},
      {"https://notzoom.us/j/1", 0, Platform::unknown},
      {"https://meet.google.com/abc-defg-hij", 2, Platform::googleMeet},
      {"https://meet.google.com//abc", 2, Platform::googleMeet},
      {"https://meet.google.com/_meet/x", 1, Platform::googleMeet},
      {"https://meet.google.com/", 1, Platform::googleMeet},
      {"https://x.meet.google.com/abc", 0, Platform::unknown},
      {"https://teams.microsoft.com/l/meetup-join/19%3a", 2, Platform::teams},
      {"https://teams.live.com/meet/93", 2, Platform::teams},
      {"https://teams.microsoft.com/downloads", 1, Platform::teams},
      {"https://example.com/j/1", 0, Platform::unknown},
      {"ftp://zoom.us/j/1", 0, Platform::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linkRank(c.link), c.rank) << c.link;
    EXPECT_EQ(platformFromLink(std::string_view(c.link)), c.platform) << c.link;
  }
  // The overload for an optional link treats an absent one as unknown.
  EXPECT_EQ(platformFromLink(std::optional<std::string>()), Platform::unknown);
}

TEST(UrlParts, HostAndPathAreLowerCasedAndStripped) {
  // User info and port are dropped along with the letter case. A URL whose host is empty once the
  // port is gone has no host at all.
  EXPECT_EQ(urlHost("https://User:pw@Zoom.US:443/j/1"), "zoom.us");
  EXPECT_EQ(urlHost("http://a.example?x=1"), "a.example");
  EXPECT_EQ(urlHost("http://a.example#top"), "a.example");
  EXPECT_EQ(urlHost("https://:80/"), std::nullopt);
  EXPECT_EQ(urlHost("mailto:a@b.example"), std::nullopt);
  EXPECT_EQ(urlHost("HTTPS://ÄB.example/"), "äb.example");
  EXPECT_EQ(urlPath("https://zoom.us/J/1?pwd=A#x"), "/j/1");
  EXPECT_EQ(urlPath("https://zoom.us"), "");
  // A path can be read without a scheme, which urlHost's cases always have.
  EXPECT_EQ(urlPath("zoom.us/My/x"), "/my/x");
}

TEST(SafeLinks, UnwrapsTheUrlPieceOnly) {
  const std::string wrapped =
      "https://eur01.safelinks.protection.outlook.com/?data=1&url=https%3A%2F%2Fteams.microsoft."
      "com%2Fl%2Fmeetup-join%2F19%253ameeting&sdata=x";
  // The value is decoded exactly once: %253a becomes %3a, not a colon, so the inner link keeps its
  // own escaping.
  EXPECT_EQ(unwrapSafeLink(wrapped), "https://teams.microsoft.com/l/meetup-join/19%3ameeting");
  // Empty query pieces are skipped and the regional subdomain is optional. The cases below show
  // that the key is case-sensitive and must stand in the query, not the path.
  EXPECT_EQ(unwrapSafeLink("https://safelinks.protection.outlook.com/?&&url=a+b"), "a b");
  EXPECT_EQ(unwrapSafeLink("https://eur01.safelinks.protection.outlook.com/?URL=x"), std::nullopt);
  EXPECT_EQ(unwrapSafeLink("https://eur01.safelinks.protection.outlook.com/url=x"), std::nullopt);
  EXPECT_EQ(unwrapSafeLink("https://example.com/?url=x"), std::nullopt);

  EXPECT_EQ(findMeetingLink({"Join: <" + wrapped + ">"}),
            "https://teams.microsoft.com/l/meetup-join/19%3ameeting");
  // Without a url= piece the wrapper is ranked as itself: no service.
  EXPECT_EQ(findMeetingLink({"https://eur01.safelinks.protection.outlook.com/?data=1"}),
            std::nullopt);
}

TEST(PercentDecode, PlusAndValidEscapesOnly) {
  // Malformed or cut-off escapes are copied through unchanged. Decoded bytes that are not valid
  // UTF-8 become U+FFFD, and the unfinished sequence E2 82 gives one such character, not two.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%2Fb+c%zz%4", "a/b c%zz%4"},
      {"%41%", "A%"},
      {"%4", "%4"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FFx", "\xEF\xBF\xBDx"},
      {"%E2%82", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
}

TEST(FindMeetingLink, JoinLinkOfTheEarliestTextWins) {
  // A profile page (rank 1) gives way to a join link in a later text.
  EXPECT_EQ(findMeetingLink({"https://zoom.us/profile", "https://teams.live.com/meet/1"}),
            "https://teams.live.com/meet/1");
  // The first of two join links wins and the next text is not searched.
  EXPECT_EQ(findMeetingLink({"https://zoom.us/j/1 https://zoom.us/j/2", "https://zoom.us/j/3"}),
            "https://zoom.us/j/1");
  // Equal rank never replaces; a bare link counts after the explicit ones.
  EXPECT_EQ(findMeetingLink({"zoom.us/j/9 https://meet.google.com/abc"}),
            "https://meet.google.com/abc");
  // Both pages have rank 1, so the earlier text keeps its place.
  EXPECT_EQ(findMeetingLink({"https://zoom.us/profile", "https://teams.live.com/about"}),
            "https://zoom.us/profile");
  EXPECT_EQ(findMeetingLink({"nothing", ""}), std::nullopt);
  EXPECT_EQ(findMeetingLink({}), std::nullopt);
}

// The order of services decides, not the order in the text: Teams is tried before Zoom even when
// Zoom is written first. Matching is by substring, so "zoomed in" counts as Zoom.
TEST(PlatformFromText, FirstServiceInFixedOrder) {
  EXPECT_EQ(platformFromText("Zoom or Microsoft Teams"), Platform::teams);
  EXPECT_EQ(platformFromText("GOOGLE MEET / zoom"), Platform::googleMeet);
  EXPECT_EQ(platformFromText("zoomed in"), Platform::zoom);
  EXPECT_EQ(platformFromText("Room 4"), Platform::unknown);
  EXPECT_EQ(toString(Platform::googleMeet), "google-meet");
  EXPECT_EQ(toString(Platform::inPerson), "in-person");
}

}  // namespace
}  // namespace qh
