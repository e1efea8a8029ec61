// Finding the join link of a meeting in an event's free texts, and naming its service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

enum class Platform { zoom, googleMeet, teams, inPerson, unknown };

// "zoom", "google-meet", "teams", "in-person", "unknown".
std::string_view toString(Platform platform);

// Link rank: 0 no known service, 1 a page of a known service, 2 a join link.
using LinkRank = int;

// The best join link among the texts, searched in priority order; the unwrapped link.
std::optional<std::string> findMeetingLink(const std::vector<std::string_view>& texts);

Platform platformFromLink(const std::optional<std::string>& link);
Platform platformFromLink(std::string_view link);
// From plain words: "microsoft teams", then "google meet", then "zoom".
Platform platformFromText(std::string_view text);

// Explicit http and https links, in order of appearance, as written.
std::vector<std::string> findURLs(std::string_view text);
// Scheme-less links to known meeting hosts, each completed with "https://".
std::vector<std::string> findBareLinks(std::string_view text);
// The percent-decoded "url=" target of an Outlook Safe Links link.
std::optional<std::string> unwrapSafeLink(std::string_view link);
LinkRank linkRank(std::string_view link);
// Lower-cased host of an http(s) link, without user part and port.
std::optional<std::string> urlHost(std::string_view link);
// Lower-cased path, without query and fragment; empty when there is none.
std::string urlPath(std::string_view link);
// "+" becomes a blank, "%XX" its byte; invalid UTF-8 in the result becomes U+FFFD.
std::string percentDecode(std::string_view text);
bool isKnownMeetingHost(std::string_view host);
std::string_view trimTrailingPunctuation(std::string_view text);

}  // namespace qh
