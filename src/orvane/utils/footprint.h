// The memory a run needs at its peak, estimated before its work from the sizes its files declare
// (the scene's height, width, bands and classes, the networks' sizes, the files' bytes), and the
// refusal of a run that needs more than this machine has.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/datasets/cubeload.h"
#include "orvane/models/fullseg.h"
#include "orvane/ruru/bundle.h"

namespace orvane {

// The estimate as its largest parts, each named as a message names it ("the training of the
// network"); their sum is the need.
struct Footprint {
  struct Part {
    std::string what;
    uint64_t bytes = 0;
  };
  std::vector<Part> parts;

  uint64_t total() const;
  const Part& largest() const;
};

// One network of `net` trained on the whole scene (orvane train).
Footprint train_footprint(const SceneSizes& scene, const HyperspectralNetOptions& net);

// What the tree method builds beside its networks (orvane grovecmd).
struct GroveSizes {
  int64_t d_model = 64, d_state = 16;
  // The most networks a node trains: the larger of --forests and --leaf_forests.
  int64_t forests = 5;
  // The deepest node that is split (--depth N), none when the tree grows until its classes run out.
  std::optional<int64_t> max_depth = std::nullopt;
  // Whether the cascade routes by the encoder's fingerprints of the whole scene (hybrid, soft).
  bool encoder_routing = true;
};
Footprint grove_footprint(const SceneSizes& scene, const HyperspectralNetOptions& net, const GroveSizes& grove);

// A bundle read from a file of `bundle_bytes` applied to the scene (orvane predict), with the
// encoder over the whole scene when `encoder_routing`.
Footprint predict_footprint(const SceneSizes& scene, const ModelBundle& bundle, uint64_t bundle_bytes,
                            bool encoder_routing);

// A ValueError "<data_file>: <run> on this scene of H x W pixels and C bands needs about X GB of
// memory (Y GB of it for <its largest part>), more than this machine's memory (Z GB)" when the need
// exceeds machine_memory(); `run` names what the run does ("training the network").
void require_memory(const Footprint& need, const std::string& data_file, const SceneSizes& scene,
                    const std::string& run);

}  // namespace orvane
