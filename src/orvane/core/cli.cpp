#include "orvane/core/cli.h"

#include <algorithm>
#include <iostream>

namespace orvane {

const CLI::Validator kDecimal(
    [](std::string& text) -> std::string {
      size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
      if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos) {
        return "Value " + text + " is not a decimal integer";
      }
      size_t first = text.find_first_not_of('0', digits);
      text = text.substr(0, digits) + (first == std::string::npos ? "0" : text.substr(first));
      return "";
    },
    "");

std::optional<int> parse_options(CLI::App& app, const std::vector<std::string>& args) {
  // CLI11 takes the arguments last-first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << app.get_name() << ": error: " << e.what() << "\n";
    return 2;
  }
  return std::nullopt;
}

}  // namespace orvane
