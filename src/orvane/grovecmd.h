// The `grovecmd` command.
#pragma once

#include <string>
#include <vector>

namespace orvane::grovecmd {

// Runs the command with its arguments (after "orvane grovecmd") and returns the exit code.
int main(const std::vector<std::string>& args);

}  // namespace orvane::grovecmd
