// The memory a run needs at its peak, estimated before its work from the sizes its files declare
// (the scene's height, width, bands and classes, the networks' sizes, the files' bytes), and the
// refusal of a run that needs more than this machine, or this process's address space, has. The
// parts every run shares live here (the program, reading the cube, a network trained or evaluated
// over the whole scene, the encoder over the scene); what the tree method adds is counted beside
// its commands.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "orvane/datasets/cubeload.h"
#include "orvane/models/fullseg.h"

namespace orvane {

// The estimate as its largest parts, each named as a message names it ("training the network");
// their sum is the need.
struct Footprint {
  struct Part {
    std::string what;
    uint64_t bytes = 0;
  };
  std::vector<Part> parts;

  uint64_t total() const;
  const Part& largest() const;
};

// The library and the process: what the program holds before its work (0.31 GB for the smallest
// predict).
inline constexpr double kProgramBytes = 300e6;

// A scene as the estimate counts it: N = height x width pixels, C bands, K classes (largest label
// + 1), and the bytes of one value as stored; the sizes of its single-precision tensors, in bytes.
struct SceneCounts {
  explicit SceneCounts(const SceneSizes& sizes);
  double N, C, K, value_bytes, height;
  // One activation of the 3-D stack (filters x bands per pixel).
  double stack(const HyperspectralNetOptions& net) const { return 4 * static_cast<double>(net.num_filters()) * C * N; }
  // One activation of the first 2-D level.
  double level(const HyperspectralNetOptions& net) const {
    return 4 * static_cast<double>(net.base_filters()) * N;
  }
  // One class map.
  double scores() const { return 4 * K * N; }
  // The normalised cube.
  double cube() const { return 4 * C * N; }
  // The encoder's three branches of d_state filters over the whole scene.
  double spectra(int64_t d_state) const { return 12 * static_cast<double>(d_state) * C * N; }
};

// A network's sizes and its number of parameters, counted from its shapes without building it.
struct NetworkCounts {
  explicit NetworkCounts(const HyperspectralNetOptions& sizes);
  HyperspectralNetOptions options;
  double P = 0;
};
// The network of `net`'s sizes over the bands and classes of `scene`.
NetworkCounts network_for_scene(const SceneSizes& scene, const HyperspectralNetOptions& net);

// Reading the cube: the values as stored beside the converted ones and the normalised copy; over
// before any network is built.
double reading_bytes(const SceneCounts& s);
// Training one network over the whole scene: its parameters with their gradients, the optimiser's
// two moments and the saved weights; the activations kept for the backward pass.
double training_bytes(const SceneCounts& s, const NetworkCounts& net);
// What a network's training leaves in the process's heap for the steps after it: its buffers
// smaller than those the allocator maps (the parameters and their state, the 2-D levels).
double training_heap_bytes(const SceneCounts& s, const NetworkCounts& net);
// One network built and run over the whole scene without gradients.
double evaluating_bytes(const SceneCounts& s, const NetworkCounts& net);
// The fingerprint encoder over the whole scene.
double encoding_bytes(const SceneCounts& s, int64_t d_state);
// The class maps of a cascade of `levels` levels.
double class_maps_bytes(const SceneCounts& s, double levels);

// A count of bytes as a whole number; one beyond 64 bits is the largest.
uint64_t whole_bytes(double bytes);

// Of steps done one after another, the largest, times `scale`: the allocator gives the large
// buffers of one back before the next begins (core/allocator.h).
Footprint::Part largest_step(std::initializer_list<std::pair<const char*, double>> steps, double scale = 1);

// One network of `net` trained on the whole scene (orvane train).
Footprint train_footprint(const SceneSizes& scene, const HyperspectralNetOptions& net);

// Refuses a run whose need exceeds this machine's memory:
// a ValueError "<data_file>: <run> on this scene of H x W pixels and C bands needs about X GB of
// memory (Y GB of it for <its largest part>), more than this machine's memory (Z GB)"; `run` names
// what the run does ("training the network"). Under an address-space limit (ulimit -v) the need is
// also counted as address space: what the process has mapped now, beyond what it holds, plus the
// need, plus what its libraries map as they work; one beyond the limit is refused alike, naming the
// limit.
void require_memory(const Footprint& need, const std::string& data_file, const SceneSizes& scene,
                    const std::string& run);

}  // namespace orvane
