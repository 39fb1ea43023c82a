#include "orvane/grovecmd.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <torch/utils.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "orvane/core/device.h"
#include "orvane/core/fmt.h"

namespace orvane::grovecmd {
namespace {

struct Parsed {
  std::optional<int> code;
  Args args;
  std::string err;
};

Parsed parse(std::vector<std::string> argv, bool with_files = true) {
  if (with_files) argv.insert(argv.begin(), {"--data", "cube.mat", "--gt", "gt.mat"});
  Parsed p;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  p.code = parse_args(argv, p.args);
  ::testing::internal::GetCapturedStdout();
  p.err = ::testing::internal::GetCapturedStderr();
  return p;
}

TEST(GrovecmdOptions, DefaultsWithOnlyTheTwoFiles) {
  Parsed p = parse({});
  ASSERT_FALSE(p.code);
  const Args& a = p.args;
  EXPECT_EQ(a.data, "cube.mat");
  EXPECT_EQ(a.gt, "gt.mat");
  EXPECT_EQ(a.train_ratio, 0.2);
  EXPECT_EQ(a.val_ratio, 0.1);
  EXPECT_EQ(a.depth, "auto");
  EXPECT_EQ(std::vector<int64_t>({a.forests, a.base_filters, a.num_filters, a.num_blocks, a.epochs}),
            std::vector<int64_t>({5, 32, 8, 3, 400}));
  EXPECT_EQ(a.lr, 1e-4);
  EXPECT_EQ(a.loss, "ce");
  EXPECT_EQ(a.focal_gamma, 2.0);
  EXPECT_EQ(std::vector<int64_t>({a.patience, a.min_epochs, a.leaf_forests, a.warmup_epochs, a.val_interval}),
            std::vector<int64_t>({50, 40, 3, 0, 20}));
  EXPECT_EQ(std::vector<int64_t>({a.d_model, a.d_state, a.ssm_epochs, a.seed}), std::vector<int64_t>({64, 16, 300, 42}));
  EXPECT_EQ(a.ssm_lr, 0.001);
  EXPECT_EQ(a.ssm_save, "encwarmed.pt");
  EXPECT_FALSE(a.ssm_load);
  EXPECT_EQ(a.routing, "hybrid");
  EXPECT_EQ(a.save, "ruru_models.pkl");
  EXPECT_EQ(a.out_dir, ".");
}

TEST(GrovecmdOptions, ValuesAsTyped) {
  Parsed p = parse({"--depth", "03", "--epochs", "010", "--out-dir", "runs//a/", "--ssm_load", "", "--loss", "focal",
                    "--routing", "soft", "--train_ratio", "1", "--val_ratio", "0", "--forests", "1", "--seed", "7",
                    "--epochs", "12"});
  ASSERT_FALSE(p.code) << p.err;
  EXPECT_EQ(p.args.depth, "03");
  EXPECT_EQ(p.args.epochs, 12);  // a repeated option keeps its last value
  EXPECT_EQ(p.args.out_dir, "runs//a/");
  ASSERT_TRUE(p.args.ssm_load);
  EXPECT_EQ(*p.args.ssm_load, "");
  EXPECT_EQ(p.args.loss, "focal");
  EXPECT_EQ(p.args.routing, "soft");
  for (const char* depth : {"full", "auto", "0", "12"}) {
    Parsed d = parse({"--depth", depth});
    ASSERT_FALSE(d.code) << depth << ": " << d.err;
    EXPECT_EQ(d.args.depth, depth);
  }
}

// Every refusal prints the usage and the error and stops with 2.
TEST(GrovecmdOptions, ErrorsStopWithUsage) {
  struct Case {
    std::vector<std::string> argv;
    bool with_files;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--gt", "gt.mat"}, false, "--data"},
      {{"--data", "cube.mat"}, false, "--gt"},
      {{"--loss", "CE"}, true, "CE"},
      {{"--routing", "Hybrid"}, true, "Hybrid"},
      {{"--routing", "all"}, true, "all"},
      {{"--epochs", "ten"}, true, "ten"},
      {{"--epochs", "0x10"}, true, "0x10"},
      {{"--lr", "fast"}, true, "fast"},
      {{"--forests", "0"}, true, "below 1"},
      {{"--leaf_forests", "-1"}, true, "below 1"},
      {{"--val_interval", "0"}, true, "below 1"},
      {{"--train_ratio", "1.5"}, true, "1.5"},
      {{"--val_ratio", "-0.1"}, true, "-0.1"},
      {{"--train_ratio", "nan"}, true, "nan"},
      {{"--val_ratio", "inf"}, true, "inf"},
      {{"--frobnicate", "3"}, true, "frobnicate"},
      // The tree builder's own refusal, before any work.
      {{"--depth", "deep"}, true, "Unknown tree depth 'deep': use auto, full or a whole number"},
      {{"--depth", "-2"}, true, "Unknown tree depth '-2'"},
      {{"--depth", "2.5"}, true, "Unknown tree depth '2.5'"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.argv, c.with_files);
    EXPECT_EQ(p.code, 2) << c.says;
    EXPECT_NE(p.err.find("--data"), std::string::npos) << "usage expected: " << p.err;
    EXPECT_NE(p.err.find(c.says), std::string::npos) << p.err;
  }
}

TEST(GrovecmdOptions, ForestRoutingSkipsEncoderTraining) {
  const std::string line =
      "Forest-only routing selected — skipping SSM pretraining (set --ssm_epochs manually to override)\n";
  struct Case {
    const char* routing;
    int64_t given, want;
    bool prints;
  };
  for (const Case& c : {Case{"forest", 300, 1, true}, Case{"forest", 50, 1, true}, Case{"forest", 1, 1, false},
                        Case{"forest", 0, 0, false}, Case{"soft", 500, 500, false}, Case{"hybrid", 300, 300, false}}) {
    Args a;
    a.routing = c.routing;
    a.ssm_epochs = c.given;
    ::testing::internal::CaptureStdout();
    adjust_for_forest_routing(a);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.prints ? line : "") << c.routing << " " << c.given;
    EXPECT_EQ(a.ssm_epochs, c.want);
  }
}

TEST(GrovecmdOptions, DepthSetting) {
  EXPECT_EQ(depth_setting("3"), DepthMode(int64_t{3}));
  EXPECT_EQ(depth_setting("03"), DepthMode(int64_t{3}));
  EXPECT_EQ(depth_setting("0"), DepthMode(int64_t{0}));
  EXPECT_EQ(depth_setting("99999999999999999999999"), DepthMode(std::numeric_limits<int64_t>::max()));
  for (const char* text : {"auto", "full", "-2", "+2", "2.5", "", " 3", "deep"}) {
    EXPECT_EQ(depth_setting(text), DepthMode(std::string(text))) << text;
  }
}

TEST(GrovecmdBox, Formats) {
  struct Case {
    std::string got, want;
  };
  for (const Case& c : {
           Case{train_pixels_text(999, 17), "999 (16 classes)"},
           Case{train_pixels_text(1000, 2), "1,000 (1 classes)"},
           Case{group_thousands(1000000), "1,000,000"},
           Case{loss_str("focal", 2.0), "focal (gamma=2.0)"},
           Case{loss_str("focal", 3), "focal (gamma=3.0)"},
           Case{loss_str("focal", 0.1), "focal (gamma=0.1)"},
           Case{loss_str("ce", 3.0), "ce"},
           Case{loss_str("squared_ce", 2.0), "squared_ce"},
           Case{loss_str("dice", 2.0), "dice"},
           Case{device::device_str(at::Device(at::kCPU)), "cpu"},
           // The GiB count to a whole number, an exact half to the even neighbour.
           Case{device::cuda_device_text("Card", 8589934592), "cuda (Card, 8 GB)"},
           Case{device::cuda_device_text("Card", 13421772800), "cuda (Card, 12 GB)"},
           Case{device::cuda_device_text("Card", 14495514624), "cuda (Card, 14 GB)"},
           Case{device::cuda_device_text("Card", 1610612736), "cuda (Card, 2 GB)"},
           Case{device::cuda_device_text("Card", 1073741823), "cuda (Card, 1 GB)"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FingerprintMap, ChunksOf32Rows) {
  using Rows = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(chunk_rows(145), (Rows{{0, 32}, {32, 64}, {64, 96}, {96, 128}, {128, 145}}));
  EXPECT_EQ(chunk_rows(64), (Rows{{0, 32}, {32, 64}}));
  EXPECT_EQ(chunk_rows(20), (Rows{{0, 20}}));
  EXPECT_EQ(chunk_rows(0), Rows{});
}

// Chunks of rows give, pixel for pixel, what one pass over the whole scene gives.
TEST(FingerprintMap, MatchesOnePassOverTheScene) {
  torch::manual_seed(3);
  SpectralSSMEncoder encoder(SpectralSSMEncoderOptions().d_model(4).d_state(2));
  encoder->eval();
  const at::Tensor data = at::randn({6, 70, 3});
  const at::Tensor fp_map = fingerprint_map(encoder, data, at::Device(at::kCPU), 4);
  ASSERT_EQ(fp_map.sizes(), at::IntArrayRef({70, 3, 4}));
  at::NoGradGuard no_grad;
  const at::Tensor whole = encoder->forward(data.unsqueeze(0)).squeeze(0).permute({1, 2, 0});
  EXPECT_TRUE(at::allclose(fp_map, whole, 1e-5, 1e-6));
}

const SceneSizes kSalinasA{83, 86, 204, 15, 8};

HyperspectralNetOptions net() { return HyperspectralNetOptions(1, 1); }

// Every size that allocates memory makes the estimate of a run larger; without the encoder over
// the whole scene (forest routing) the tree method needs less.
TEST(GroveFootprint, EverySizeThatAllocatesCounts) {
  struct Case {
    const char* name;
    std::function<uint64_t(int64_t)> need;  // for a factor of 1 and of 2
  };
  const Case cases[] = {
      {"d_state", [&](int64_t k) { return grove_footprint(kSalinasA, net(), GroveSizes{.d_state = 16 * k}).total(); }},
      {"forests", [&](int64_t k) { return grove_footprint(kSalinasA, net(), GroveSizes{.forests = 5 * k}).total(); }},
      {"width",
       [&](int64_t k) {
         SceneSizes wider = kSalinasA;
         wider.width *= k;
         return grove_footprint(wider, net(), GroveSizes{}).total();
       }},
  };
  for (const Case& c : cases) EXPECT_GT(c.need(2), c.need(1)) << c.name;
  EXPECT_LT(grove_footprint(kSalinasA, net(), GroveSizes{.encoder_routing = false}).total(),
            grove_footprint(kSalinasA, net(), GroveSizes{}).total());
}

// A node trains at most --forests networks (one of two classes min(--leaf_forests, --forests)):
// a larger --leaf_forests asks for nothing more. The networks the tree keeps are named where they
// are the largest part.
TEST(GroveFootprint, CountsTheNetworksTheTrainerBuilds) {
  const SceneSizes scene{64, 64, 32, 17, 4};
  const HyperspectralNetOptions sizes = HyperspectralNetOptions(32, 17);
  auto need = [&](const std::vector<std::string>& options) {
    Parsed p = parse(options);
    EXPECT_FALSE(p.code) << p.err;
    return grove_footprint(scene, sizes, grove_sizes(p.args));
  };
  const Footprint leaf8 = need({"--forests", "1", "--leaf_forests", "8"});
  EXPECT_EQ(leaf8.total(), need({"--forests", "1", "--leaf_forests", "1"}).total());
  EXPECT_EQ(leaf8.largest().what, "the networks the tree keeps, up to 15");
  EXPECT_EQ(need({"--forests", "8", "--leaf_forests", "1"}).largest().what, "the networks the tree keeps, up to 120");
  EXPECT_GT(need({"--forests", "8"}).total(), 7 * leaf8.total() / 2);
}

// Peaks measured (/usr/bin/time %M, this kind of machine, 8 threads) of runs that work: the
// estimate lies above each, and less than half as much again, so that a machine of one and a half
// times the peak is not refused the run. The tree's steps run one after another, so the largest
// networks are not counted once per step.
TEST(GroveFootprint, BoundsMeasuredPeaksClosely) {
  struct Case {
    const char* name;
    uint64_t estimate, peak;
  };
  const HyperspectralNetOptions largest = net().num_filters(64).num_blocks(16).base_filters(256);
  const SceneSizes scene64{64, 64, 32, 17, 4};
  const HyperspectralNetOptions defaults = HyperspectralNetOptions(32, 17);
  const Case cases[] = {
      {"the largest sizes, one forest a node, 32 x 32 x 8",
       grove_footprint({32, 32, 8, 4, 4}, largest, GroveSizes{.d_model = 1024, .d_state = 256, .forests = 1}).total(),
       uint64_t{16040872} << 10},
      {"base width 128, two forests a node, 64 x 64 x 100",
       grove_footprint({64, 64, 100, 6, 4}, net().base_filters(128), GroveSizes{.forests = 2}).total(),
       uint64_t{10106500} << 10},
      // 15 nodes of one network each, their bundle written beside them.
      {"default sizes, one forest a node, 64 x 64 x 32, 16 classes",
       grove_footprint(scene64, defaults, GroveSizes{.forests = 1}).total(), uint64_t{1413016} << 10},
      {"the same, forest routing",
       grove_footprint(scene64, defaults, GroveSizes{.forests = 1, .encoder_routing = false}).total(),
       uint64_t{1413520} << 10},
  };
  for (const Case& c : cases) {
    EXPECT_GT(c.estimate, c.peak) << c.name;
    EXPECT_LT(c.estimate, c.peak + c.peak / 2) << c.name;
  }
}

}  // namespace
}  // namespace orvane::grovecmd
