// The `train` command.
#pragma once

#include <string>
#include <vector>

namespace orvane::train {

// Runs the command with its arguments (after "orvane train") and returns the exit code.
int main(const std::vector<std::string>& args);

}  // namespace orvane::train
