// Process entry: picks the subcommand, reads its options once into typed values (a bad one
// ends the process through badArguments), then hands them to its runner.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "helper/arguments.h"
#include "platform/platform.h"

namespace qh {

// The watch interval in milliseconds, or the message.
std::variant<int64_t, std::string> checkWatchOptions(const Args& args);

// The program: reads argv, dispatches to the runner with `platform`, never returns.
[[noreturn]] void runEntry(int argc, char** argv, const PlatformTables& platform);

}  // namespace qh
