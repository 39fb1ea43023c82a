#include "orvane/models/voxconv.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "orvane/models/voxstack.h"

namespace orvane {
namespace {

// Equal up to rounding: no element further from the reference than a small part of its largest.
bool near(const at::Tensor& got, const at::Tensor& want) {
  return got.sizes() == want.sizes() &&
         (got - want).abs().max().item<double>() <= 1e-5 * want.abs().max().item<double>() + 1e-7;
}

struct Grads {
  at::Tensor out, x, w, b;
};

Grads run(bool ours, const at::Tensor& x0, const at::Tensor& w0, const at::Tensor& b0, const at::Tensor& up) {
  at::Tensor x = x0.clone().requires_grad_(true);
  at::Tensor w = w0.clone().requires_grad_(true);
  at::Tensor b = b0.defined() ? b0.clone().requires_grad_(true) : at::Tensor();
  const std::vector<int64_t> pad{w.size(2) / 2, w.size(3) / 2, w.size(4) / 2};
  at::Tensor out = ours ? conv3d_same(x, w, b) : at::conv3d(x, w, b, {1, 1, 1}, pad);
  (out * up).sum().backward();
  return {out.detach(), x.grad(), w.grad(), b.defined() ? b.grad() : at::Tensor()};
}

// Against the library's own convolution and its gradients: the same output and input gradient,
// the bias and weight gradients up to rounding, for shapes that reach every path of the kernel
// (channel counts off a multiple of four, rows off a multiple of eight, kernels other than 3 wide,
// and 3-wide kernels of other heights, whose input rows reach further past a chunk of rows).
TEST(Conv3dSame, MatchesTheLibrarysConvolutionAndGradients) {
  struct Case {
    int64_t b, i, o, d, h, w;
    std::vector<int64_t> k;
    bool bias;
  };
  for (const Case& c : {Case{1, 1, 8, 12, 5, 9, {7, 3, 3}, true}, Case{2, 3, 5, 9, 4, 13, {7, 3, 3}, true},
                        Case{1, 8, 8, 20, 11, 16, {7, 3, 3}, true}, Case{1, 2, 3, 6, 3, 17, {3, 1, 5}, true},
                        Case{2, 2, 6, 4, 6, 3, {1, 3, 3}, false}, Case{1, 1, 1, 1, 1, 1, {7, 3, 3}, true},
                        Case{2, 3, 4, 5, 10, 7, {3, 5, 3}, true}, Case{1, 2, 5, 3, 9, 10, {5, 1, 3}, false}}) {
    torch::manual_seed(c.b * 100 + c.i * 10 + c.o);
    at::Tensor x = torch::randn({c.b, c.i, c.d, c.h, c.w});
    at::Tensor w = torch::randn({c.o, c.i, c.k[0], c.k[1], c.k[2]}) * 0.2;
    at::Tensor b = c.bias ? torch::randn({c.o}) : at::Tensor();
    at::Tensor up = torch::randn({c.b, c.o, c.d, c.h, c.w});
    Grads want = run(false, x, w, b, up), got = run(true, x, w, b, up);
    SCOPED_TRACE(::testing::Message() << c.b << "x" << c.i << "->" << c.o << " " << c.d << "x" << c.h << "x" << c.w);
    EXPECT_TRUE(torch::equal(got.out, want.out));
    EXPECT_TRUE(torch::equal(got.x, want.x));
    if (c.bias) {
      EXPECT_TRUE(near(got.b, want.b));
    }
    EXPECT_TRUE(near(got.w, want.w)) << (got.w - want.w).abs().max().item<float>();
  }
}

TEST(Conv3dSame, WeightGradientDoesNotDependOnTheThreadCount) {
  torch::manual_seed(3);
  at::Tensor x = torch::randn({1, 4, 10, 7, 12});
  at::Tensor g = torch::randn({1, 5, 10, 7, 12});
  const int threads = at::get_num_threads();
  at::Tensor one = conv3d_weight_grad(x, g, {7, 3, 3});
  at::set_num_threads(3);
  at::Tensor three = conv3d_weight_grad(x, g, {7, 3, 3});
  at::set_num_threads(threads);
  EXPECT_TRUE(torch::equal(one, three));
}

TEST(Conv3dSame, OtherTensorsTakeTheLibrarysPath) {
  at::Tensor w = torch::randn({2, 1, 7, 3, 3});
  EXPECT_TRUE(conv3d_same_applies(torch::randn({1, 1, 8, 4, 4}), w));
  EXPECT_FALSE(conv3d_same_applies(torch::randn({1, 1, 8, 4, 4}, at::kDouble), w));
  EXPECT_FALSE(conv3d_same_applies(torch::randn({1, 1, 8, 4, 4}), torch::randn({2, 1, 6, 3, 3})));
  EXPECT_FALSE(conv3d_same_applies(torch::randn({1, 8, 4, 4}), w));
}

// A stack over a volume large enough for the path above trains as one made of the library's
// modules: the same output, gradients up to rounding.
TEST(Conv3dSame, SpectralStackGradientsMatchTheLibrarysModules) {
  Spectral3DStackOptions options(64);
  options.num_filters(3).num_blocks(2);
  torch::manual_seed(9);
  Spectral3DStack ours(options);
  torch::manual_seed(9);
  Spectral3DStack ref(options);
  at::Tensor x = torch::rand({1, 64, 64, 64});
  ASSERT_TRUE(conv3d_same_pays(x.unsqueeze(1)));
  ASSERT_FALSE(conv3d_same_pays(torch::rand({1, 1, 64, 64, 63})));
  at::Tensor up = torch::randn({1, 192, 64, 64});
  at::Tensor out = ours(x);
  (out * up).sum().backward();
  at::Tensor want = x.unsqueeze(1);
  for (size_t i = 0; i < ref->stack->size(); ++i) {
    torch::nn::Sequential& layers = ref->stack->at<Single3DBlockImpl>(i).block;
    want = layers->ptr(0)->as<torch::nn::Conv3dImpl>()->forward(want);
    want = layers->ptr(1)->as<torch::nn::BatchNorm3dImpl>()->forward(want);
    want = layers->ptr(2)->as<torch::nn::ReLUImpl>()->forward(want);
  }
  want = want.reshape({1, 192, 64, 64});
  (want * up).sum().backward();
  EXPECT_TRUE(torch::equal(out, want));
  auto a = ours->named_parameters(), b = ref->named_parameters();
  for (const auto& item : a) {
    SCOPED_TRACE(item.key());
    EXPECT_TRUE(near(item.value().grad(), b[item.key()].grad()));
  }
}

}  // namespace
}  // namespace orvane
