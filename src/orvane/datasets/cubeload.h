// One scene (hyperspectral cube and label map, each from a MAT-file of its own) as a one-sample
// dataset of one split, with the seeded per-class training / validation / test split.
#pragma once

#include <ATen/ATen.h>
#include <torch/arg.h>
#include <torch/data/datasets/base.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/io/matfile.h"

namespace orvane {

// What the files of a scene declare, known once its label map is read and before its cube is.
struct SceneSizes {
  int64_t height = 0, width = 0, bands = 0;
  int64_t num_classes = 0;  // largest label + 1
  int64_t value_bytes = 0;  // bytes of one value of the cube as stored (8 for double)
};

struct HyperspectralDatasetOptions {
  TORCH_ARG(std::string, split) = "train";
  TORCH_ARG(double, train_ratio) = 0.2;
  TORCH_ARG(double, val_ratio) = 0.1;
  TORCH_ARG(std::optional<std::string>, data_key) = std::nullopt;
  TORCH_ARG(std::optional<std::string>, labels_key) = std::nullopt;
  TORCH_ARG(int64_t, seed) = 42;
  // Min-max scaling of the cube instead of the z-score.
  TORCH_ARG(bool, use_fp16) = false;
  // Called with the scene's sizes before its cube is read; what it throws refuses the scene.
  TORCH_ARG(std::function<void(const SceneSizes&)>, check_sizes) = nullptr;
};

// The largest class id a label map may hold. Real scenes have a few dozen classes; every class id up
// to the largest sizes the networks and the per-class maps, so a stray large value would ask for
// memory beyond any machine's.
inline constexpr int64_t kMaxClassId = 1000;

// A name-to-array mapping as the MAT-file reader gives it: names in the reader's order, each once.
using MatMapping = std::vector<MatVarInfo>;

// The number of dimensions a variable counts with in key detection: a numeric array, a cell, a
// structure or an object by its stored rank; text by one fewer (its last axis holds the characters
// of each string); a sparse matrix, a function handle or an opaque value by none.
int64_t detection_ndim(const MatVarInfo& var);

// (data key, labels key): the last three-dimensional and the last two-dimensional variable of the
// mapping whose names do not begin with "__"; a ValueError when either is missing (the names it
// lists with control characters escaped).
std::pair<std::string, std::string> _find_keys(const MatMapping& mapping);

class HyperspectralDataset
    : public torch::data::datasets::Dataset<HyperspectralDataset, std::pair<at::Tensor, at::Tensor>> {
 public:
  HyperspectralDataset(const std::string& data_path, const std::string& gt_path,
                       const HyperspectralDatasetOptions& options = {});
  // The same scene in another split, read once: the tensors of `scene` are shared, the split's
  // coordinates and mask are its own, and its summary line is printed as a read would print it.
  HyperspectralDataset(const HyperspectralDataset& scene, const std::string& split);

  // The one sample: (data, split_mask), the instance's own tensors; the index is not examined.
  std::pair<at::Tensor, at::Tensor> get(size_t index) override;
  // Always 1.
  torch::optional<size_t> size() const override { return 1; }

  int64_t num_bands = 0;
  int64_t num_classes = 0;
  at::Tensor data;    // float32, bands x height x width, normalised over the whole cube
  at::Tensor labels;  // int64, height x width
  at::Tensor train_coords, val_coords, test_coords;  // int64, n x 2 (row, column)
  at::Tensor coords;      // the chosen split's array (shares storage with it)
  at::Tensor split_mask;  // int64, height x width: the label at the split's pixels, 0 elsewhere

 private:
  // coords, split_mask and the summary line of `split` ("train", "val" or "test").
  void choose_split(const std::string& split);
};

}  // namespace orvane
