// The autograd function shared by our stride-1 "same" convolutions (padding of half each odd kernel
// extent, one group), whose passes come from kernels of their own.
#pragma once

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/core/ivalue.h>
#include <ATen/record_function.h>
#include <torch/autograd.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <vector>

namespace orvane {

// Whether the processor runs AVX2 and FMA instructions, which our convolution kernels use.
bool cpu_has_avx2_fma();

// The sum of eight single-precision lanes in a fixed order.
inline float lane_sum(const float* l) { return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7])); }

// Calls body(item, scratch) for every item from 0 to count - 1 on the library's threads, with one
// scratch per thread from make(). Each thread takes the next item when it has finished one, so a
// thread slowed by other work on the machine takes fewer; each item must write only its own part of
// the result.
template <class Make, class Body>
void for_each_item(int64_t count, const Make& make, const Body& body) {
  std::atomic<int64_t> next{0};
  at::parallel_for(0, std::min<int64_t>(count, at::get_num_threads()), 1, [&](int64_t, int64_t) {
    auto scratch = make();
    for (int64_t item; (item = next.fetch_add(1, std::memory_order_relaxed)) < count;) body(item, scratch);
  });
}

// A weight gradient of the given sizes from parts (items x the sizes' product): each weight the
// double-precision sum of its parts in the order of the items, then rounded.
at::Tensor add_parts(const std::vector<double>& parts, int64_t items, c10::IntArrayRef sizes,
                     const at::TensorOptions& options);

// Whether x and weight are what our kernels take: single-precision CPU tensors of rank dims, as many
// input channels in both, none empty, and odd kernel extents (so the output keeps the input's).
bool same_conv_fits(const at::Tensor& x, const at::Tensor& weight, int64_t dims);

// Kernels provides, for input x, weight and output gradient g:
//   static constexpr const char* name               the forward pass's name in profiles
//   static at::Tensor forward(x, weight, bias)      the convolution; bias undefined for none
//   static at::Tensor weight_grad(x, g, weight)     in the weight's memory format
//   static at::Tensor bias_grad(g)
// The input gradient is the same convolution of the output gradient with the kernel mirrored on
// every spatial axis and its channel axes swapped.
template <class Kernels>
class SameConvFunction : public torch::autograd::Function<SameConvFunction<Kernels>> {
 public:
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& x, const at::Tensor& weight,
                            const at::Tensor& bias) {
    ctx->save_for_backward({x, weight});
    const bool has_bias = bias.numel() != 0;
    ctx->saved_data["bias"] = has_bias;
    return Kernels::forward(x, weight, has_bias ? bias : at::Tensor());
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    const at::Tensor& x = saved[0];
    const at::Tensor& weight = saved[1];
    const at::Tensor& g = grads[0];
    if (!g.defined()) return {at::Tensor(), at::Tensor(), at::Tensor()};
    at::Tensor gx, gw, gb;
    if (ctx->needs_input_grad(0)) {
      std::vector<int64_t> spatial(static_cast<size_t>(weight.dim() - 2));
      std::iota(spatial.begin(), spatial.end(), int64_t{2});
      gx = Kernels::forward(g, weight.flip(spatial).transpose(0, 1), at::Tensor());
    }
    if (ctx->needs_input_grad(1)) gw = Kernels::weight_grad(x, g, weight);
    if (ctx->saved_data["bias"].toBool() && ctx->needs_input_grad(2)) gb = Kernels::bias_grad(g);
    return {gx, gw, gb};
  }

  // Autograd takes no undefined input: a convolution without bias passes an empty marker tensor.
  static at::Tensor run(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
    RECORD_FUNCTION(Kernels::name, std::vector<c10::IValue>({x, weight}));
    return SameConvFunction::apply(x, weight, bias.defined() ? bias : at::empty({0}, weight.options()));
  }
};

}  // namespace orvane
