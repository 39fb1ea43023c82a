// The `predict` command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/ruru/bundle.h"
#include "orvane/utils/footprint.h"

namespace orvane::predict {

// The memory applying `bundle`, read from a file of `bundle_bytes`, to the scene needs at its peak,
// with the encoder over the whole scene when `encoder_routing`.
Footprint predict_footprint(const SceneSizes& scene, const ModelBundle& bundle, uint64_t bundle_bytes,
                            bool encoder_routing);

// Runs the command with its arguments (after "orvane predict") and returns the exit code.
int main(const std::vector<std::string>& args);

}  // namespace orvane::predict
