/*
 * Sorts command-line elements into valued options and bare flags by the caller's two name sets;
 * the first bad element ends the parse with a message instead.
 */
#include "helper/arguments.h"

namespace qh {

std::variant<Args, std::string> Args::parse(const std::vector<std::string>& rest,
                                            const Names& valuedOptions, const Names& flagOptions) {
  Args args;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& element = rest[i];
    if (valuedOptions.count(element)) {
      if (i + 1 == rest.size()) return "missing value for " + element;
      // The next element is taken as the value even if it is itself an option name; a repeated
      // option overwrites its earlier value.
      args.values[element] = rest[i + 1];
      ++i;
    } else if (flagOptions.count(element)) {
      args.flags.insert(element);
    } else {
      return "unknown argument " + element;
    }
  }
  return args;
}

std::optional<std::string> Args::value(std::string_view option) const {
  auto it = values.find(option);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> parseInteger(std::string_view text) { return OptionText::parseInt64(text); }

}  // namespace qh
