// The `predict` command.
#pragma once

#include <string>
#include <vector>

namespace orvane::predict {

// Runs the command with its arguments (after "orvane predict") and returns the exit code.
int main(const std::vector<std::string>& args);

}  // namespace orvane::predict
