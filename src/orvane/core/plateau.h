// Learning-rate reduction when a watched value stops improving, with the exact rules of
// PyTorch's ReduceLROnPlateau (version 1.13, relative threshold).
#pragma once

#include <torch/optim/optimizer.h>

#include <cstdint>
#include <string>

namespace orvane {

struct PlateauOptions {
  TORCH_ARG(std::string, mode) = "min";  // "min" or "max"
  TORCH_ARG(double, factor) = 0.1;
  TORCH_ARG(int64_t, patience) = 10;
  TORCH_ARG(double, threshold) = 1e-4;  // relative
  TORCH_ARG(int64_t, cooldown) = 0;
  TORCH_ARG(double, min_lr) = 0.0;
  TORCH_ARG(double, eps) = 1e-8;
};

class ReduceLROnPlateau {
 public:
  ReduceLROnPlateau(torch::optim::Optimizer& optimizer, PlateauOptions options = {});

  // One observation of the watched value; NaN counts as no improvement. Returns true when the
  // rates were reduced at this step.
  bool step(double metric);

  double best() const { return best_; }
  int64_t num_bad_epochs() const { return num_bad_epochs_; }
  int64_t last_epoch() const { return last_epoch_; }

 private:
  bool is_better(double a) const;

  torch::optim::Optimizer& optimizer_;
  PlateauOptions options_;
  double best_;
  int64_t num_bad_epochs_ = 0;
  int64_t cooldown_counter_ = 0;
  int64_t last_epoch_ = 0;
};

}  // namespace orvane
