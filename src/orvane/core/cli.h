// Option parsing shared by the commands.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace orvane {

// Transform of integer options: the value must be decimal ("010" is ten and "0x10" no number,
// where the parser's own reading would take C prefixes).
extern const CLI::Validator kDecimal;

// Parses args (without the program and command names) into app. Returns an exit code when the
// command must stop here: 0 after printing help on stdout, 2 after printing the usage and the
// error on stderr. Returns nothing when the options were parsed.
std::optional<int> parse_options(CLI::App& app, const std::vector<std::string>& args);

}  // namespace orvane
