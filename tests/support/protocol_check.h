// Every line the helper writes on standard output, checked against the protocol's schema
// (schema/quillon-helper.schema.json, with its member order) as the tests read it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qh::test {

// Nothing when `line` is a valid output line of the helper; otherwise why it is not (also when
// the checker cannot run: that is a failure, never a pass). One checker process serves the whole
// test program; safe to call from any thread.
std::optional<std::string> protocolLineError(const std::string& line);

// True when a run of the helper with these arguments writes the protocol on standard output
// (every run but the help words, which print the usage text there).
bool writesProtocol(const std::vector<std::string>& argv);

// Records a test failure naming the line when it is not a valid output line, or when it was
// not ended by a line feed (`terminated` false: the last bytes of a process that exited).
void expectProtocolLine(const std::string& line, bool terminated = true);

}  // namespace qh::test
