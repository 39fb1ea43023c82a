#include "orvane/models/voxconv.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "orvane/core/sameconv.h"

namespace orvane {
namespace {

// Extents of one weight-gradient problem. For the generic path the input is zero-padded to
// XD x XH x XW (half the kernel on each side, more columns on the right so that every row has
// GW + KW - 1 values) and the output gradient to rows of GW values (a multiple of 8, zeros past W).
struct Dims {
  int64_t B, I, O, D, H, W;
  int64_t KD, KH, KW;
  int64_t XD, XH, XW, GW;
};

int64_t weight_index(const Dims& s, int64_t o, int64_t i, int64_t kd, int64_t kh, int64_t kw) {
  return (((o * s.I + i) * s.KD + kd) * s.KH + kh) * s.KW + kw;
}

const float* input_rows(const Dims& s, const float* xp, int64_t b, int64_t i, int64_t d, int64_t kh) {
  return xp + (((b * s.I + i) * s.XD + d) * s.XH + kh) * s.XW;
}

const float* grad_rows(const Dims& s, const float* gp, int64_t b, int64_t o, int64_t d) {
  return gp + ((b * s.O + o) * s.D + d) * s.H * s.GW;
}

// The sums over band d of scene b, for every weight, into part.
void band_sums_generic(const Dims& s, const float* xp, const float* gp, int64_t b, int64_t d, double* part) {
  for (int64_t o = 0; o < s.O; ++o) {
    const float* g = grad_rows(s, gp, b, o, d);
    for (int64_t i = 0; i < s.I; ++i) {
      for (int64_t kd = 0; kd < s.KD; ++kd) {
        for (int64_t kh = 0; kh < s.KH; ++kh) {
          const float* x = input_rows(s, xp, b, i, d + kd, kh);
          for (int64_t kw = 0; kw < s.KW; ++kw) {
            float acc = 0.0f;
            for (int64_t h = 0; h < s.H; ++h) {
              for (int64_t w = 0; w < s.W; ++w) acc += g[h * s.GW + w] * x[h * s.XW + w + kw];
            }
            part[weight_index(s, o, i, kd, kh, kw)] = acc;
          }
        }
      }
    }
  }
}

// Rows of the output gradient the AVX2 path takes at a time: those rows of every output channel
// and the input rows they meet (about 26 KiB for eight channels of 86 columns) stay in the
// first-level cache while every weight is summed over them.
constexpr int64_t kChunkRows = 8;

// One thread's copies for the AVX2 path (kernel three columns wide), zeros wherever the
// convolution reads past the scene: the output-gradient rows of a chunk for every output channel
// (rows of GW values), the input rows one (input channel, band) gives that chunk (row r holds input
// row h0 + r - KH / 2, column c + 1 holds input column c, XS values a row), and per weight eight
// single-precision sums, one per column lane, kept over the whole band.
struct ChunkScratch {
  int64_t XS;
  std::vector<float> g, x, acc;
  explicit ChunkScratch(const Dims& s)
      : XS(s.GW + 8),
        g(static_cast<size_t>(s.O * kChunkRows * s.GW), 0.0f),
        x(static_cast<size_t>((kChunkRows + s.KH - 1) * (s.GW + 8)), 0.0f),
        acc(static_cast<size_t>(s.O * s.I * s.KD * s.KH * 3 * 8)) {}
};

// NO output channels against one (input channel, kd, kh) over the rows of a chunk: eight columns
// at a time, NO x 3 accumulators in registers, taken from and put back to acc (a weight's eight
// lane sums, the output channels acc_between apart).
template <int NO>
__attribute__((target("avx2,fma"))) void chunk_sums_avx2(const float* x, int64_t xs, const float* g,
                                                         int64_t g_between, int64_t gw, int64_t rows, float* acc,
                                                         int64_t acc_between) {
  __m256 a[NO][3];
  for (int j = 0; j < NO; ++j) {
    for (int k = 0; k < 3; ++k) a[j][k] = _mm256_loadu_ps(acc + j * acc_between + k * 8);
  }
  for (int64_t r = 0; r < rows; ++r) {
    const float* xr = x + r * xs;
    const float* gr = g + r * gw;
    for (int64_t w = 0; w < gw; w += 8) {
      const __m256 x0 = _mm256_loadu_ps(xr + w);
      const __m256 x1 = _mm256_loadu_ps(xr + w + 1);
      const __m256 x2 = _mm256_loadu_ps(xr + w + 2);
      for (int j = 0; j < NO; ++j) {
        const __m256 gv = _mm256_loadu_ps(gr + j * g_between + w);
        a[j][0] = _mm256_fmadd_ps(gv, x0, a[j][0]);
        a[j][1] = _mm256_fmadd_ps(gv, x1, a[j][1]);
        a[j][2] = _mm256_fmadd_ps(gv, x2, a[j][2]);
      }
    }
  }
  for (int j = 0; j < NO; ++j) {
    for (int k = 0; k < 3; ++k) _mm256_storeu_ps(acc + j * acc_between + k * 8, a[j][k]);
  }
}

// The sums over band d of scene b, for every weight, into part, from the unpadded input x and
// output gradient g (contiguous). Chunk by chunk of rows, each lane's sum takes its products in the
// order of rows, then columns, as over the whole band at once.
__attribute__((target("avx2,fma"))) void band_sums_avx2(const Dims& s, const float* x, const float* g, int64_t b,
                                                        int64_t d, ChunkScratch& t, double* part) {
  std::fill(t.acc.begin(), t.acc.end(), 0.0f);
  const int64_t plane = s.H * s.W;
  const int64_t g_between = kChunkRows * s.GW, acc_between = s.I * s.KD * s.KH * 3 * 8;
  const size_t row_bytes = static_cast<size_t>(s.W) * sizeof(float);
  for (int64_t h0 = 0; h0 < s.H; h0 += kChunkRows) {
    const int64_t rows = std::min(kChunkRows, s.H - h0);
    for (int64_t o = 0; o < s.O; ++o) {
      const float* src = g + ((b * s.O + o) * s.D + d) * plane + h0 * s.W;
      for (int64_t r = 0; r < rows; ++r) std::memcpy(&t.g[(o * kChunkRows + r) * s.GW], src + r * s.W, row_bytes);
    }
    for (int64_t i = 0; i < s.I; ++i) {
      for (int64_t kd = 0; kd < s.KD; ++kd) {
        const int64_t band = d + kd - s.KD / 2;
        if (band < 0 || band >= s.D) continue;
        const float* src = x + ((b * s.I + i) * s.D + band) * plane;
        for (int64_t r = 0; r < rows + s.KH - 1; ++r) {
          float* dst = &t.x[r * t.XS];
          const int64_t h = h0 + r - s.KH / 2;
          if (h >= 0 && h < s.H) {
            std::memcpy(dst + 1, src + h * s.W, row_bytes);
          } else {
            std::fill(dst, dst + t.XS, 0.0f);
          }
        }
        for (int64_t kh = 0; kh < s.KH; ++kh) {
          const float* xr = &t.x[kh * t.XS];
          for (int64_t o0 = 0; o0 < s.O; o0 += 4) {
            const float* gr = &t.g[o0 * g_between];
            float* acc = &t.acc[weight_index(s, o0, i, kd, kh, 0) * 8];
            switch (std::min<int64_t>(4, s.O - o0)) {
              case 4: chunk_sums_avx2<4>(xr, t.XS, gr, g_between, s.GW, rows, acc, acc_between); break;
              case 3: chunk_sums_avx2<3>(xr, t.XS, gr, g_between, s.GW, rows, acc, acc_between); break;
              case 2: chunk_sums_avx2<2>(xr, t.XS, gr, g_between, s.GW, rows, acc, acc_between); break;
              default: chunk_sums_avx2<1>(xr, t.XS, gr, g_between, s.GW, rows, acc, acc_between); break;
            }
          }
        }
      }
    }
  }
  const int64_t n = s.O * s.I * s.KD * s.KH * 3;
  for (int64_t k = 0; k < n; ++k) {
    const float* l = &t.acc[k * 8];
    part[k] = ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
  }
}

// The forward pass of a same convolution with a 3 x 3 spatial kernel. The input is padded to
// XD x XH x XW (half the kernel on each side, more columns on the right so that rows hold a
// multiple of eight outputs) and laid out scene, band, row, channel, column; the weights are packed
// in blocks of kBlockOut output channels (zeros past O) in the order the kernel reads them.
struct FwdDims {
  int64_t B, I, O, D, H, W, KD;
  int64_t XD, XH, XW;
};

// A tile is kTileRows output rows by eight columns by kBlockOut output channels, its sums held in
// registers: the rows of a tile share all but two of the input rows they read. (Three rows by four
// channels measured fastest here, ahead of 2 x 4, 3 x 2, 4 x 2 and 2 x 8.)
constexpr int kTileRows = 3;
constexpr int kBlockOut = 4;

// Sums into acc the products of one tile: x points at the tile's first input row (band offset 0,
// channel 0), wp at its block's packed weights. The order of the sums is fixed (band offset,
// input channel, column offset, row offset), whatever the thread count.
template <int R>
__attribute__((target("avx2,fma"))) inline void forward_tile(const FwdDims& s, const float* x, const float* wp,
                                                             __m256 (&acc)[R][kBlockOut]) {
  const int64_t row = s.I * s.XW, band = s.XH * row;
  for (int64_t kd = 0; kd < s.KD; ++kd) {
    const float* xi = x + kd * band;
    for (int64_t i = 0; i < s.I; ++i, xi += s.XW, wp += 9 * kBlockOut) {
#pragma GCC unroll 3
      for (int kw = 0; kw < 3; ++kw) {
        __m256 xr[R + 2];
#pragma GCC unroll 8
        for (int r = 0; r < R + 2; ++r) xr[r] = _mm256_loadu_ps(xi + r * row + kw);
#pragma GCC unroll 3
        for (int kh = 0; kh < 3; ++kh) {
#pragma GCC unroll 8
          for (int j = 0; j < kBlockOut; ++j) {
            const __m256 wv = _mm256_broadcast_ss(wp + (kw * 3 + kh) * kBlockOut + j);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) acc[r][j] = _mm256_fmadd_ps(wv, xr[r + kh], acc[r][j]);
          }
        }
      }
    }
  }
}

// The outputs of rows h0 .. h0 + R - 1 of band d of scene b, every column and output channel.
template <int R>
__attribute__((target("avx2,fma"))) void forward_rows_avx2(const FwdDims& s, const float* xp, const float* wp,
                                                           const float* bias, float* out, int64_t b, int64_t d,
                                                           int64_t h0) {
  alignas(32) int32_t lanes[8];
  for (int k = 0; k < 8; ++k) lanes[k] = k < s.W % 8 ? -1 : 0;
  const __m256i tail_mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
  const int64_t row = s.I * s.XW;
  const float* x = xp + ((b * s.XD + d) * s.XH + h0) * row;
  for (int64_t w = 0; w < s.W; w += 8) {
    const bool tail = w + 8 > s.W;
    for (int64_t o0 = 0; o0 < s.O; o0 += kBlockOut) {
      __m256 acc[R][kBlockOut];
      for (int j = 0; j < kBlockOut; ++j) {
        const __m256 bj = bias != nullptr && o0 + j < s.O ? _mm256_set1_ps(bias[o0 + j]) : _mm256_setzero_ps();
        for (int r = 0; r < R; ++r) acc[r][j] = bj;
      }
      forward_tile<R>(s, x + w, wp + o0 * s.KD * s.I * 9, acc);
      for (int j = 0; j < kBlockOut && o0 + j < s.O; ++j) {
        float* ob = out + (((b * s.O + o0 + j) * s.D + d) * s.H + h0) * s.W + w;
        for (int r = 0; r < R; ++r) {
          if (tail) {
            _mm256_maskstore_ps(ob + r * s.W, tail_mask, acc[r][j]);
          } else {
            _mm256_storeu_ps(ob + r * s.W, acc[r][j]);
          }
        }
      }
    }
  }
}

template <int R>
void forward_rows_upto(const FwdDims& s, const float* xp, const float* wp, const float* bias, float* out, int64_t b,
                       int64_t d, int64_t h0, int64_t rows) {
  if constexpr (R > 1) {
    if (rows < R) return forward_rows_upto<R - 1>(s, xp, wp, bias, out, b, d, h0, rows);
  }
  forward_rows_avx2<R>(s, xp, wp, bias, out, b, d, h0);
}

// x (B x I x D x H x W, contiguous) padded and laid out as forward_tile reads it, in one pass.
at::Tensor pack_input(const at::Tensor& x, const FwdDims& s) {
  at::Tensor xp = at::empty({s.B, s.XD, s.XH, s.I, s.XW}, x.options());
  const float* src = x.data_ptr<float>();
  float* dst = xp.data_ptr<float>();
  const int64_t pad = s.KD / 2;
  at::parallel_for(0, s.B * s.XD, 1, [&](int64_t begin, int64_t end) {
    for (int64_t item = begin; item < end; ++item) {
      const int64_t b = item / s.XD, d = item % s.XD - pad;
      float* plane = dst + item * s.XH * s.I * s.XW;
      if (d < 0 || d >= s.D) {
        std::fill_n(plane, s.XH * s.I * s.XW, 0.0f);
        continue;
      }
      std::fill_n(plane, s.I * s.XW, 0.0f);
      std::fill_n(plane + (s.XH - 1) * s.I * s.XW, s.I * s.XW, 0.0f);
      for (int64_t h = 0; h < s.H; ++h) {
        for (int64_t i = 0; i < s.I; ++i) {
          float* row = plane + ((h + 1) * s.I + i) * s.XW;
          row[0] = 0.0f;
          std::copy_n(src + (((b * s.I + i) * s.D + d) * s.H + h) * s.W, s.W, row + 1);
          std::fill(row + 1 + s.W, row + s.XW, 0.0f);
        }
      }
    }
  });
  return xp;
}

// The same convolution of x (B x I x D x H x W) with weight (O x I x KD x 3 x 3) and bias (O, or
// undefined) by the kernel above; the caller checks cpu_has_avx2_fma().
at::Tensor forward_same_avx2(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  FwdDims s{};
  s.B = x.size(0), s.I = x.size(1), s.O = weight.size(0);
  s.D = x.size(2), s.H = x.size(3), s.W = x.size(4);
  s.KD = weight.size(2);
  const int64_t GW = (s.W + 7) / 8 * 8;
  s.XD = s.D + s.KD - 1, s.XH = s.H + 2, s.XW = GW + 2;
  at::Tensor xp = pack_input(x.contiguous(), s);
  // blocks x KD x I x (column offset, row offset) x kBlockOut
  const int64_t blocks = (s.O + kBlockOut - 1) / kBlockOut;
  at::Tensor wp = at::constant_pad_nd(weight, {0, 0, 0, 0, 0, 0, 0, 0, 0, blocks * kBlockOut - s.O})
                      .reshape({blocks, kBlockOut, s.I, s.KD, 3, 3})
                      .permute({0, 3, 2, 5, 4, 1})
                      .contiguous();
  at::Tensor bt = bias.defined() ? bias.contiguous() : at::Tensor();
  at::Tensor out = at::empty({s.B, s.O, s.D, s.H, s.W}, x.options());
  const float* xd = xp.data_ptr<float>();
  const float* wd = wp.data_ptr<float>();
  const float* bd = bt.defined() ? bt.data_ptr<float>() : nullptr;
  float* od = out.data_ptr<float>();
  const int64_t row_blocks = (s.H + kTileRows - 1) / kTileRows;
  at::parallel_for(0, s.B * s.D * row_blocks, 1, [&](int64_t begin, int64_t end) {
    for (int64_t item = begin; item < end; ++item) {
      const int64_t h0 = (item % row_blocks) * kTileRows;
      const int64_t d = (item / row_blocks) % s.D, b = item / (row_blocks * s.D);
      forward_rows_upto<kTileRows>(s, xd, wd, bd, od, b, d, h0, std::min<int64_t>(kTileRows, s.H - h0));
    }
  });
  return out;
}

std::vector<int64_t> half_kernel(c10::IntArrayRef kernel) {
  return {kernel[0] / 2, kernel[1] / 2, kernel[2] / 2};
}

// Ours where the kernel is 3 x 3 across and the processor has AVX2, else the library's.
at::Tensor same_conv(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  if (weight.size(3) == 3 && weight.size(4) == 3 && cpu_has_avx2_fma()) return forward_same_avx2(x, weight, bias);
  return at::convolution(x, weight, bias, {1, 1, 1}, half_kernel(weight.sizes().slice(2)), {1, 1, 1}, false,
                         {0, 0, 0}, 1);
}

struct Conv3dKernels {
  static at::Tensor forward(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
    return same_conv(x, weight, bias);
  }
  static at::Tensor weight_grad(const at::Tensor& x, const at::Tensor& g, const at::Tensor& weight) {
    return conv3d_weight_grad(x, g, weight.sizes().slice(2)).contiguous(weight.suggest_memory_format());
  }
  // The library's bias gradient comes from its slow weight-gradient pass: summed here instead.
  static at::Tensor bias_grad(const at::Tensor& g) { return g.sum({0, 2, 3, 4}); }
};

}  // namespace

