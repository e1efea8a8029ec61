/*
 * Formats fixed microsecond counts as UTC text, rounding down to the millisecond: 042999
 * microseconds gives .042, and -1 falls back to .999 of the previous second.
 */
#include "base/timestamp.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

using namespace std::chrono;

TEST(Timestamp, WritesUtcWithMillisecondsTruncated) {
  struct Case {
    long long micros;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1741356309042999, "2025-03-07T14:05:09.042Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000000, "2000-02-29T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Timestamp::string(system_clock::time_point(microseconds(c.micros))), c.text)
        << c.micros;
  }
}

}  // namespace
}  // namespace qh
