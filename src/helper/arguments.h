// The argument reader: the elements after the subcommand, as valued options and bare flags.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture_core/option_text.h"

namespace qh {

class Args {
 public:
  using Names = std::set<std::string, std::less<>>;

  // Any thread. Reads `rest`: the set, or the message of the first bad element ("unknown
  // argument X", "missing value for X").
  static std::variant<Args, std::string> parse(const std::vector<std::string>& rest,
                                               const Names& valuedOptions,
                                               const Names& flagOptions);

  // The valued options given, each with its last value.
  OptionValues values;
  // The bare flags given.
  Names flags;

  std::optional<std::string> value(std::string_view option) const;
  bool has(std::string_view flag) const { return flags.find(flag) != flags.end(); }

 private:
  Args() = default;
};

// The integer rule of every numeric option: optional sign, decimal digits, fits 64 bits.
std::optional<int64_t> parseInteger(std::string_view text);

}  // namespace qh
