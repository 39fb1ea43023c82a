#include "orvane/utils/footprint.h"

#include <ATen/Parallel.h>

#include <algorithm>

#include "orvane/core/errors.h"
#include "orvane/core/memory.h"
#include "orvane/kernels/paths.h"
#include "orvane/models/voxstack.h"

namespace orvane {

// The estimate counts single-precision tensors of the scene's size (SceneCounts), for a network of
// F filters, B blocks and base width f with P parameters, in bytes:
//
//   the program      300 MB: the library and the process
//   reading          (s + 8) C N: the cube as stored (s bytes a value) beside the converted values
//                    and the normalised copy
//   training         28 P + (2 B + 4) stack + 24 level + 4 scores + 3 cube: the parameters with
//                    their gradients, the optimiser's two moments and the saved weights' bytes
//                    (seven copies); per block the convolution's and the norm's outputs kept for
//                    the backward pass, with the input, the recalibrated stack and two gradients of
//                    its size; the 2-D encoder and decoder, about 24 activations of the first
//                    level's size over all levels
//   evaluating       4 P + 3 stack + 8 level + 2 scores: one network built, without gradients
//   the encoder      3 spectra + 2 cube: the three branches' outputs, their concatenation and the
//                    gated copy, all kept until the mean over the bands
//   class maps       (2 L + 4) scores for a cascade of L levels
//
// The coefficients were taken from the peak resident size (/usr/bin/time %M) of train, grovecmd
// and predict on Salinas-A and on scenes of 16 x 32 x 400 to 256 x 256 x 64 and 48 x 48 x 800
// pixels and bands, with 1 to 16 blocks, 4 to 64 filters, base widths 8 to 256, d_state 16 to 256
// and one or two forests a node: the estimate was 1.03 to 1.22 times the peak of train. From 1 to 15
// threads the peak grew by 40 MB.

SceneCounts::SceneCounts(const SceneSizes& s)
    : N(static_cast<double>(s.height) * static_cast<double>(s.width)), C(static_cast<double>(s.bands)),
      K(static_cast<double>(s.num_classes)), value_bytes(static_cast<double>(s.value_bytes)),
      height(static_cast<double>(s.height)) {}

NetworkCounts::NetworkCounts(const HyperspectralNetOptions& sizes) : options(sizes) {
  for (const auto& item : hyperspectral_net_shapes(options)) P += static_cast<double>(item.value().numel());
}

NetworkCounts network_for_scene(const SceneSizes& s, const HyperspectralNetOptions& net) {
  return NetworkCounts(HyperspectralNetOptions(net).num_bands(s.bands).num_classes(s.num_classes));
}

double reading_bytes(const SceneCounts& s) { return (s.value_bytes + 8) * s.C * s.N; }

namespace {

// The library's 3-D convolution, over a volume our kernels leave to it, takes its native path where
// input filters x bands x height come to at most 20480 (one image), and that path unfolds its input
// into one column of kernel-volume values per voxel and input filter: as large as that many copies
// of the block's input. Beyond, its blocked kernels take small pieces at a time.
double conv_scratch(const SceneCounts& s, const NetworkCounts& net) {
  if (simd_enabled() && s.N * s.C >= static_cast<double>(kConv3dSameMinVoxels)) return 0;
  const auto k = Spectral3DStackOptions(1).kernel_size();
  const double kernel_volume = static_cast<double>((*k)[0] * (*k)[1] * (*k)[2]);
  constexpr double kNativeMost = 20480;
  // The later blocks take the filters of the one before; the first, the cube alone.
  if (static_cast<double>(net.options.num_filters()) * s.C * s.height <= kNativeMost) {
    return kernel_volume * s.stack(net.options);
  }
  return s.C * s.height <= kNativeMost ? kernel_volume * s.cube() : 0;
}

}  // namespace

double training_bytes(const SceneCounts& s, const NetworkCounts& net) {
  return 28 * net.P + (2.0 * static_cast<double>(net.options.num_blocks()) + 4) * s.stack(net.options) +
         24 * s.level(net.options) + 4 * s.scores() + 3 * s.cube() + conv_scratch(s, net);
}

double training_heap_bytes(const SceneCounts& s, const NetworkCounts& net) {
  return 16 * net.P + 24 * s.level(net.options);
}

double evaluating_bytes(const SceneCounts& s, const NetworkCounts& net) {
  return 4 * net.P + 3 * s.stack(net.options) + 8 * s.level(net.options) + 2 * s.scores() + conv_scratch(s, net);
}

double encoding_bytes(const SceneCounts& s, int64_t d_state) { return 3 * s.spectra(d_state) + 2 * s.cube(); }

double class_maps_bytes(const SceneCounts& s, double levels) { return (2 * levels + 4) * s.scores(); }

uint64_t whole_bytes(double b) { return b >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(b); }

Footprint::Part largest_step(std::initializer_list<std::pair<const char*, double>> steps, double scale) {
  const auto& top =
      *std::max_element(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return {top.first, whole_bytes(scale * top.second)};
}

uint64_t Footprint::total() const {
  uint64_t sum = 0;
  for (const Part& p : parts) sum = p.bytes > UINT64_MAX - sum ? UINT64_MAX : sum + p.bytes;
  return sum;
}

const Footprint::Part& Footprint::largest() const {
  return *std::max_element(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.bytes < b.bytes; });
}

Footprint train_footprint(const SceneSizes& scene, const HyperspectralNetOptions& net) {
  const SceneCounts s(scene);
  const NetworkCounts n = network_for_scene(scene, net);
  return {{{"the program", whole_bytes(kProgramBytes)},
           largest_step({{"training the network", training_bytes(s, n)}, {"reading the cube", reading_bytes(s)}})}};
}

namespace {

// What the libraries map once the work starts, beyond what they hold in memory: the matrix
// library's buffer of the first threaded product (128 MiB), and for every further thread its heap
// arena (64 MiB) and its stack (8 MiB). Measured (peak VmSize beside peak VmRSS) on train,
// grovecmd and predict at 1 to 15 threads: 0.03 GB at one thread, 0.24 at two, 0.38 at four and
// 0.68 at eight.
double later_maps(int threads) { return 200e6 + 80e6 * (std::max(threads, 1) - 1); }

[[noreturn]] void refuse(const Footprint& need, const std::string& data_file, const SceneSizes& scene,
                         const std::string& run, const char* of, uint64_t have, const std::string& limit) {
  const Footprint::Part& part = need.largest();
  const auto [need_text, have_text] = gigabytes_apart(need.total(), have);
  throw ValueError(data_file + ": " + run + " on this scene of " + std::to_string(scene.height) + " x " +
                   std::to_string(scene.width) + " pixels and " + std::to_string(scene.bands) + " bands needs about " +
                   need_text + " of " + of + " (" + gigabytes(part.bytes) + " of it for " + part.what + "), more than " +
                   limit + " (" + have_text + ")");
}

}  // namespace

void require_memory(const Footprint& need, const std::string& data_file, const SceneSizes& scene,
                    const std::string& run) {
  if (need.total() > physical_memory()) refuse(need, data_file, scene, run, "memory", physical_memory(), "this machine's memory");
  const std::optional<uint64_t> limit = address_space_limit();
  if (!limit) return;
  // The process maps far more than it holds: the libraries' code, every thread's stack and heap
  // arena, the matrix library's buffers of each thread. What is mapped beyond what is held now
  // stays mapped, and the libraries map more as the work starts threads.
  const MappedBytes now = mapped_bytes();
  const int threads = at::get_num_threads();
  Footprint space = need;
  space.parts.push_back({"the libraries' own mappings, for " + std::to_string(threads) +
                             (threads == 1 ? " thread" : " threads"),
                         now.mapped - std::min(now.mapped, now.resident) + whole_bytes(later_maps(threads))});
  if (space.total() > *limit) refuse(space, data_file, scene, run, "address space", *limit, "this process's address-space limit");
}

}  // namespace orvane
