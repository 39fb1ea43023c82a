// Data loading for datasets of whole scenes: batches of one sample, in index order.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <utility>

#include "orvane/core/device.h"

namespace orvane {

// Draws the one 64-bit value a loader takes from the tensor library's global generator when its
// first pass begins, as PyTorch's DataLoader draws its base seed, so that every later random draw
// of a run, dropout masks included, is the one PyTorch makes from the same seed.
int64_t draw_loader_seed();

// A loader with batch size 1 and no shuffling over a dataset with `size()` and `get(index)` ->
// (data, target). Each pass yields every sample once, in index order, as a fresh batch (a leading
// dimension of 1), in page-locked memory when a CUDA device is present. Only the first pass
// draws from the generator, as a PyTorch DataLoader with persistent workers does.
template <class Dataset>
class SampleLoader {
 public:
  using Batch = std::pair<at::Tensor, at::Tensor>;

  explicit SampleLoader(Dataset& dataset) : dataset_(dataset) {}

  class iterator {
   public:
    iterator(const SampleLoader* loader, int64_t index) : loader_(loader), index_(index) {}
    Batch operator*() const { return loader_->batch(index_); }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return index_ != other.index_; }

   private:
    const SampleLoader* loader_;
    int64_t index_;
  };

  // Starts a pass.
  iterator begin() {
    if (!started_) {
      base_seed_ = draw_loader_seed();
      started_ = true;
    }
    return iterator(this, 0);
  }
  iterator end() const { return iterator(this, sample_count()); }

  int64_t base_seed() const { return base_seed_; }

 private:
  // The dataset's size, given plainly or as an optional (the tensor library's dataset base).
  int64_t sample_count() const {
    const auto n = dataset_.size();
    if constexpr (requires { n.value(); }) {
      return static_cast<int64_t>(n.value());
    } else {
      return static_cast<int64_t>(n);
    }
  }

  Batch batch(int64_t index) const {
    auto [data, target] = dataset_.get(index);
    return {device::pin_if_cuda(at::stack({data})), device::pin_if_cuda(at::stack({target}))};
  }

  Dataset& dataset_;
  bool started_ = false;
  int64_t base_seed_ = 0;
};

}  // namespace orvane