bool conv3d_same_applies(const at::Tensor& x, const at::Tensor& weight) {
  if (x.dim() != 5 || weight.dim() != 5) return false;
  if (!x.device().is_cpu() || !weight.device().is_cpu()) return false;
  if (x.scalar_type() != at::kFloat || weight.scalar_type() != at::kFloat) return false;
  if (x.size(1) != weight.size(1) || x.numel() == 0 || weight.numel() == 0) return false;
  for (int64_t k = 2; k < 5; ++k) {
    if (weight.size(k) % 2 == 0) return false;
  }
  return true;
}

bool conv3d_same_pays(const at::Tensor& x) {
  return x.dim() == 5 && x.size(0) * x.size(2) * x.size(3) * x.size(4) >= kConv3dSameMinVoxels;
}

at::Tensor conv3d_same(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  if (!conv3d_same_applies(x, weight)) {
    return at::conv3d(x, weight, bias, {1, 1, 1}, half_kernel(weight.sizes().slice(2)));
  }
  return SameConvFunction<Conv3dKernels>::run(x, weight, bias);
}

at::Tensor conv3d_weight_grad(const at::Tensor& x, const at::Tensor& grad_out, c10::IntArrayRef kernel) {
  TORCH_CHECK(x.dim() == 5 && grad_out.dim() == 5 && kernel.size() == 3, "conv3d_weight_grad: bad ranks");
  TORCH_CHECK(x.size(0) == grad_out.size(0) && x.sizes().slice(2) == grad_out.sizes().slice(2),
              "conv3d_weight_grad: the input and the output gradient differ in extents");
  Dims s{};
  s.B = x.size(0), s.I = x.size(1), s.O = grad_out.size(1);
  s.D = x.size(2), s.H = x.size(3), s.W = x.size(4);
  s.KD = kernel[0], s.KH = kernel[1], s.KW = kernel[2];
  TORCH_CHECK(s.KD % 2 == 1 && s.KH % 2 == 1 && s.KW % 2 == 1, "conv3d_weight_grad: even kernel extent");
  s.GW = (s.W + 7) / 8 * 8;
  s.XD = s.D + s.KD - 1, s.XH = s.H + s.KH - 1, s.XW = s.GW + s.KW - 1;
  const bool fast = s.KW == 3 && cpu_has_avx2_fma();
  // The AVX2 path reads the tensors as they are; the generic one pads them.
  at::Tensor xp = x.to(at::kFloat).contiguous(), gp = grad_out.to(at::kFloat).contiguous();
  if (!fast) {
    xp = at::constant_pad_nd(xp, {s.KW / 2, s.XW - s.W - s.KW / 2, s.KH / 2, s.KH / 2, s.KD / 2, s.KD / 2}).contiguous();
    gp = at::constant_pad_nd(gp, {0, s.GW - s.W}).contiguous();
  }
  const int64_t items = s.B * s.D;
  const int64_t n = s.O * s.I * s.KD * s.KH * s.KW;
  std::vector<double> parts(static_cast<size_t>(items * n));
  const float* xd = xp.data_ptr<float>();
  const float* gd = gp.data_ptr<float>();
  at::parallel_for(0, items, 1, [&](int64_t begin, int64_t end) {
    std::optional<ChunkScratch> scratch;
    if (fast) scratch.emplace(s);
    for (int64_t item = begin; item < end; ++item) {
      double* part = parts.data() + item * n;
      if (fast) {
        band_sums_avx2(s, xd, gd, item / s.D, item % s.D, *scratch, part);
      } else {
        band_sums_generic(s, xd, gd, item / s.D, item % s.D, part);
      }
    }
  });
  at::Tensor out = at::empty({s.O, s.I, s.KD, s.KH, s.KW}, x.options().dtype(at::kFloat));
  float* o = out.data_ptr<float>();
  at::parallel_for(0, n, 64, [&](int64_t begin, int64_t end) {
    for (int64_t k = begin; k < end; ++k) {
      double sum = 0.0;
      for (int64_t item = 0; item < items; ++item) sum += parts[item * n + k];
      o[k] = static_cast<float>(sum);
    }
  });
  return out.to(grad_out.scalar_type());
}

}  // namespace orvane
