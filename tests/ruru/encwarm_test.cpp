#include "orvane/ruru/encwarm.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <sstream>

#include "golden.h"
#include "orvane/io/archive.h"
#include "orvane/core/errors.h"
#include "orvane/io/files.h"
#include "orvane/core/params.h"

namespace orvane {
namespace {

using testing::GoldenCase;

// The scenes here are tiny: with the library's default thread pool every small operation pays for
// waking the pool, which dominates on a loaded machine. One thread keeps each test to about a
// second; the golden values do not depend on the thread count (see thread_stable).
class PretrainSSM : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_ = torch::get_num_threads();
    torch::set_num_threads(1);
  }
  void TearDown() override { torch::set_num_threads(threads_); }

 private:
  int threads_ = 1;
};

// The scene of the stream case: 25 x 41 = 1,025 pixels of 4 bands, classes 1..3, every pixel
// a training pixel in row-major order, the first five also validation pixels.
struct StreamScene {
  static constexpr int64_t C = 4, H = 25, W = 41;
  at::Tensor data = ((torch::arange(C * H * W) % 7 + 1).to(at::kFloat) / 7).reshape({C, H, W});
  at::Tensor labels = (torch::arange(H * W) % 3 + 1).reshape({H, W});
  at::Tensor coords = torch::stack({torch::arange(H * W) / W, torch::arange(H * W) % W}, 1);
  at::Tensor val = coords.slice(0, 0, 5);
};

// The biases of the convolutions in front of a batch normalisation get gradients of rounding size
// only, which the optimiser's normalisation turns into full steps: their values, and the running
// means they shift, follow the summation order and so the thread count. Everything else agrees
// with PyTorch to float precision whatever the thread count (measured: at most 7e-7 across 1, 2,
// 4 and 8 threads and two BLAS kernel sets, against the 1e-5 the tests allow).
bool thread_stable(const std::string& key) {
  const bool pre_norm_bias = key.find("_branch.") != std::string::npos &&
                             (key.ends_with(".0.bias") || key.ends_with(".3.bias"));
  return !pre_norm_bias && !key.ends_with("running_mean");
}

PretrainSSMOptions small(const std::string& path, int64_t epochs) {
  return PretrainSSMOptions().d_model(8).d_state(4).epochs(epochs).device(at::kCPU).save_path(path);
}

std::string header(int64_t epochs, int64_t batch_size, int64_t n_train, int64_t n_val) {
  return "\n=== Pre-training SSM Encoder ===\n    d_model=8  d_state=4  epochs=" + std::to_string(epochs) +
         "  batch_size=" + std::to_string(batch_size) + "\n    Train pixels: " + std::to_string(n_train) +
         "  |  Val pixels: " + std::to_string(n_val) + "\n";
}

// The permutations PyTorch draws after the same seed (encoder, then head, then one
// permutation per epoch) are the ones the tensor library draws here.
TEST_F(PretrainSSM, PermutationStreamEqualsPythonAfterSameSeed) {
  const GoldenCase c = testing::read_golden("encwarm_golden.txt").at("stream");
  torch::manual_seed(7);
  SpectralSSMEncoder encoder(SpectralSSMEncoderOptions().d_model(8).d_state(4));
  torch::nn::Linear head(8, 4);
  auto perms = c.all("perm");
  ASSERT_EQ(perms.size(), 2u);
  for (const std::string& want : perms) {
    auto values = GoldenCase::numbers(want);
    at::Tensor got = torch::randperm(1025, at::kLong);
    ASSERT_EQ(got.numel(), static_cast<int64_t>(values.size()));
    for (int64_t i = 0; i < got.numel(); ++i) ASSERT_EQ(got[i].item<int64_t>(), values[i]) << i;
  }
}

