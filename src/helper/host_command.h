// The host's commands on standard input, as the runners act on them.
#pragma once

#include <string_view>

namespace qh {

// `unknown` is a well-formed line whose command the helper does not know (record reports it as
// a diagnostic). The end of standard input acts as `stop`, and so does a host that says "eof"
// itself: hosts that wrap the end of their pipe in a command line rely on it.
enum class HostCommand { pause, resume, stop, unknown };

// The command a {"cmd": name} line names; names are case-sensitive.
inline HostCommand hostCommandNamed(std::string_view name) {
  if (name == "pause") return HostCommand::pause;
  if (name == "resume") return HostCommand::resume;
  if (name == "stop" || name == "eof") return HostCommand::stop;
  return HostCommand::unknown;
}

}  // namespace qh
