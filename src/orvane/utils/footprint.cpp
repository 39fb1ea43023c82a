#include "orvane/utils/footprint.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "orvane/core/allocator.h"
#include "orvane/core/errors.h"
#include "orvane/core/memory.h"

namespace orvane {
namespace {

// The estimate counts single-precision tensors of the scene's size, N = height x width pixels,
// C bands, K classes (largest label + 1), for a network of F filters, B blocks and base width f
// with P parameters:
//
//   stack   = 4 F C N   one activation of the 3-D stack (F filters x C bands per pixel)
//   level   = 4 f N     one activation of the first 2-D level
//   scores  = 4 K N     one class map
//   cube    = 4 C N     the normalised cube
//   spectra = 12 d C N  the encoder's three branches of d_state d filters over the whole scene
//
// and is made of these parts, in bytes:
//
//   the program      300 MB: the library and the process (0.31 GB for the smallest predict)
//   reading          (s + 8) C N: the cube as stored (s bytes a value) beside the converted values
//                    and the normalised copy; over before any network is built
//   training         28 P + (2 B + 4) stack + 24 level + 4 scores + 3 cube: the parameters with
//                    their gradients, the optimiser's two moments and the saved weights' bytes
//                    (seven copies); per block the convolution's and the norm's outputs kept for
//                    the backward pass, with the input, the recalibrated stack and two gradients of
//                    its size; the 2-D encoder and decoder, about 24 activations of the first
//                    level's size over all levels
//   evaluating       4 P + 3 stack + 8 level + 2 scores: one network built, without gradients
//   the encoder      3 spectra + 2 cube: the three branches' outputs, their concatenation and the
//                    gated copy, all kept until the mean over the bands
//   pretraining      30 x 4 d C min(512, N): a batch of pixels through the branches with gradients
//   class maps       (2 L + 4) scores for a cascade of L levels
//   kept networks    4 P for every network of the tree: its best parameters, held from its
//                    training to the end of the run; the bundle's bytes take as much again
//                    from its writing on (the heap keeps them when they are small)
//
// Steps done one after another count once, the largest, as the allocator gives the large buffers
// of one back before the next (core/allocator.h); what stays from one step to the next (the
// networks kept, the fingerprint map, the heap a network's training leaves behind) counts in each
// step it outlives. The heap a training leaves is taken again by the next network's training, of
// the same sizes, so it counts in the steps after the training only.
//
// The tree method holds more beside each step than its parts count (node datasets, the routers'
// batches, the encoder): its steps count a tenth more.
//
// The coefficients were taken from the peak resident size (/usr/bin/time %M) of train, grovecmd
// and predict on Salinas-A and on scenes of 16 x 32 x 400 to 256 x 256 x 64 and 48 x 48 x 800
// pixels and bands, with 1 to 16 blocks, 4 to 64 filters, base widths 8 to 256, d_state 16 to 256
// and one or two forests a node: the estimate was 1.03 to 1.22 times the peak of train, and where
// the peak was above 1.5 GB 1.05 to 1.16 times that of predict and 1.10 to 1.24 times that of
// grovecmd (1.6 on Salinas-A, whose 15 classes are counted as 13 nodes; up to 1.4 and 2.5 times
// on the smallest scenes, where the program's share and the bounds on the tree's nodes and the
// pretraining's batch count in full). From 1 to 15 threads the peak grew by 40 MB.
constexpr double kProgram = 300e6;
constexpr double kTreeSteps = 1.1;

struct Scene {
  double N, C, K, value_bytes;
  double stack(const HyperspectralNetOptions& net) const { return 4 * net.num_filters() * C * N; }
  double level(const HyperspectralNetOptions& net) const { return 4 * net.base_filters() * N; }
  double scores() const { return 4 * K * N; }
  double cube() const { return 4 * C * N; }
  double spectra(int64_t d_state) const { return 12 * d_state * C * N; }
};

Scene scene_of(const SceneSizes& s) {
  return {static_cast<double>(s.height) * static_cast<double>(s.width), static_cast<double>(s.bands),
          static_cast<double>(s.num_classes), static_cast<double>(s.value_bytes)};
}

// A network's sizes and its number of parameters, counted once from its shapes.
struct Network {
  explicit Network(const HyperspectralNetOptions& sizes) : options(sizes) {
    for (const auto& item : hyperspectral_net_shapes(options)) P += static_cast<double>(item.value().numel());
  }
  HyperspectralNetOptions options;
  double P = 0;
};

Network for_scene(const SceneSizes& s, const HyperspectralNetOptions& net) {
  return Network(HyperspectralNetOptions(net).num_bands(s.bands).num_classes(s.num_classes));
}

double reading(const Scene& s) { return (s.value_bytes + 8) * s.C * s.N; }

double training(const Scene& s, const Network& net) {
  return 28 * net.P + (2.0 * static_cast<double>(net.options.num_blocks()) + 4) * s.stack(net.options) +
         24 * s.level(net.options) + 4 * s.scores() + 3 * s.cube();
}

double evaluating(const Scene& s, const Network& net) {
  return 4 * net.P + 3 * s.stack(net.options) + 8 * s.level(net.options) + 2 * s.scores();
}

double encoding(const Scene& s, int64_t d_state) { return 3 * s.spectra(d_state) + 2 * s.cube(); }

double class_maps(const Scene& s, double levels) { return (2 * levels + 4) * s.scores(); }

// The encoder's pretraining: batches of up to 512 pixels' spectra through the branches, with their
// gradients, about 30 tensors of one branch's output.
double branch_batch(const Scene& s, int64_t d_state) {
  return 4.0 * static_cast<double>(d_state) * s.C * std::min(512.0, s.N);
}
double pretraining(const Scene& s, int64_t d_state) { return 30 * branch_batch(s, d_state); }

// The buffers of a network's training smaller than those the allocator maps (the parameters and
// their state, the 2-D levels): the process's heap keeps them for the steps after it.
double kept_heap(const Scene& s, const Network& net) {
  return 16 * net.P + 24 * s.level(net.options);
}

uint64_t bytes(double b) { return b >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(b); }

// Of work done one after another, the largest (times `scale`): its memory is given back before the
// next begins.
Footprint::Part one_of(std::initializer_list<std::pair<const char*, double>> steps, double scale = 1) {
  const auto& top =
      *std::max_element(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return {top.first, bytes(scale * top.second)};
}

}  // namespace

uint64_t Footprint::total() const {
  uint64_t sum = 0;
  for (const Part& p : parts) sum = p.bytes > UINT64_MAX - sum ? UINT64_MAX : sum + p.bytes;
  return sum;
}

const Footprint::Part& Footprint::largest() const {
  return *std::max_element(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.bytes < b.bytes; });
}

Footprint train_footprint(const SceneSizes& scene, const HyperspectralNetOptions& net) {
  const Scene s = scene_of(scene);
  const Network n = for_scene(scene, net);
  return {{{"the program", bytes(kProgram)},
           one_of({{"training the network", training(s, n)}, {"reading the cube", reading(s)}})}};
}

Footprint grove_footprint(const SceneSizes& scene, const HyperspectralNetOptions& net, const GroveSizes& grove) {
  const Scene s = scene_of(scene);
  const Network n = for_scene(scene, net);
  // The tree holds classes 1 .. K - 1: a node of two or more classes trains its networks, and
  // there are at most K - 2 of them (or as many as the levels down to max_depth hold).
  double nodes = std::max(1.0, s.K - 2);
  if (grove.max_depth) {
    nodes = std::min(nodes, std::ldexp(2.0, static_cast<int>(std::min<int64_t>(*grove.max_depth, 60))) - 1);
  }
  const double levels = std::min(nodes, static_cast<double>(kMaxTreeDepth));
  // The fingerprint map is computed 32 image rows at a time; the cascade of the hybrid and soft
  // modes runs the encoder over the whole scene.
  const double rows = std::min(1.0, 32.0 / (s.N / static_cast<double>(scene.width)));
  const double fingerprints = grove.encoder_routing ? encoding(s, grove.d_state) : rows * encoding(s, grove.d_state);
  // The pretraining's batches stay in the heap when they are smaller than the allocator maps.
  const bool pretrain_in_heap = branch_batch(s, grove.d_state) < static_cast<double>(kLargeBuffer);
  const double networks = nodes * static_cast<double>(grove.forests);
  const double kept = 4 * n.P * networks;
  const double fp_map = 4.0 * static_cast<double>(grove.d_model) * s.N;
  // What the pretraining leaves in the heap stays beside every later step; what a network's
  // training leaves, beside the steps after the training.
  const double pretrain_heap = pretrain_in_heap ? 8 * branch_batch(s, grove.d_state) : 0.0;
  const double heap = kept_heap(s, n) + pretrain_heap;
  return {{{"the program", bytes(kProgram)},
           one_of({{"training one network of the tree", training(s, n) + pretrain_heap + kept + fp_map},
                   {"writing the model bundle", heap + 2 * kept + fp_map},
                   {"the encoder over the scene", fingerprints + class_maps(s, levels) + s.cube() + heap + 2 * kept + fp_map},
                   {"the networks over the scene",
                    evaluating(s, n) + class_maps(s, levels) + s.cube() + heap + 2 * kept + fp_map},
                   {"the pretraining of the encoder", pretrain_in_heap ? pretrain_heap : pretraining(s, grove.d_state)},
                   {"reading the cube", reading(s)}},
                  kTreeSteps)}};
}

Footprint predict_footprint(const SceneSizes& scene, const ModelBundle& bundle, uint64_t bundle_bytes,
                            bool encoder_routing) {
  const Scene s = scene_of(scene);
  double forest = 0;
  for (const auto& [id, info] : bundle.trained_models) {
    for (const ForestEntry& f : info.forests) {
      forest = std::max(forest, evaluating(s, Network(HyperspectralNetOptions(f.num_bands, f.num_classes)
                                                          .num_filters(f.num_filters)
                                                          .num_blocks(f.num_blocks)
                                                          .base_filters(f.base_filters))));
    }
  }
  int64_t levels = 0;
  std::function<void(const TreeNode&, int64_t)> walk = [&](const TreeNode& node, int64_t depth) {
    levels = std::max(levels, depth);
    if (node.left) walk(*node.left, depth + 1);
    if (node.right) walk(*node.right, depth + 1);
  };
  walk(bundle.tree, 0);
  const double maps = class_maps(s, static_cast<double>(levels)) + 3 * s.cube();
  return {{{"the program", bytes(kProgram)},
           {"reading the model bundle", bytes(2.0 * static_cast<double>(bundle_bytes))},
           one_of({{"the encoder over the scene", encoder_routing ? encoding(s, bundle.d_state) + maps : 0.0},
                   {"the networks over the scene", forest + maps},
                   {"reading the cube", reading(s)}})}};
}

void require_memory(const Footprint& need, const std::string& data_file, const SceneSizes& scene,
                    const std::string& run) {
  const uint64_t total = need.total(), have = machine_memory();
  if (total <= have) return;
  const Footprint::Part& part = need.largest();
  throw ValueError(data_file + ": " + run + " on this scene of " + std::to_string(scene.height) + " x " +
                   std::to_string(scene.width) + " pixels and " + std::to_string(scene.bands) + " bands needs about " +
                   gigabytes(total) + " of memory (" + gigabytes(part.bytes) + " of it for " + part.what +
                   "), more than this machine's memory (" + gigabytes(have) + ")");
}

}  // namespace orvane
