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
// directly over the bands. Where no gradient is recorded (evaluation), it takes 4 x 4 blocks by
// F(4 x 4, 3 x 3) instead: 36 products in place of 144, with rounding errors some twenty times larger
// (on random data, 6 x 10^-6 of the output's largest value against 3 x 10^-7). The bias gradient is
// the sum of the output gradient, the weight gradient conv3d_weight_grad's.
at::Tensor conv3d_same(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias);

// A batch norm in evaluation: its running statistics, its affine weight and bias (undefined: none)
// and its eps.
struct EvalNorm {
  at::Tensor running_mean, running_var, weight, bias;
  double eps = 1e-5;
};

// Without gradients: conv3d_same, then the batch norm in evaluation, then a ReLU, with the values of
// those three library calls. Where our kernel computes the convolution, the norm's affine map and
// the ReLU are taken by each output as it is written, which saves two passes over the output; there,
// with plane_means, the mean of each output plane (B x O x D, over rows and columns) is taken as well,
// summed in double precision in a fixed order (else plane_means is left undefined).
at::Tensor conv3d_same_norm_relu(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                                 const EvalNorm& norm, at::Tensor* plane_means = nullptr);

// The one-band case of the same kernel: a 2-D convolution of x (B x I x H x W) with a 3 x 3 weight
// (O x I x 3 x 3), padding 1, stride 1, by F(4 x 4, 3 x 3), without gradients. It pays for
// single-precision inputs of at least kConv2dEvalMinChannels channels over planes of at least
// kConv2dEvalMinPlane pixels (enough rows of tiles for the threads), on a processor with AVX2 and
// FMA, with no gradient to record: there it is faster than the library's (the encoder's first
// layer, of filters x bands channels, and the 2-D layers at full and half resolution). Its values
// equal the library's up to rounding, about twice the library's own error (on random data over
// 1,600 channels, 1.5 x 10^-5 of the output's largest value against 6 x 10^-6); results do not depend
// on the thread count.
inline constexpr int64_t kConv2dEvalMinChannels = 32;
inline constexpr int64_t kConv2dEvalMinPlane = 64 * 64;
// With input_scale (B x I), the convolution is that of x with each channel of each sample scaled by
// it, each value rounded as x * input_scale[:, :, None, None] rounds it.
bool conv2d_same_eval_pays(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias);
at::Tensor conv2d_same_eval(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                            const at::Tensor& input_scale = {});

// The gradient of the loss with respect to the weight (O x I x KD x KH x KW, odd extents) of such a
// convolution, from its input x (B x I x D x H x W) and the gradient of its output (B x O x D x H x W).
// Products are summed in single precision over parts of the volume, and those sums in double
// precision in a fixed order, so the result does not depend on the thread count. A kernel 3 x 3
// across over more than one input channel takes the same transforms as the forward pass (products
// of transformed values summed over each row of 2 x 2 output blocks of each scene, taken back to
// the kernel at the end); other kernels sum plain products over each band of each scene.
at::Tensor conv3d_weight_grad(const at::Tensor& x, const at::Tensor& grad_out, c10::IntArrayRef kernel);

}  // namespace orvane
