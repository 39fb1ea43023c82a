#include "orvane/core/cli.h"

#include <algorithm>
#include <iostream>

namespace orvane {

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
