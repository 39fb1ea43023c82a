#include "orvane/core/gradscaler.h"

#include <gtest/gtest.h>
#include <torch/optim/adamw.h>

#include "orvane/core/device.h"

namespace orvane {
namespace {

// Without a GPU an enabled scaler falls back to plain training: the loss is not scaled and the
// step is the optimiser's own, so the weights match a run without the scaler.
TEST(GradScaler, WithoutCudaEnabledMeansPlainSteps) {
  if (device::cuda_available()) GTEST_SKIP() << "a CUDA device is present";
  auto make = [] { return torch::tensor({1.0f, -2.0f, 0.5f}, torch::requires_grad()); };
  torch::Tensor w_scaled = make(), w_plain = make();
  torch::optim::AdamW opt_scaled({w_scaled}, torch::optim::AdamWOptions(0.1).weight_decay(1e-4));
  torch::optim::AdamW opt_plain({w_plain}, torch::optim::AdamWOptions(0.1).weight_decay(1e-4));
  GradScaler scaler(GradScalerOptions().enabled(true));
  EXPECT_FALSE(scaler.is_enabled());
  EXPECT_EQ(scaler.get_scale(), 1.0);
  for (int i = 0; i < 3; ++i) {
    torch::Tensor loss = (w_scaled * w_scaled).sum();
    torch::Tensor scaled = scaler.scale(loss);
    EXPECT_TRUE(scaled.is_same(loss));
    opt_scaled.zero_grad();
    scaled.backward();
    scaler.unscale_(opt_scaled);  // a no-op when disabled, as is update()
    scaler.step(opt_scaled);
    scaler.update();

    opt_plain.zero_grad();
    (w_plain * w_plain).sum().backward();
    opt_plain.step();
  }
  EXPECT_TRUE(torch::equal(w_scaled, w_plain));
}

TEST(GradScaler, DisabledByOptionStepsToo) {
  torch::Tensor w = torch::tensor({3.0f}, torch::requires_grad());
  torch::optim::AdamW opt({w}, torch::optim::AdamWOptions(0.5));
  GradScaler scaler(GradScalerOptions().enabled(false));
  scaler.scale((w * 2).sum()).backward();
  scaler.step(opt);
  scaler.update();
  EXPECT_LT(w.item<float>(), 3.0f);
}

}  // namespace
}  // namespace orvane
