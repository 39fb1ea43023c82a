// The `grovecmd` command: the hierarchical method end to end. The fingerprint encoder (loaded or
// pretrained, then frozen) and the fingerprint map of the scene, the class tree, forests and
// routers trained down the tree, the model bundle, then the cascade inference scored on the test
// pixels with its result file and class report.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/models/bandprint.h"
#include "orvane/ruru/treeseed.h"
#include "orvane/utils/footprint.h"

namespace orvane::grovecmd {

// The parsed options, one field per option, in the order of the command line's help.
struct Args {
  std::string data;
  std::string gt;
  double train_ratio = 0.2;
  double val_ratio = 0.1;
  std::string depth = "auto";
  int64_t forests = 5;
  int64_t base_filters = 32;
  int64_t num_filters = 8;
  int64_t num_blocks = 3;
  int64_t epochs = 400;
  double lr = 1e-4;
  std::string loss = "ce";
  double focal_gamma = 2.0;
  int64_t patience = 50;
  int64_t min_epochs = 40;
  int64_t leaf_forests = 3;
  int64_t warmup_epochs = 0;
  int64_t val_interval = 20;
  int64_t d_model = 64;
  int64_t d_state = 16;
  int64_t ssm_epochs = 300;
  double ssm_lr = 0.001;
  std::string ssm_save = "encwarmed.pt";
  std::optional<std::string> ssm_load;
  std::string routing = "hybrid";
  int64_t seed = 42;
  std::string save = "ruru_models.pkl";
  std::string out_dir = ".";
};

// Parses the arguments (after "orvane grovecmd") into `args`. Returns an exit code when the
// command stops here: 0 after the help, 2 after the usage and the error. Besides types and
// choices it refuses what the later steps cannot run with: --forests, --leaf_forests or
// --val_interval below 1, ratios outside 0 .. 1, and an output that is one of the run's inputs.
std::optional<int> parse_args(const std::vector<std::string>& argv, Args& args);

// Forest-only routing needs no trained encoder: an encoder epoch count above 1 becomes 1, with a line that says so.
void adjust_for_forest_routing(Args& args);

// The --depth text as the tree builder's setting: a text of decimal digits only is the number it
// spells (too large a number means no limit), any other text is passed on unchanged.
DepthMode depth_setting(const std::string& text);

// The loss as the configuration box shows it: the name, and for a focal loss " (gamma=2.0)".
std::string loss_str(const std::string& loss, double focal_gamma);

// The "Train pixels" row: "1,234 (16 classes)".
std::string train_pixels_text(int64_t pixels, int64_t num_classes);

// The image rows encoded at once by the fingerprint map: [start, end) ranges of at most
// chunk_size rows covering 0 .. height.
std::vector<std::pair<int64_t, int64_t>> chunk_rows(int64_t height, int64_t chunk_size = 32);

// The fingerprints of every pixel of `data` (C x H x W, CPU), H x W x d_model float32 on the CPU,
// encoded 32 rows at a time on `device` without gradients.
at::Tensor fingerprint_map(SpectralSSMEncoder& encoder, const at::Tensor& data, const c10::Device& device,
                           int64_t d_model);

// What the tree method builds beside its networks, for the estimate of its memory.
struct GroveSizes {
  int64_t d_model = 64, d_state = 16;
  // --forests: the most networks a node trains (one of two classes trains min(--leaf_forests, --forests)).
  int64_t forests = 5;
  // The deepest node that is split (--depth N), none when the tree grows until its classes run out.
  std::optional<int64_t> max_depth = std::nullopt;
  // Whether the cascade routes by the encoder's fingerprints of the whole scene (hybrid, soft).
  bool encoder_routing = true;
};

// The sizes of a run with `args`.
GroveSizes grove_sizes(const Args& args);

// The memory a run needs at its peak: the tree's steps one after another, beside the networks it
// keeps from their training on.
Footprint grove_footprint(const SceneSizes& scene, const HyperspectralNetOptions& net, const GroveSizes& grove);

// Runs the command with its arguments (after "orvane grovecmd") and returns the exit code.
int main(const std::vector<std::string>& args);

}  // namespace orvane::grovecmd
