// Option parsing shared by the commands.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// Transform of integer options: the value must be decimal ("010" is ten and "0x10" no number,
// where the parser's own reading would take C prefixes) and fit a 64-bit integer.
extern const CLI::Validator kDecimal;

// The value of an integer option's text as kDecimal leaves it; nothing when it is no such text.
std::optional<int64_t> decimal_value(const std::string& text);

// Check of split ratios: finite fractions 0 .. 1 of the labelled pixels.
extern const CLI::Validator kRatio;

// Check of counts that must be 1 or more (an integer option's value after kDecimal).
extern const CLI::Validator kAtLeastOne;

// Check of counts that may be 0 but not below (epoch counts).
extern const CLI::Validator kNotNegative;

// Check of reals that must be finite and above 0 (learning rates).
extern const CLI::Validator kPositiveFinite;

// Every command's policy for an option given more than once: the last value counts.
void keep_last_values(CLI::App& app);

// An integer option in decimal (kDecimal).
CLI::Option* add_integer(CLI::App& app, const std::string& name, int64_t& value, const std::string& help = "");

// Parses args (without the program and command names) into app. Returns an exit code when the
// command must stop here: 0 after printing help on stdout, 2 after printing the usage and the
// error on stderr (every missing required option named, unexpected arguments in the order given).
// Returns nothing when the options were parsed.
std::optional<int> parse_options(CLI::App& app, const std::vector<std::string>& args);

// An option error found after parsing (options that clash with each other or with the files they
// name): prints the usage and the error on stderr as parse_options does; returns 2, the exit code.
int option_error(const CLI::App& app, const std::string& message);

}  // namespace orvane
