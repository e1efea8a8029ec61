#include "base/timestamp.h"

#include <cstdio>
#include <ctime>

namespace qh::Timestamp {

std::string string(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  // Floor, not truncation toward zero, so instants before 1970 keep their calendar second.
  auto ms = floor<milliseconds>(instant.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int frac = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);  // reentrant: no shared formatter, so no lock is needed
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

}  // namespace qh::Timestamp
