// Diagnostic lines on standard error, for logs only.
#pragma once

#include <string_view>

namespace qh {

// Any thread. Writes "[quillon-helper] " + message + "\n" to standard error in one write,
// immediately; errors are ignored (there is nowhere left to report them).
void diagnostic(std::string_view message);

}  // namespace qh
