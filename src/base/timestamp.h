// The one text form of instants in events: UTC, millisecond precision, "Z".
#pragma once

#include <chrono>
#include <string>

namespace qh::Timestamp {

// Any thread. For example "2025-03-07T14:05:09.042Z"; the fraction is truncated, not rounded.
std::string string(std::chrono::system_clock::time_point instant);

}  // namespace qh::Timestamp
