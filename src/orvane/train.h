// The `train` command: one segmentation network over all classes of a scene, validated every 10
// epochs, the best weights kept and scored on the test pixels.
#pragma once

#include <string>
#include <vector>

namespace orvane::train {

// Runs the command with its arguments (after "orvane train") and returns the exit code.
int main(const std::vector<std::string>& args);

}  // namespace orvane::train
