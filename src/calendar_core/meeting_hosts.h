// The meeting services' public host names, lower case. Build settings: see CMakeLists.txt.
#pragma once

#include <string_view>

#ifndef QH_ZOOM_MEETING_HOST
#define QH_ZOOM_MEETING_HOST "zoom.us"
#endif
#ifndef QH_GOOGLE_MEET_HOST
#define QH_GOOGLE_MEET_HOST "meet.google.com"
#endif
#ifndef QH_TEAMS_WORK_HOST
#define QH_TEAMS_WORK_HOST "teams.microsoft.com"
#endif
#ifndef QH_TEAMS_PERSONAL_HOST
#define QH_TEAMS_PERSONAL_HOST "teams.live.com"
#endif
#ifndef QH_SAFE_LINKS_HOST_SUFFIX
#define QH_SAFE_LINKS_HOST_SUFFIX "safelinks.protection.outlook.com"
#endif

namespace qh {

// Matches itself and any subdomain.
inline constexpr std::string_view zoomMeetingHost = QH_ZOOM_MEETING_HOST;
inline constexpr std::string_view googleMeetHost = QH_GOOGLE_MEET_HOST;
inline constexpr std::string_view teamsWorkHost = QH_TEAMS_WORK_HOST;
inline constexpr std::string_view teamsPersonalHost = QH_TEAMS_PERSONAL_HOST;
// A plain suffix test: regional hosts such as eur01.safelinks... all end with it.
inline constexpr std::string_view safeLinksHostSuffix = QH_SAFE_LINKS_HOST_SUFFIX;

}  // namespace qh
