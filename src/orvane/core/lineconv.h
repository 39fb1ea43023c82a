// The 1-D convolution of the spectral encoder's branches on the CPU by kernels of our own: the
// library's pass for a few filters over a couple of hundred bands per pixel reaches a small part of
// the processor's rate, its backward pass a smaller one still. Every value is summed in a fixed
// order, so results do not depend on the thread count; they equal the library's up to rounding.
#pragma once

#include <ATen/core/Tensor.h>

namespace orvane {

// Whether conv1d_same takes the path below for these tensors: single-precision CPU tensors, a
// three-dimensional input (batch x channels x length) with the weight's input channels, an odd
// kernel width, and a processor with AVX2 and FMA.
bool conv1d_same_applies(const at::Tensor& x, const at::Tensor& weight);

// Stride 1, padding of half the kernel width (rounded down), no dilation, one group: the output of
// the library's conv1d with those settings (bias may be undefined). Where conv1d_same_applies, the
// output and the input gradient (the same convolution of the output gradient with the kernel
// mirrored and its channel axes swapped) come from one kernel, the weight gradient from another
// (products summed in single precision over fixed groups of samples, those sums in double
// precision in a fixed order), the bias gradient from a sum of the output gradient. Elsewhere it is
// the library's conv1d.
at::Tensor conv1d_same(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias);

}  // namespace orvane