// 1,025 pixels at batch size 512 make three batches per epoch (512, 512, 1); the call draws
// exactly what PyTorch draws, and trains to the same weights.
TEST_F(PretrainSSM, ThreeBatchesPerEpochAndSameDrawsAsPython) {
  const GoldenCase c = testing::read_golden("encwarm_golden.txt").at("stream");
  StreamScene s;
  testing::TempDir tmp;
  torch::manual_seed(7);
  ::testing::internal::CaptureStdout();
  SpectralSSMEncoder encoder =
      pretrain_ssm(s.data, s.labels, s.coords, s.val, small(tmp.file("enc.pt"), 2).batch_size(512));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, header(2, 512, 1025, 5) + "\nSSM pre-trained | Best Val Acc: 0.0000 | Saved → " +
                     tmp.file("enc.pt") + "\n");

  at::Tensor after = torch::rand({4});
  EXPECT_TRUE(torch::equal(after, c.floats("after", {4}))) << after;

  ParamMap saved = load_param_map(tmp.file("enc.pt"));
  for (const auto& item : saved) {
    if (item.key().ends_with("num_batches_tracked")) {
      EXPECT_EQ(item.value().item<int64_t>(), 6) << item.key();
    }
  }
  const double diff = testing::max_param_diff(saved, c, thread_stable);
  EXPECT_GE(diff, 0.0);
  EXPECT_LT(diff, 1e-5);
}

// A small run with validations at epochs 10 and 20 of 25: the console lines and the saved weights
// (those of epoch 20: the last five epochs are discarded by the final load) equal PyTorch's.
TEST_F(PretrainSSM, RunEqualsPyTorch) {
  const GoldenCase c = testing::read_golden("encwarm_golden.txt").at("run");
  auto size = GoldenCase::numbers(c.one("size"));
  const int64_t C = size[0], H = size[1], W = size[2];
  at::Tensor data = c.floats("data", {C, H, W});
  at::Tensor labels = c.longs("labels", {H, W});
  at::Tensor train = c.longs("train_coords", {-1, 2});
  at::Tensor val = c.longs("val_coords", {-1, 2});
  testing::TempDir tmp;
  const std::string path = tmp.file("encwarmed.pt");

  torch::manual_seed(21);
  ::testing::internal::CaptureStdout();
  SpectralSSMEncoder encoder = pretrain_ssm(data, labels, train, val, small(path, 25).lr(0.01).batch_size(8));
  std::string out = ::testing::internal::GetCapturedStdout();

  std::vector<std::string> lines = c.all("line");
  ASSERT_EQ(lines.size(), 3u);
  const std::string best = lines.back().substr(5);  // "best 0.1818"
  EXPECT_EQ(out, header(25, 8, train.size(0), val.size(0)) + lines[0] + "\n" + lines[1] + "\n" +
                     "\nSSM pre-trained | Best Val Acc: " + best + " | Saved → " + path + "\n");
  EXPECT_TRUE(torch::equal(torch::rand({4}), c.floats("after", {4})));

  ParamMap saved = load_param_map(path);
  ASSERT_EQ(saved.size(), 50u);
  for (const auto& item : saved) {
    EXPECT_TRUE(item.key().starts_with("ssm.")) << item.key();
    EXPECT_TRUE(item.value().device().is_cpu());
  }
  const double diff = testing::max_param_diff(saved, c, thread_stable);
  EXPECT_GE(diff, 0.0);
  EXPECT_LT(diff, 1e-5);
  // The returned encoder holds what was saved and stays in training mode after epoch 25.
  EXPECT_EQ(testing::max_param_diff(state_dict(*encoder), c, thread_stable), diff);
  EXPECT_TRUE(encoder->is_training());
}

// Fewer than 10 epochs: no progress line, the final weights saved and loaded, best 0.0000,
// training mode; no epoch at all: the freshly built weights. A multiple of 10 ends in evaluation mode.
TEST_F(PretrainSSM, EpochCountsBelowTenSaveFinalWeights) {
  StreamScene s;
  testing::TempDir tmp;
  for (int64_t epochs : {0, 9, 10}) {
    SCOPED_TRACE(epochs);
    const std::string path = tmp.file("e" + std::to_string(epochs) + ".pt");
    torch::manual_seed(5);
    SpectralSSMEncoder fresh(SpectralSSMEncoderOptions().d_model(8).d_state(4));
    torch::manual_seed(5);
    ::testing::internal::CaptureStdout();
    SpectralSSMEncoder encoder =
        pretrain_ssm(s.data, s.labels, s.coords.slice(0, 0, 20), s.coords.slice(0, 20, 30),
                     small(path, epochs).batch_size(16));
    std::string out = ::testing::internal::GetCapturedStdout();
    ParamMap saved = load_param_map(path);
    ParamMap live = state_dict(*encoder);
    ASSERT_EQ(saved.keys(), live.keys());
    for (const auto& item : saved) EXPECT_TRUE(torch::equal(item.value(), live[item.key()])) << item.key();
    if (epochs == 0) {
      for (const auto& item : state_dict(*fresh)) EXPECT_TRUE(torch::equal(item.value(), saved[item.key()]));
    }
    const bool validated = epochs == 10;
    EXPECT_EQ(out.find("  Epoch   10 | Loss: ") != std::string::npos, validated) << out;
    if (!validated) {
      EXPECT_NE(out.find("| Best Val Acc: 0.0000 |"), std::string::npos) << out;
    }
    EXPECT_EQ(encoder->is_training(), !validated);
  }
}

