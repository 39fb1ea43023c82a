#include "orvane/core/allocator.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

namespace orvane {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

at::Tensor buffer(int64_t bytes) { return at::empty({bytes / 4}, at::kFloat); }

// A freed large buffer comes back, with what it held, for a request of its size or up to a fifth
// smaller; a smaller request gets a fresh (zeroed) mapping of its own.
TEST(Allocator, LargeBuffersAreReusedForRequestsThatFitThem) {
  tune_allocator();
  at::Tensor a = at::full({40 * kMiB / 4}, 7.0f);
  const void* first = a.data_ptr();
  a = at::Tensor();
  at::Tensor same = buffer(40 * kMiB);
  EXPECT_EQ(same.data_ptr(), first);
  EXPECT_EQ(same[12345].item<float>(), 7.0f);
  same = at::Tensor();
  at::Tensor smaller = buffer(34 * kMiB);
  EXPECT_EQ(smaller.data_ptr(), first);
  EXPECT_EQ(smaller[-1].item<float>(), 7.0f);
  smaller = at::Tensor();
  at::Tensor zeros = at::zeros({40 * kMiB / 4});
  EXPECT_EQ(zeros.abs().max().item<float>(), 0.0f);
  zeros.fill_(7.0f);
  zeros = at::Tensor();
  at::Tensor much_smaller = buffer(33 * kMiB);
  EXPECT_EQ(much_smaller.abs().max().item<float>(), 0.0f);
}

// Small buffers, views and tensors moved between the library's own allocations keep working under
// the cache's deleter.
TEST(Allocator, SmallAndLibraryBuffersAreFreedThroughTheSameDeleter) {
  tune_allocator();
  for (int round = 0; round < 3; ++round) {
    at::Tensor small = at::arange(1000, at::kFloat);
    at::Tensor large = at::arange(12 * kMiB, at::kFloat);
    at::Tensor view = large.slice(0, 5, 10);
    large = at::Tensor();
    EXPECT_EQ(view[0].item<float>(), 5.0f);
    EXPECT_EQ((small + 1).sum().item<double>(), 500500.0);
    at::Tensor conv = at::conv2d(at::ones({1, 4, 64, 64}), at::ones({4, 4, 3, 3}), {}, 1, 1);
    EXPECT_EQ(conv[0][0][10][10].item<float>(), 36.0f);
  }
}

}  // namespace
}  // namespace orvane
