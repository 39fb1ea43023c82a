// Seeded initial parameters and forward outputs against PyTorch's (nets_golden.txt, made by
// tests/fixtures/gen/nets_golden.py).
#include <gtest/gtest.h>
#include <torch/nn/functional/loss.h>
#include <torch/utils.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "orvane/core/params.h"
#include "orvane/models/bandprint.h"
#include "orvane/models/fullseg.h"
#include "orvane/models/losses.h"
#include "test_util.h"

namespace orvane {
namespace {

// Digest of one tensor, small enough to keep as a line of text. The sum and the sum of squares are
// blind to the order of the elements, so `weighted` multiplies them by 1 to 7 in turn, and `first`
// keeps up to four leading values.
struct Record {
  std::string dtype, shape;
  int64_t count = 0;
  double sum = 0, sumsq = 0, weighted = 0;
  std::vector<double> first;
};

// Accumulates in double, which holds every float exactly, so `expect_matches` can cast `first`
// back to float without loss. The shape is read from the argument because `t` is already
// flattened.
Record summarise(const at::Tensor& tensor) {
  at::Tensor t = tensor.detach().contiguous().reshape({-1});
  Record r;
  r.dtype = t.scalar_type() == at::kFloat ? "f32" : t.scalar_type() == at::kLong ? "i64" : "?";
  std::string shape;
  for (int64_t s : tensor.sizes()) shape += (shape.empty() ? "" : ",") + std::to_string(s);
  // A zero-dimensional tensor has no sizes. The "-" keeps the field non-empty, since `read_golden`
  // splits a line on whitespace and an empty shape would shift every later field.
  r.shape = shape.empty() ? "-" : shape;
  r.count = t.numel();
  at::Tensor d = t.to(at::kDouble);
  auto a = d.accessor<double, 1>();
  for (int64_t i = 0; i < r.count; ++i) {
    r.sum += a[i];
    r.sumsq += a[i] * a[i];
    r.weighted += a[i] * static_cast<double>(i % 7 + 1);
    if (i < 4) r.first.push_back(a[i]);
  }
  return r;
}

// Reads one tensor per line: name, dtype, shape, count, the three sums, then however many leading
// values follow. A repeated name keeps its last line. If the file can't be opened the map is
// empty, and each lookup in `expect_matches` then fails.
std::map<std::string, Record> read_golden() {
  std::ifstream in(testing::fixture("nets_golden.txt"));
  std::map<std::string, Record> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string name;
    Record r;
    s >> name >> r.dtype >> r.shape >> r.count >> r.sum >> r.sumsq >> r.weighted;
    double v;
    while (s >> v) r.first.push_back(v);
    out[name] = r;
  }
  return out;
}

// The static local is filled on first use, so the file is parsed once for all the tests.
const std::map<std::string, Record>& golden() {
  static const std::map<std::string, Record> g = read_golden();
  return g;
}

// exact: the tensor must be bit-identical (first values equal as floats, sums to rounding of the
// summation order); otherwise agreement to `tol` relative to the tensor's scale. Forward outputs
// and running statistics follow the summation order of the convolutions: measured, they spread by
// at most 2e-6 of that scale across 1, 2, 4 and 8 threads and two BLAS kernel sets.
void expect_matches(const std::string& name, const at::Tensor& t, bool exact, double tol = 1e-5) {
  auto it = golden().find(name);
  // The ASSERT macros return from this helper only. The caller carries on with its next tensor, so
  // one run reports every mismatch.
  ASSERT_NE(it, golden().end()) << name;
  const Record& want = it->second;
  Record got = summarise(t);
  EXPECT_EQ(got.dtype, want.dtype) << name;
  EXPECT_EQ(got.shape, want.shape) << name;
  ASSERT_EQ(got.count, want.count) << name;
  // The root of sumsq times count is the largest absolute sum such values can have, so the
  // tolerance doesn't collapse when positive and negative values cancel. Four values of 0.5 give
  // sumsq 1 and scale 1 + 2 = 3, hence a `sum_tol` of 3e-5 at the default `tol`.
  const double scale = 1.0 + std::sqrt(want.sumsq * static_cast<double>(want.count));
  const double sum_tol = (exact ? 1e-9 : tol) * scale;
  EXPECT_NEAR(got.sum, want.sum, sum_tol) << name;
  // An error e in a value x moves its square by about 2xe, so this bound also grows with the size
  // of the values.
  EXPECT_NEAR(got.sumsq, want.sumsq, sum_tol * (1.0 + std::sqrt(want.sumsq))) << name;
  EXPECT_NEAR(got.weighted, want.weighted, 7 * sum_tol) << name;
  // Must stop here on a mismatch, because the loop indexes both vectors by the length of one.
  ASSERT_EQ(got.first.size(), want.first.size()) << name;
  for (size_t i = 0; i < got.first.size(); ++i) {
    if (exact) {
      EXPECT_EQ(static_cast<float>(got.first[i]), static_cast<float>(want.first[i])) << name << " [" << i << "]";
    } else {
      EXPECT_NEAR(got.first[i], want.first[i], tol * (1.0 + std::abs(want.first[i]))) << name << " [" << i << "]";
    }
  }
}

// Checks both directions. Each entry of the module must have a golden record, and the count at the
// end catches golden records that the module has no entry for.
void expect_map(const std::string& prefix, const torch::nn::Module& module, bool exact) {
  size_t n = 0;
  for (const auto& item : state_dict(module)) {
    expect_matches(prefix + item.key(), item.value(), exact);
    ++n;
  }
  size_t want = 0;
  // `rfind` from position 0 is a starts-with test. The closing dot in the prefix matters:
  // "net.init." can't pick up "net.input".
  for (const auto& item : golden()) want += item.first.rfind(prefix, 0) == 0;
  EXPECT_EQ(n, want) << prefix;
}

// The input comes from the same generator stream as the parameters, so an extra or missing draw
// during construction also shows up in the input. The order of the passes counts too: the training
// pass updates the running statistics, ".after." records them, and the evaluation pass then
// depends on them.
void net_case(const std::string& tag, uint64_t seed, const HyperspectralNetOptions& options,
              std::vector<int64_t> shape) {
  torch::manual_seed(seed);
  HyperspectralNet net(options);
  expect_map(tag + ".init.", *net, /*exact=*/true);
  at::Tensor x = torch::rand(shape);
  expect_matches(tag + ".input", x, /*exact=*/true);
  net->train();
  expect_matches(tag + ".train", net(x), false);
  expect_map(tag + ".after.", *net, false);
  net->eval();
  expect_matches(tag + ".eval", net(x), false);
}

TEST(GoldenParity, SmallNetworkInitialParametersAndForwardInBothModes) {
  net_case("net", 7, HyperspectralNetOptions(12, 5).num_filters(2).num_blocks(3).base_filters(4),
           {2, 12, 20, 37});
}

TEST(GoldenParity, ZeroWidthRecalibrationDrawsLikePyTorch) {
  net_case("thin", 11, HyperspectralNetOptions(12, 3).num_filters(1).num_blocks(2).base_filters(2),
           {2, 12, 16, 16});
}

// Follows the same sequence as `net_case`, which builds only a `HyperspectralNet`: seed,
// construct, draw the input, then train before eval.
TEST(GoldenParity, FingerprintEncoderInitialParametersAndForwardInBothModes) {
  torch::manual_seed(3);
  SpectralSSMEncoder enc(SpectralSSMEncoderOptions().d_model(8).d_state(4));
  expect_map("ssm.init.", *enc, true);
  at::Tensor x = torch::rand({2, 12, 3, 5});
  expect_matches("ssm.input", x, true);
  enc->train();
  expect_matches("ssm.train", enc(x), false);
  expect_map("ssm.after.", *enc, false);
  enc->eval();
  expect_matches("ssm.eval", enc(x), false);
}

TEST(GoldenParity, LossValues) {
  torch::manual_seed(5);
  // Logits have to be drawn before targets, since both consume the one seeded stream. Both are
  // checked first, so a drift in the generator isn't mistaken for a wrong loss.
  at::Tensor logits = torch::randn({2, 4, 3, 5}) * 3;
  at::Tensor targets = torch::randint(0, 4, {2, 3, 5});
  expect_matches("loss.logits", logits, true);
  expect_matches("loss.targets", targets, true);
  // A loss is a single number v, so its record has shape "-" and count 1, and the scale comes down
  // to 1 + |v|.
  expect_matches("loss.ce", build_criterion("ce")->forward(logits, targets), false, 1e-6);
  expect_matches("loss.squared_ce", build_criterion("squared_ce")->forward(logits, targets), false, 1e-6);
  expect_matches("loss.focal2", build_criterion("focal")->forward(logits, targets), false, 1e-6);
  expect_matches("loss.focal05", build_criterion("focal", 0.5)->forward(logits, targets), false, 1e-6);
}

}  // namespace
}  // namespace orvane
