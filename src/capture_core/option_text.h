// Reading option values: the option map and the one rule for integer texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qh {

// Option text ("--out") to its value, as given on the command line.
using OptionValues = std::map<std::string, std::string, std::less<>>;

namespace OptionText {

// Non-empty, at most one leading "+" or "-", then decimal digits only (leading zeros allowed),
// fitting the type. Anything else, spaces included, gives nothing.
std::optional<int64_t> parseInt64(std::string_view text);
std::optional<int32_t> parseInt32(std::string_view text);

}  // namespace OptionText
}  // namespace qh