TEST_F(PretrainSSM, EmptyPixelSetsFailBeforeAnythingIsSaved) {
  StreamScene s;
  testing::TempDir tmp;
  const std::string path = tmp.file("enc.pt");
  write_file_whole(path, "old");
  const at::Tensor none = torch::zeros({0, 2}, at::kLong);
  struct Case { at::Tensor train, val; int64_t epochs, batch_size; };
  for (const Case& c : {Case{none, s.val, 1, 512}, {s.val, none, 10, 512}, {s.val, s.val, 1, 0}}) {
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(pretrain_ssm(s.data, s.labels, c.train, c.val, small(path, c.epochs).batch_size(c.batch_size)),
                 ValueError);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::read_text(path), "old");
  }
  // No validation pixels are needed when no validation epoch comes.
  ::testing::internal::CaptureStdout();
  pretrain_ssm(s.data, s.labels, s.val, none, small(path, 9));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(load_param_map(path).size(), 50u);
}

// The weights file opens with PyTorch's torch.load(weights_only=True).
TEST_F(PretrainSSM, WeightsFileLoadsInPythonWithWeightsOnly) {
  if (!testing::exists("/usr/bin/python3")) GTEST_SKIP() << "no Python";
  StreamScene s;
  testing::TempDir tmp;
  const std::string path = tmp.file("encwarmed.pt");
  ::testing::internal::CaptureStdout();
  SpectralSSMEncoder encoder = pretrain_ssm(s.data, s.labels, s.val, s.val, small(path, 1));
  ::testing::internal::GetCapturedStdout();
  auto r = testing::run("/usr/bin/python3 -c \"import torch; m = torch.load('" + path +
                        "', map_location='cpu', weights_only=True); "
                        "print(type(m).__name__, len(m), list(m)[0], m['ssm.out_proj.0.weight'].sum().item(), "
                        "m['ssm.narrow_branch.1.num_batches_tracked'].item())\"");
  if (r.exit_code != 0 && r.err.find("No module named 'torch'") != std::string::npos) {
    GTEST_SKIP() << "no torch for Python";
  }
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream out(r.out);
  std::string type, first;
  int64_t count, batches;
  double sum;
  out >> type >> count >> first >> sum >> batches;
  EXPECT_EQ(type, "dict");
  EXPECT_EQ(count, 50);
  EXPECT_EQ(first, "ssm.narrow_branch.0.weight");
  EXPECT_FLOAT_EQ(sum, encoder->ssm->out_proj->ptr<torch::nn::LinearImpl>(0)->weight.sum().item<float>());
  EXPECT_EQ(batches, 1);
}

TEST_F(PretrainSSM, DefaultClassCountComesFromWholeLabelMap) {
  StreamScene s;
  testing::TempDir tmp;
  // Label 9 sits outside every split and still widens the head to 10 outputs, which shows in the
  // number of initial-weight draws.
  at::Tensor labels = s.labels.clone();
  labels[24][40] = 9;
  torch::manual_seed(3);
  SpectralSSMEncoder reference(SpectralSSMEncoderOptions().d_model(8).d_state(4));
  torch::nn::Linear head(8, 10);
  const at::Tensor want = torch::rand({2});
  torch::manual_seed(3);
  ::testing::internal::CaptureStdout();
  pretrain_ssm(s.data, labels, s.val, s.val, small(tmp.file("a.pt"), 0));
  EXPECT_TRUE(torch::equal(torch::rand({2}), want));
  // A training target not below a given class count is the library's error; no file is written.
  EXPECT_THROW(pretrain_ssm(s.data, s.labels, s.coords.slice(0, 0, 6), s.val, small(tmp.file("b.pt"), 1).num_classes(3)),
               c10::Error);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(testing::exists(tmp.file("b.pt")));
}

}  // namespace
}  // namespace orvane
