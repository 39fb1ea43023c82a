// The 3-D convolution of the spectral blocks on the CPU by kernels of our own: the library's passes
// for few filters over many bands reach a small part of the processor's rate (its weight gradient
// several times slower than its forward pass, its one-channel forward slower than the eight-channel
// one). Every value is summed in a fixed order, so results do not depend on the thread count; they
// equal the library's up to rounding.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/ArrayRef.h>

namespace orvane {

// Whether conv3d_same takes the path below for these tensors: single-precision CPU tensors, a
// five-dimensional input and odd kernel extents (the output keeps the input's extents).
bool conv3d_same_applies(const at::Tensor& x, const at::Tensor& weight);

// Whether the scene volume (scenes x bands x rows x columns) is large enough for conv3d_same to
// pay: on small volumes the library's own pass is cheap, and keeping it there leaves small
// trainings bit for bit those of the library's other front ends on the same machine.
inline constexpr int64_t kConv3dSameMinVoxels = int64_t{1} << 18;
bool conv3d_same_pays(const at::Tensor& x);

// Stride 1, padding of half each kernel extent (rounded down), no dilation, one group: the output
// of the library's conv3d with those settings. Where the kernel is 3 x 3 across and the processor
// has AVX2 and FMA, the output and the input gradient (the same convolution of the output gradient
// with the kernel mirrored and its channel axes swapped) come from our kernel, else from the
// library. Our kernel computes each 2 x 2 block of outputs of a band by Winograd's minimal
// filtering F(2 x 2, 3 x 3), 16 products per input channel and band offset in place of 36, summed
// directly over the bands. The bias gradient is the sum of the output gradient, the weight gradient
// conv3d_weight_grad's.
at::Tensor conv3d_same(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias);

// A batch norm in evaluation: its running statistics, its affine weight and bias (undefined: none)
// and its eps.
struct EvalNorm {
  at::Tensor running_mean, running_var, weight, bias;
  double eps = 1e-5;
};

// Without gradients: conv3d_same, then the batch norm in evaluation, then a ReLU, with the values of
// those three library calls. Where our kernel computes the convolution, the norm's affine map and
// the ReLU are taken by each output as it is written, which saves two passes over the output.
at::Tensor conv3d_same_norm_relu(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                                 const EvalNorm& norm);

// The gradient of the loss with respect to the weight (O x I x KD x KH x KW, odd extents) of such a
// convolution, from its input x (B x I x D x H x W) and the gradient of its output (B x O x D x H x W).
// Products are summed in single precision over parts of the volume, and those sums in double
// precision in a fixed order, so the result does not depend on the thread count. A kernel 3 x 3
// across over more than one input channel takes the same transforms as the forward pass (products
// of transformed values summed over each row of 2 x 2 output blocks of each scene, taken back to
// the kernel at the end); other kernels sum plain products over each band of each scene.
at::Tensor conv3d_weight_grad(const at::Tensor& x, const at::Tensor& grad_out, c10::IntArrayRef kernel);

}  // namespace orvane
