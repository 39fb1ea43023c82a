#include "orvane/models/voxconv.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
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
    part[k] = lane_sum(l);
  }
}

// The forward pass of a same convolution with a 3 x 3 spatial kernel by Winograd's minimal
// filtering F(2 x 2, 3 x 3) across and direct sums over the bands: each 2 x 2 block of outputs
// ("tile") of a band takes 16 products per (input channel, band offset) in place of 36. A tile's
// 4 x 4 input patch and each 3 x 3 kernel are taken to 16 transformed values, the products of the
// transformed values summed over input channels and band offsets, and the 16 sums taken back to the
// tile's four outputs.
//
// Without gradients to record, the forward pass takes F(4 x 4, 3 x 3) instead: each 4 x 4 tile from
// a 6 x 6 patch, 36 products in place of 144, with larger transform coefficients (so larger rounding
// errors, see conv3d_same).
struct WinoDims {
  int64_t B, I, O, D, H, W, KD;
  int64_t M;            // tile extent: 2 or 4
  int64_t TY, TX, TXP;  // tile rows, tile columns, tile columns rounded up to a multiple of eight
};

WinoDims wino_dims(const at::Tensor& x, int64_t out_channels, int64_t kd, int64_t m = 2) {
  WinoDims s{};
  s.B = x.size(0), s.I = x.size(1), s.O = out_channels;
  s.D = x.size(2), s.H = x.size(3), s.W = x.size(4);
  s.KD = kd, s.M = m;
  s.TY = (s.H + m - 1) / m, s.TX = (s.W + m - 1) / m, s.TXP = (s.TX + 7) / 8 * 8;
  return s;
}

// Transformed values per tile: (M + 2)^2.
constexpr int wino_values(int m) { return (m + 2) * (m + 2); }

// A pass sums kWinoOut output channels over up to kWinoGroups groups of eight neighbouring tiles of
// one tile row at a time, the sums held in registers.
constexpr int kWinoOut = 4;
constexpr int kWinoGroups = 3;
constexpr int64_t kWinoTiles = 8 * kWinoGroups;

// G of the kernel transform G g G^T (and of its transpose in the weight gradient), for F(2 x 2, 3 x 3)
// and F(4 x 4, 3 x 3).
constexpr double kWinoG[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
constexpr double kWino4G[6][3] = {{1.0 / 4, 0, 0},
                                  {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                  {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                  {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                  {1.0 / 24, -1.0 / 12, 1.0 / 6},
                                  {0, 0, 1}};

// The kernels transformed for tiles of M x M (G g G^T, in double precision, then rounded), in blocks
// of kWinoOut output channels (zeros past O): blocks x (M + 2)^2 x KD x I x kWinoOut.
template <int M>
at::Tensor wino_weights(const at::Tensor& weight, int64_t blocks) {
  constexpr int N = M + 2;
  const double(*G)[3] = M == 2 ? kWinoG : kWino4G;
  const int64_t O = weight.size(0), I = weight.size(1), KD = weight.size(2);
  at::Tensor w = weight.to(at::kDouble).contiguous();
  const double* g = w.data_ptr<double>();
  at::Tensor u = at::zeros({blocks, N * N, KD, I, kWinoOut}, weight.options().dtype(at::kFloat));
  float* ud = u.data_ptr<float>();
  at::parallel_for(0, O, 1, [&](int64_t o_begin, int64_t o_end) {
    for (int64_t o = o_begin; o < o_end; ++o) {
      for (int64_t i = 0; i < I; ++i) {
        for (int64_t kd = 0; kd < KD; ++kd) {
          const double* k = g + ((o * I + i) * KD + kd) * 9;
          double t[N][3];
          for (int a = 0; a < N; ++a) {
            for (int c = 0; c < 3; ++c) t[a][c] = G[a][0] * k[c] + G[a][1] * k[3 + c] + G[a][2] * k[6 + c];
          }
          for (int a = 0; a < N; ++a) {
            for (int c = 0; c < N; ++c) {
              const double v = t[a][0] * G[c][0] + t[a][1] * G[c][1] + t[a][2] * G[c][2];
              ud[((((o / kWinoOut) * N * N + a * N + c) * KD + kd) * I + i) * kWinoOut + o % kWinoOut] =
                  static_cast<float>(v);
            }
          }
        }
      }
    }
  });
  return u;
}

// A thread's input rows of one tile row split by column modulo M, and one input row padded.
struct WinoRows {
  std::vector<float> rows, padded;
  explicit WinoRows(const WinoDims& s)
      : rows(static_cast<size_t>((s.M + 2) * s.M * (s.TXP + 8))),
        padded(static_cast<size_t>(s.M * (s.TXP + 8) + 32), 0.0f) {}
};

// One thread's buffers: the transformed input patches of the KD bands a band's outputs read, one
// slot per band ((M + 2)^2 x I x TXP values: transformed value, input channel, tile column), the
// sums of one pass for every block of output channels, its rows, and stage, where the outputs of a
// band's tile row are gathered (output channel, row, column; rows of SW = M x TXP values) before they
// are written out.
struct WinoScratch {
  int64_t XI, SW;
  std::vector<float> ring, sums, stage;
  WinoRows rows;
  explicit WinoScratch(const WinoDims& s)
      : XI(wino_values(static_cast<int>(s.M))),
        SW(s.M * s.TXP),
        ring(static_cast<size_t>(s.KD * XI * s.I * s.TXP)),
        sums(static_cast<size_t>(XI * kWinoOut * kWinoTiles * ((s.O + kWinoOut - 1) / kWinoOut))),
        stage(static_cast<size_t>(s.O * s.M * SW)),
        rows(s) {}
  float* slot(const WinoDims& s, int64_t band) { return ring.data() + ((band + s.KD) % s.KD) * XI * s.I * s.TXP; }
};

// Asks for the bytes from p on, in the scene's tensors: rows one band on, each in a plane of its own,
// which the hardware's prefetchers miss.
__attribute__((always_inline)) inline void prefetch_row(const float* p, int64_t values) {
  const char* c = reinterpret_cast<const char*>(p);
  for (int64_t off = 0; off < values * int64_t{sizeof(float)}; off += 64) _mm_prefetch(c + off, _MM_HINT_T0);
}

// first[k] = row[2k] and second[k] = row[2k + 1] for k = 0 .. count - 1, eight of each at a time
// (row holds 2 count + 16 values, count rounded up to a multiple of eight).
__attribute__((target("avx2,fma"))) inline void split_columns(const float* row, int64_t count, float* first,
                                                              float* second) {
  for (int64_t k = 0; k < count; k += 8) {
    const __m256 lo = _mm256_loadu_ps(row + 2 * k), hi = _mm256_loadu_ps(row + 2 * k + 8);
    const __m256 f = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 sc = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    _mm256_storeu_ps(first + k, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(f), 0xd8)));
    _mm256_storeu_ps(second + k, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(sc), 0xd8)));
  }
}

// The stride of the split patch rows of wino_input: TXP + 8 values, for k = 0 .. TXP + 7 (an input
// row, padded with a zero column on the left and zeros past the right, is split into them eight
// values of each at a time).
inline int64_t wino_row_stride(const WinoDims& s) { return s.TXP + 8; }

// phase[p][k] = row[4k + p] for p = 0 .. 3 and k = 0 .. count - 1, eight of each at a time (row holds
// 4 count values, count a multiple of eight).
__attribute__((target("avx2,fma"))) inline void split_columns4(const float* row, int64_t count, float* phase0,
                                                               float* phase1, float* phase2, float* phase3) {
  for (int64_t k = 0; k < count; k += 8) {
    const float* r = row + 4 * k;
    const __m256 r0 = _mm256_loadu_ps(r), r1 = _mm256_loadu_ps(r + 8);
    const __m256 r2 = _mm256_loadu_ps(r + 16), r3 = _mm256_loadu_ps(r + 24);
    // Each 128-bit half of a, b, c, d: the four phases of one position (0 | 4, 1 | 5, 2 | 6, 3 | 7).
    const __m256 a = _mm256_permute2f128_ps(r0, r2, 0x20), b = _mm256_permute2f128_ps(r0, r2, 0x31);
    const __m256 c = _mm256_permute2f128_ps(r1, r3, 0x20), d = _mm256_permute2f128_ps(r1, r3, 0x31);
    const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
    const __m256 t2 = _mm256_unpacklo_ps(c, d), t3 = _mm256_unpackhi_ps(c, d);
    _mm256_storeu_ps(phase0 + k, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)));
    _mm256_storeu_ps(phase1 + k, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)));
    _mm256_storeu_ps(phase2 + k, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)));
    _mm256_storeu_ps(phase3 + k, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)));
  }
}

// B^T d of F(4, 3): the six transformed values of six neighbouring inputs.
__attribute__((target("avx2,fma"), always_inline)) inline void wino4_in(const __m256* d, __m256* t) {
  const __m256 two = _mm256_set1_ps(2.0f), four = _mm256_set1_ps(4.0f), five = _mm256_set1_ps(5.0f);
  const __m256 s12 = _mm256_add_ps(d[1], d[2]), s34 = _mm256_add_ps(d[3], d[4]);
  const __m256 d12 = _mm256_sub_ps(d[1], d[2]), d43 = _mm256_sub_ps(d[4], d[3]);
  const __m256 d42 = _mm256_sub_ps(d[4], d[2]), d31 = _mm256_sub_ps(d[3], d[1]);
  t[0] = _mm256_fmadd_ps(four, d[0], _mm256_fnmadd_ps(five, d[2], d[4]));
  t[1] = _mm256_fnmadd_ps(four, s12, s34);
  t[2] = _mm256_fmadd_ps(four, d12, d43);
  t[3] = _mm256_fmadd_ps(two, d31, d42);
  t[4] = _mm256_fnmadd_ps(two, d31, d42);
  t[5] = _mm256_fmadd_ps(four, d[1], _mm256_fnmadd_ps(five, d[3], d[5]));
}

// B^T d B of F(2 x 2, 3 x 3) for tile columns k .. k + 7 from the split rows (see wino_input), into
// vi (transformed value xi at vi[xi * between]).
__attribute__((target("avx2,fma"), always_inline)) inline void wino2_in(const float* rows, int64_t rs, int64_t k,
                                                                        float* vi, int64_t between) {
  __m256 p[4][4];
  for (int r = 0; r < 4; ++r) {
    const float* odd = rows + (r * 2) * rs + k;
    const float* even = odd + rs;
    const __m256 d0 = _mm256_loadu_ps(odd), d1 = _mm256_loadu_ps(even);
    const __m256 d2 = _mm256_loadu_ps(odd + 1), d3 = _mm256_loadu_ps(even + 1);
    p[r][0] = _mm256_sub_ps(d0, d2);
    p[r][1] = _mm256_add_ps(d1, d2);
    p[r][2] = _mm256_sub_ps(d2, d1);
    p[r][3] = _mm256_sub_ps(d1, d3);
  }
  for (int c = 0; c < 4; ++c) {
    _mm256_storeu_ps(vi + (0 * 4 + c) * between + k, _mm256_sub_ps(p[0][c], p[2][c]));
    _mm256_storeu_ps(vi + (1 * 4 + c) * between + k, _mm256_add_ps(p[1][c], p[2][c]));
    _mm256_storeu_ps(vi + (2 * 4 + c) * between + k, _mm256_sub_ps(p[2][c], p[1][c]));
    _mm256_storeu_ps(vi + (3 * 4 + c) * between + k, _mm256_sub_ps(p[1][c], p[3][c]));
  }
}

// B^T d B of F(4 x 4, 3 x 3), as wino2_in.
__attribute__((target("avx2,fma"), always_inline)) inline void wino4_patch(const float* rows, int64_t rs, int64_t k,
                                                                           float* vi, int64_t between) {
  __m256 p[6][6];
  for (int r = 0; r < 6; ++r) {
    const float* q = rows + r * 4 * rs + k;
    const __m256 d[6] = {_mm256_loadu_ps(q),          _mm256_loadu_ps(q + rs), _mm256_loadu_ps(q + 2 * rs),
                         _mm256_loadu_ps(q + 3 * rs), _mm256_loadu_ps(q + 1),  _mm256_loadu_ps(q + rs + 1)};
    wino4_in(d, p[r]);
  }
  for (int c = 0; c < 6; ++c) {
    const __m256 d[6] = {p[0][c], p[1][c], p[2][c], p[3][c], p[4][c], p[5][c]};
    __m256 o[6];
    wino4_in(d, o);
    for (int a = 0; a < 6; ++a) _mm256_storeu_ps(vi + (a * 6 + c) * between + k, o[a]);
  }
}

// The transformed patches (B^T d B) of tiles of M x M, tile row ty of band e of scene b, into v:
// transformed value xi, input channel i, tile column k at v[xi * between + i * TXP + k]; zeros for
// bands past the scene. Each patch row is split by column modulo M: with rs the row stride,
// rows[(M r + p) * rs + k] holds column M k + p - 1 of patch row r (zeros past the scene). Each row
// read asks for the same row of the next plane in memory (the next band, or the next channel of a
// one-band input) where that plane ends before end. With scale, input channel i is read multiplied by
// scale[i]. Tiles of 4 x 4 may be limited to tile columns k0 .. k1 - 1 (multiples of eight; the
// patches of the others are left as they are).
template <int M>
__attribute__((target("avx2,fma"))) void wino_input(const WinoDims& s, const float* x, int64_t b, int64_t ty,
                                                    int64_t e, float* v, int64_t between, WinoRows& t,
                                                    const float* end, const float* scale = nullptr,
                                                    int64_t k0 = 0, int64_t k1 = -1) {
  constexpr int N = M + 2;
  const int64_t n = s.TXP, rs = wino_row_stride(s);
  if (e < 0 || e >= s.D) {
    for (int xi = 0; xi < N * N; ++xi) std::fill_n(v + xi * between, s.I * n, 0.0f);
    return;
  }
  if (M == 2 || k1 < 0) k0 = 0, k1 = n;
  // Tile columns k0 .. k1 - 1 read the split rows' columns k0 .. k1 + 7, which hold the padded row's
  // columns 4 k0 .. 4 k1 + 31: the scene's columns c0 .. c1 - 1 (the padded row is zero past them).
  const int64_t c0 = std::max<int64_t>(0, M * k0 - 1), c1 = std::min(s.W, M * (k1 + 8) - 1);
  float* rows = t.rows.data();
  float* padded = t.padded.data();
  for (int64_t i = 0; i < s.I; ++i) {
    for (int64_t r = 0; r < N; ++r) {
      float* phase = rows + r * M * rs;
      const int64_t h = M * ty - 1 + r;
      if (h < 0 || h >= s.H) {
        std::fill_n(phase, M * rs, 0.0f);
        continue;
      }
      const float* src = x + (((b * s.I + i) * s.D + e) * s.H + h) * s.W;
      if (scale == nullptr) {
        std::memcpy(padded + 1 + c0, src + c0, static_cast<size_t>(c1 - c0) * sizeof(float));
      } else {
        const __m256 c = _mm256_set1_ps(scale[i]);
        int64_t k = c0;
        for (; k + 8 <= c1; k += 8) _mm256_storeu_ps(padded + 1 + k, _mm256_mul_ps(_mm256_loadu_ps(src + k), c));
        for (; k < c1; ++k) padded[1 + k] = src[k] * scale[i];
      }
      if (end - src >= 2 * s.H * s.W) prefetch_row(src + s.H * s.W + c0, c1 - c0);
      if constexpr (M == 2) {
        split_columns(padded, n + 1, phase, phase + rs);
      } else {
        split_columns4(padded + M * k0, k1 + 8 - k0, phase + k0, phase + rs + k0, phase + 2 * rs + k0,
                       phase + 3 * rs + k0);
      }
    }
    float* vi = v + i * n;
    for (int64_t k = k0; k < k1; k += 8) {
      if constexpr (M == 2) {
        wino2_in(rows, rs, k, vi, between);
      } else {
        wino4_patch(rows, rs, k, vi, between);
      }
    }
  }
}

// Where the sums of a pass go, for output blocks 0 .. blocks - 1: block ob's transformed kernels from
// u + ob * u_block (u_between apart per transformed value), its sums to sums + ob * sums_block.
struct BlockSums {
  const float* u;
  int64_t u_block, u_between, blocks;
  float* sums;
  int64_t sums_block;
};

// The sums of one pass: for each of the XI transformed values, NG groups of eight tiles from tile
// column k0 by the kWinoOut output channels of each block, over band offsets (kds slots of
// transformed patches) then the slots' channels (tile columns n apart), into a block's sums
// (transformed value, output channel, tile); with ADD, onto the sums already there, as if summed on
// in registers. A block's transformed kernels hold kWinoOut values per (band offset, channel).
template <int XI, int NG, bool ADD = false>
__attribute__((target("avx2,fma"))) void wino_sums(const float* const* slots, int64_t kds, int64_t channels,
                                                   int64_t n, const BlockSums& bs, int64_t k0) {
  const int64_t between = channels * n;
  // The blocks of one transformed value in turn, so that its patches stay in the first-level cache.
  for (int xi = 0; xi < XI; ++xi) {
    for (int64_t ob = 0; ob < bs.blocks; ++ob) {
      float* sums = bs.sums + ob * bs.sums_block + xi * kWinoOut * kWinoTiles;
      __m256 acc[NG][kWinoOut];
      for (int g = 0; g < NG; ++g) {
        for (int j = 0; j < kWinoOut; ++j) {
          acc[g][j] = ADD ? _mm256_loadu_ps(sums + j * kWinoTiles + 8 * g) : _mm256_setzero_ps();
        }
      }
      const float* uk = bs.u + ob * bs.u_block + xi * bs.u_between;
      for (int64_t kd = 0; kd < kds; ++kd) {
        const float* v = slots[kd] + xi * between + k0;
        for (int64_t i = 0; i < channels; ++i, v += n, uk += kWinoOut) {
          __m256 vg[NG];
          for (int g = 0; g < NG; ++g) vg[g] = _mm256_loadu_ps(v + 8 * g);
          for (int j = 0; j < kWinoOut; ++j) {
            const __m256 uj = _mm256_broadcast_ss(uk + j);
            for (int g = 0; g < NG; ++g) acc[g][j] = _mm256_fmadd_ps(uj, vg[g], acc[g][j]);
          }
        }
      }
      for (int j = 0; j < kWinoOut; ++j) {
        for (int g = 0; g < NG; ++g) _mm256_storeu_ps(sums + j * kWinoTiles + 8 * g, acc[g][j]);
      }
    }
  }
}

// The passes over a tile row: first tile column and groups of eight tiles, up to kWinoGroups a
// pass, four left taken as two and two (a pass of one group loads more than it multiplies).
struct WinoPass {
  int64_t k0;
  int ng;
};

std::vector<WinoPass> wino_passes(const WinoDims& s) {
  std::vector<WinoPass> passes;
  for (int64_t k0 = 0; k0 < s.TXP; k0 += 8 * passes.back().ng) {
    const int64_t left = (s.TXP - k0) / 8;
    passes.push_back({k0, static_cast<int>(left == 4 ? 2 : std::min<int64_t>(kWinoGroups, left))});
  }
  return passes;
}

// wino_sums for one pass, onto the sums already there where add is set.
template <int XI>
void wino_pass(const WinoPass& pass, bool add, const float* const* slots, int64_t kds, int64_t channels, int64_t n,
               const BlockSums& sums) {
  const int64_t k0 = pass.k0;
  switch (pass.ng * 2 + (add ? 1 : 0)) {
    case 7: wino_sums<XI, 3, true>(slots, kds, channels, n, sums, k0); break;
    case 6: wino_sums<XI, 3, false>(slots, kds, channels, n, sums, k0); break;
    case 5: wino_sums<XI, 2, true>(slots, kds, channels, n, sums, k0); break;
    case 4: wino_sums<XI, 2, false>(slots, kds, channels, n, sums, k0); break;
    case 3: wino_sums<XI, 1, true>(slots, kds, channels, n, sums, k0); break;
    default: wino_sums<XI, 1, false>(slots, kds, channels, n, sums, k0); break;
  }
}

// The first min(left, 8 count) values of the vectors v[0 .. count - 1] to row; a vector the row ends
// in is stored under a mask.
__attribute__((target("avx2,fma"), always_inline)) inline void store_row(float* row, const __m256* v, int count,
                                                                         int64_t left) {
  int q = 0;
  for (; q < count && 8 * q + 8 <= left; ++q) _mm256_storeu_ps(row + 8 * q, v[q]);
  if (q < count && 8 * q < left) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(left - 8 * q)), lanes);
    _mm256_maskstore_ps(row + 8 * q, mask, v[q]);
  }
}

// A per-channel map y -> max(0, scale y + shift) taken by the outputs as they are written (both
// null: none).
struct WinoAffine {
  const float* scale = nullptr;
  const float* shift = nullptr;
};

// The bias of one output channel, then the map, applied to eight outputs.
struct OutputMap {
  __m256 bias, scale, shift;
  bool mapped;
  __attribute__((target("avx2,fma"))) OutputMap(const float* b, const WinoAffine& after, int64_t o)
      : bias(_mm256_set1_ps(b != nullptr ? b[o] : 0.0f)),
        scale(_mm256_set1_ps(after.scale != nullptr ? after.scale[o] : 1.0f)),
        shift(_mm256_set1_ps(after.scale != nullptr ? after.shift[o] : 0.0f)),
        mapped(after.scale != nullptr) {}
  __attribute__((target("avx2,fma"), always_inline)) __m256 operator()(__m256 v) const {
    v = _mm256_add_ps(v, bias);
    // max(0, y) keeps a NaN y, as the library's ReLU does.
    return mapped ? _mm256_max_ps(_mm256_setzero_ps(), _mm256_fmadd_ps(v, scale, shift)) : v;
  }
};

// A^T m of F(4, 3): the four outputs of six transformed values.
__attribute__((target("avx2,fma"), always_inline)) inline void wino4_out(const __m256* m, __m256* o) {
  const __m256 two = _mm256_set1_ps(2.0f), four = _mm256_set1_ps(4.0f), eight = _mm256_set1_ps(8.0f);
  const __m256 s12 = _mm256_add_ps(m[1], m[2]), d12 = _mm256_sub_ps(m[1], m[2]);
  const __m256 s34 = _mm256_add_ps(m[3], m[4]), d34 = _mm256_sub_ps(m[3], m[4]);
  o[0] = _mm256_add_ps(_mm256_add_ps(m[0], s12), s34);
  o[1] = _mm256_fmadd_ps(two, d34, d12);
  o[2] = _mm256_fmadd_ps(four, s34, s12);
  o[3] = _mm256_add_ps(_mm256_fmadd_ps(eight, d34, d12), m[5]);
}

// A^T M A of eight tiles of M x M (group g of a pass's sums, output channel j of the block):
// y[r][q] holds column q of row r of the eight tiles.
template <int M>
__attribute__((target("avx2,fma"), always_inline)) inline void wino_tiles_out(const float* sums, int j, int g,
                                                                              __m256 (*y)[M]) {
  constexpr int N = M + 2;
  // Transformed value a * N + c of the group.
  __m256 m[N * N];
  for (int xi = 0; xi < N * N; ++xi) m[xi] = _mm256_loadu_ps(sums + (xi * kWinoOut + j) * kWinoTiles + 8 * g);
  if constexpr (M == 2) {
    __m256 t[2][4];
    for (int c = 0; c < 4; ++c) {
      t[0][c] = _mm256_add_ps(_mm256_add_ps(m[c], m[4 + c]), m[8 + c]);
      t[1][c] = _mm256_sub_ps(_mm256_sub_ps(m[4 + c], m[8 + c]), m[12 + c]);
    }
    for (int r = 0; r < 2; ++r) {
      y[r][0] = _mm256_add_ps(_mm256_add_ps(t[r][0], t[r][1]), t[r][2]);
      y[r][1] = _mm256_sub_ps(_mm256_sub_ps(t[r][1], t[r][2]), t[r][3]);
    }
  } else {
    __m256 t[4][6];
    for (int c = 0; c < 6; ++c) {
      const __m256 col[6] = {m[c], m[6 + c], m[12 + c], m[18 + c], m[24 + c], m[30 + c]};
      __m256 o[4];
      wino4_out(col, o);
      for (int r = 0; r < 4; ++r) t[r][c] = o[r];
    }
    for (int r = 0; r < 4; ++r) wino4_out(t[r], y[r]);
  }
}

// The columns q of eight tiles' row (c[q]) interleaved into 8 M neighbouring columns (v).
template <int M>
__attribute__((target("avx2,fma"), always_inline)) inline void interleave_columns(const __m256* c, __m256* v) {
  if constexpr (M == 2) {
    const __m256 lo = _mm256_unpacklo_ps(c[0], c[1]), hi = _mm256_unpackhi_ps(c[0], c[1]);
    v[0] = _mm256_permute2f128_ps(lo, hi, 0x20);
    v[1] = _mm256_permute2f128_ps(lo, hi, 0x31);
  } else {
    const __m256 lo01 = _mm256_unpacklo_ps(c[0], c[1]), hi01 = _mm256_unpackhi_ps(c[0], c[1]);
    const __m256 lo23 = _mm256_unpacklo_ps(c[2], c[3]), hi23 = _mm256_unpackhi_ps(c[2], c[3]);
    const __m256 a = _mm256_shuffle_ps(lo01, lo23, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 b = _mm256_shuffle_ps(lo01, lo23, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 e = _mm256_shuffle_ps(hi01, hi23, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 f = _mm256_shuffle_ps(hi01, hi23, _MM_SHUFFLE(3, 2, 3, 2));
    v[0] = _mm256_permute2f128_ps(a, b, 0x20);
    v[1] = _mm256_permute2f128_ps(e, f, 0x20);
    v[2] = _mm256_permute2f128_ps(a, b, 0x31);
    v[3] = _mm256_permute2f128_ps(e, f, 0x31);
  }
}

// Where the output rows of a tile row go: row r of output channel o at
// base + o * channel_stride + r * row_stride.
struct OutputRows {
  float* base;
  int64_t channel_stride, row_stride;
};

// The outputs (A^T M A, plus the bias, then the map) of tile row ty for tile columns
// k0 .. k0 + 8 NG - 1 and the output channels of block ob, from the sums of their pass, to rows.
template <int M>
__attribute__((target("avx2,fma"))) void wino_output(const WinoDims& s, const float* sums, const float* bias,
                                                     const WinoAffine& after, const OutputRows& rows, int64_t ty,
                                                     int64_t ob, int64_t k0, int ng) {
  for (int j = 0; j < kWinoOut && ob * kWinoOut + j < s.O; ++j) {
    const int64_t o = ob * kWinoOut + j;
    const OutputMap map(bias, after, o);
    for (int g = 0; g < ng; ++g) {
      const int64_t w0 = M * (k0 + 8 * g);
      if (w0 >= s.W) break;
      __m256 y[M][M];
      wino_tiles_out<M>(sums, j, g, y);
      for (int r = 0; r < M && M * ty + r < s.H; ++r) {
        for (int q = 0; q < M; ++q) y[r][q] = map(y[r][q]);
        __m256 v[M];
        interleave_columns<M>(y[r], v);
        store_row(rows.base + o * rows.channel_stride + r * rows.row_stride + w0, v, M, s.W - w0);
      }
    }
  }
}

// The sum of row[0 .. count - 1] in double precision, four lanes of two vectors, then the lanes and
// the tail in order.
__attribute__((target("avx2,fma"))) double row_sum(const float* row, int64_t count) {
  __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
  int64_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m256 v = _mm256_loadu_ps(row + k);
    lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
    hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(lo, hi));
  double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; k < count; ++k) sum += row[k];
  return sum;
}

// The outputs of bands d0 .. d1 - 1 of tile row ty of scene b, by tiles of M x M. With plane_sums
// (scenes x tile rows x O x D), the sum of each output channel's values in the tile row of each band
// as well.
template <int M>
void wino_rows(const WinoDims& s, const float* x, const float* u, const float* bias, const WinoAffine& after,
               float* out, int64_t b, int64_t ty, int64_t d0, int64_t d1, WinoScratch& t, double* plane_sums) {
  constexpr int XI = wino_values(M);
  const float* end = x + s.B * s.I * s.D * s.H * s.W;
  const int64_t half = s.KD / 2, blocks = (s.O + kWinoOut - 1) / kWinoOut;
  const int64_t between = s.I * s.TXP;
  for (int64_t e = d0 - half; e < d0 + half; ++e) wino_input<M>(s, x, b, ty, e, t.slot(s, e), between, t.rows, end);
  std::vector<const float*> slots(static_cast<size_t>(s.KD));
  const std::vector<WinoPass> passes = wino_passes(s);
  const int64_t ub = s.KD * s.I * kWinoOut;
  const OutputRows staged{t.stage.data(), M * t.SW, t.SW};
  const int64_t sums_block = XI * kWinoOut * kWinoTiles;
  for (int64_t d = d0; d < d1; ++d) {
    wino_input<M>(s, x, b, ty, d + half, t.slot(s, d + half), between, t.rows, end);
    for (int64_t kd = 0; kd < s.KD; ++kd) slots[kd] = t.slot(s, d + kd - half);
    for (const WinoPass& pass : passes) {
      wino_pass<XI>(pass, false, slots.data(), s.KD, s.I, s.TXP, {u, XI * ub, ub, blocks, t.sums.data(), sums_block});
      for (int64_t ob = 0; ob < blocks; ++ob) {
        wino_output<M>(s, t.sums.data() + ob * sums_block, bias, after, staged, ty, ob, pass.k0, pass.ng);
      }
    }
    // Each output row is written whole, in order, once its band's passes are done.
    for (int64_t o = 0; o < s.O; ++o) {
      double sum = 0;
      for (int64_t r = 0; r < M && M * ty + r < s.H; ++r) {
        const float* row = t.stage.data() + (o * M + r) * t.SW;
        float* dst = out + (((b * s.O + o) * s.D + d) * s.H + M * ty + r) * s.W;
        std::memcpy(dst, row, static_cast<size_t>(s.W) * sizeof(float));
        if (d + 1 < s.D) prefetch_row(dst + s.H * s.W, s.W);
        if (plane_sums != nullptr) sum += row_sum(row, s.W);
      }
      if (plane_sums != nullptr) plane_sums[((b * s.TY + ty) * s.O + o) * s.D + d] = sum;
    }
  }
}

// The same convolution of x (B x I x D x H x W) with weight (O x I x KD x 3 x 3) and bias (O, or
// undefined) by tiles of M x M, then max(0, scale y + shift) per output channel where scale and
// shift are defined; the caller checks cpu_has_avx2_fma(). Work is split by scene, tile row and runs
// of bands, each output computed alike whatever the split.
template <int M>
at::Tensor forward_same_wino(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& bias,
                             const at::Tensor& scale = {}, const at::Tensor& shift = {},
                             at::Tensor* plane_means = nullptr) {
  at::Tensor x = input.contiguous();
  const WinoDims s = wino_dims(x, weight.size(0), weight.size(2), M);
  at::Tensor u = wino_weights<M>(weight, (s.O + kWinoOut - 1) / kWinoOut);
  at::Tensor bt = bias.defined() ? bias.to(at::kFloat).contiguous() : at::Tensor();
  at::Tensor out = at::empty({s.B, s.O, s.D, s.H, s.W}, x.options());
  // Runs of bands enough for eight items a thread, each run at least four times the kernel's depth
  // (the bands before and after a run are transformed twice).
  const int64_t wanted = 8 * at::get_num_threads();
  const int64_t runs = std::clamp<int64_t>((wanted + s.B * s.TY - 1) / (s.B * s.TY), 1,
                                           std::max<int64_t>(1, s.D / (4 * s.KD)));
  const int64_t run = (s.D + runs - 1) / runs;
  const float* xd = x.data_ptr<float>();
  const float* ud = u.data_ptr<float>();
  const float* bd = bt.defined() ? bt.data_ptr<float>() : nullptr;
  float* od = out.data_ptr<float>();
  WinoAffine after;
  if (scale.defined()) after = {scale.data_ptr<float>(), shift.data_ptr<float>()};
  std::vector<double> sums(plane_means != nullptr ? static_cast<size_t>(s.B * s.TY * s.O * s.D) : 0);
  double* sd = plane_means != nullptr ? sums.data() : nullptr;
  for_each_item(
      s.B * s.TY * runs, [&] { return WinoScratch(s); },
      [&](int64_t item, WinoScratch& t) {
        const int64_t r = item % runs, ty = (item / runs) % s.TY, b = item / (runs * s.TY);
        const int64_t d0 = r * run, d1 = std::min(s.D, d0 + run);
        if (d0 < d1) wino_rows<M>(s, xd, ud, bd, after, od, b, ty, d0, d1, t, sd);
      });
  if (plane_means != nullptr) {
    // Each plane's tile rows added in order, then divided by its pixels.
    *plane_means = at::empty({s.B, s.O, s.D}, x.options());
    float* md = plane_means->data_ptr<float>();
    const int64_t planes = s.O * s.D;
    for (int64_t b = 0; b < s.B; ++b) {
      for (int64_t p = 0; p < planes; ++p) {
        double sum = 0;
        for (int64_t ty = 0; ty < s.TY; ++ty) sum += sums[(b * s.TY + ty) * planes + p];
        md[b * planes + p] = static_cast<float>(sum / static_cast<double>(s.H * s.W));
      }
    }
  }
  return out;
}

// The one-band case (a 2-D convolution, 3 x 3, padding 1): a tile row's sums are kept for every
// output channel while the input channels are taken kPlaneChannels at a time, so that their
// transformed patches, the sums and the transformed kernels of a block of output channels stay in the
// second-level cache over many channels.
constexpr int64_t kPlaneChannels = 16;

struct PlaneScratch {
  std::vector<float> v, sums;
  WinoRows rows;
  PlaneScratch(const WinoDims& s, int64_t pass_sums)
      : v(static_cast<size_t>(36 * kPlaneChannels * s.TXP)), sums(static_cast<size_t>(pass_sums)), rows(s) {}
};

at::Tensor conv2d_same_wino(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& bias,
                            const at::Tensor& input_scale) {
  at::Tensor x = input.contiguous();
  at::Tensor scale = input_scale.defined() ? input_scale.to(at::kFloat).contiguous() : at::Tensor();
  const float* sd = scale.defined() ? scale.data_ptr<float>() : nullptr;
  const WinoDims s = wino_dims(x.unsqueeze(2), weight.size(0), 1, 4);
  const int64_t blocks = (s.O + kWinoOut - 1) / kWinoOut;
  // The transformed kernels of each run of kPlaneChannels input channels together (run, output
  // block, transformed value, channel, output channel of the block; zeros past I).
  const int64_t runs = (s.I + kPlaneChannels - 1) / kPlaneChannels;
  at::Tensor u = at::constant_pad_nd(wino_weights<4>(weight.unsqueeze(2), blocks),
                                     {0, 0, 0, runs * kPlaneChannels - s.I})
                     .view({blocks, 36, runs, kPlaneChannels, kWinoOut})
                     .permute({2, 0, 1, 3, 4})
                     .contiguous();
  at::Tensor bt = bias.defined() ? bias.to(at::kFloat).contiguous() : at::Tensor();
  at::Tensor out = at::empty({s.B, s.O, s.H, s.W}, x.options());
  const std::vector<WinoPass> passes = wino_passes(s);
  const int64_t npass = static_cast<int64_t>(passes.size()), pass_size = 36 * kWinoOut * kWinoTiles;
  const float* xd = x.data_ptr<float>();
  const float* ud = u.data_ptr<float>();
  const float* bd = bt.defined() ? bt.data_ptr<float>() : nullptr;
  float* od = out.data_ptr<float>();
  const float* end = xd + x.numel();
  // An item is a tile row, or one pass of it for the last rows: as many of them as the threads, so
  // that the threads finish together (each pass reads every transformed kernel, so whole rows are
  // cheaper where there are enough of them).
  const int64_t rows_total = s.B * s.TY, split = std::min<int64_t>(rows_total, at::get_num_threads());
  const int64_t whole = npass > 1 ? rows_total - split : rows_total;
  for_each_item(
      whole + (rows_total - whole) * npass, [&] { return PlaneScratch(s, blocks * npass * pass_size); },
      [&](int64_t item, PlaneScratch& t) {
        const int64_t row = item < whole ? item : whole + (item - whole) / npass;
        const int64_t b = row / s.TY, ty = row % s.TY;
        const int64_t p0 = item < whole ? 0 : (item - whole) % npass, p1 = item < whole ? npass : p0 + 1;
        const int64_t k0 = passes[p0].k0, k1 = passes[p1 - 1].k0 + 8 * passes[p1 - 1].ng;
        for (int64_t i0 = 0; i0 < s.I; i0 += kPlaneChannels) {
          WinoDims part = s;
          part.B = 1, part.I = std::min(kPlaneChannels, s.I - i0);
          wino_input<4>(part, xd + (b * s.I + i0) * s.H * s.W, 0, ty, 0, t.v.data(), part.I * s.TXP, t.rows, end,
                        sd != nullptr ? sd + b * s.I + i0 : nullptr, k0, k1);
          const float* slot = t.v.data();
          // One output block at a time over every transformed value: these sums are added onto for
          // every run of channels, and taking the blocks per transformed value, as the 3-D kernel
          // does, measured slower here.
          const int64_t ub = kPlaneChannels * kWinoOut;
          for (int64_t ob = 0; ob < blocks; ++ob) {
            const float* uo = ud + ((i0 / kPlaneChannels) * blocks + ob) * 36 * ub;
            for (int64_t p = p0; p < p1; ++p) {
              wino_pass<36>(passes[p], i0 > 0, &slot, 1, part.I, s.TXP,
                            {uo, 0, ub, 1, t.sums.data() + (ob * npass + p) * pass_size, 0});
            }
          }
        }
        const OutputRows rows{od + (b * s.O * s.H + 4 * ty) * s.W, s.H * s.W, s.W};
        for (int64_t ob = 0; ob < blocks; ++ob) {
          for (int64_t p = p0; p < p1; ++p) {
            wino_output<4>(s, t.sums.data() + (ob * npass + p) * pass_size, bd, {}, rows, ty, ob, passes[p].k0,
                           passes[p].ng);
          }
        }
      });
  return out;
}

// The weight gradient by the same transforms: over a 2 x 2 block of outputs, the gradient of a 3 x 3
// kernel is the correlation of the block's 4 x 4 input patch with its 2 x 2 output gradient, which is
// G^T [(A Y A^T) . (B^T d B)] G for the block's output gradient Y. The products of transformed values
// are summed over blocks and bands first, and G^T . G taken once at the end.

// Bands whose transformed patches and output gradients a pass holds at once.
constexpr int64_t kGradBands = 16;
// Pairs (band offset, input channel) a pass sums at once, against kWinoOut output channels.
constexpr int kGradPairs = 3;

// One thread's buffers: transformed patches (transformed value, band, input channel, tile column) of
// kGradBands + KD - 1 bands, transformed output gradients (transformed value, band, output channel
// padded to a multiple of kWinoOut with zeros, tile column) of kGradBands bands, a gradient row split
// into even and odd columns, and the eight lane sums of every (transformed value, output channel
// block, pair block) over one tile row.
struct WinoGradScratch {
  int64_t OP, PB;
  std::vector<float> v, z, padded, even, odd, lanes;
  WinoRows rows;
  explicit WinoGradScratch(const WinoDims& s)
      : OP((s.O + kWinoOut - 1) / kWinoOut * kWinoOut),
        PB((s.KD * s.I + kGradPairs - 1) / kGradPairs),
        v(static_cast<size_t>(16 * (kGradBands + s.KD - 1) * s.I * s.TXP)),
        z(static_cast<size_t>(16 * kGradBands * OP * s.TXP), 0.0f),
        padded(static_cast<size_t>(2 * s.TXP + 16), 0.0f),
        even(static_cast<size_t>(2 * s.TXP)),
        odd(static_cast<size_t>(2 * s.TXP)),
        lanes(static_cast<size_t>(16 * OP * PB * kGradPairs * 8)),
        rows(s) {}
};

// The transformed output gradients (A Y A^T) of tile row ty of band d of scene b, every output
// channel, into z: transformed value xi, channel o, tile column k at z[xi * between + o * TXP + k].
__attribute__((target("avx2,fma"))) void wino_grad_output(const WinoDims& s, const float* g, int64_t b, int64_t ty,
                                                          int64_t d, float* z, int64_t between, WinoGradScratch& t) {
  const int64_t n = s.TXP;
  float* padded = t.padded.data();
  for (int64_t o = 0; o < s.O; ++o) {
    // even[r * n + k] and odd[r * n + k]: columns 2k and 2k + 1 of gradient row 2 ty + r, zeros past
    // the scene.
    for (int64_t r = 0; r < 2; ++r) {
      float* even = t.even.data() + r * n;
      float* odd = t.odd.data() + r * n;
      const int64_t h = 2 * ty + r;
      if (h >= s.H) {
        std::fill_n(even, n, 0.0f);
        std::fill_n(odd, n, 0.0f);
        continue;
      }
      const float* src = g + (((b * s.O + o) * s.D + d) * s.H + h) * s.W;
      std::memcpy(padded, src, static_cast<size_t>(s.W) * sizeof(float));
      if (d + 1 < s.D) prefetch_row(src + s.H * s.W, s.W);
      split_columns(padded, n, even, odd);
    }
    float* zo = z + o * n;
    for (int64_t k = 0; k < n; k += 8) {
      // Rows of A Y: y0, y0 + y1, y0 - y1, -y1, for the block's two columns.
      const __m256 y00 = _mm256_loadu_ps(t.even.data() + k), y01 = _mm256_loadu_ps(t.odd.data() + k);
      const __m256 y10 = _mm256_loadu_ps(t.even.data() + n + k), y11 = _mm256_loadu_ps(t.odd.data() + n + k);
      const __m256 zero = _mm256_setzero_ps();
      const __m256 c0[4] = {y00, _mm256_add_ps(y00, y10), _mm256_sub_ps(y00, y10), _mm256_sub_ps(zero, y10)};
      const __m256 c1[4] = {y01, _mm256_add_ps(y01, y11), _mm256_sub_ps(y01, y11), _mm256_sub_ps(zero, y11)};
      for (int r = 0; r < 4; ++r) {
        _mm256_storeu_ps(zo + (r * 4 + 0) * between + k, c0[r]);
        _mm256_storeu_ps(zo + (r * 4 + 1) * between + k, _mm256_add_ps(c0[r], c1[r]));
        _mm256_storeu_ps(zo + (r * 4 + 2) * between + k, _mm256_sub_ps(c0[r], c1[r]));
        _mm256_storeu_ps(zo + (r * 4 + 3) * between + k, _mm256_sub_ps(zero, c1[r]));
      }
    }
  }
}

// Adds to lanes (kWinoOut x NP x 8 sums) the products over bands 0 .. bands - 1 and every tile column
// of kWinoOut output gradients z (channels n apart, bands zb apart) with NP transformed patches
// v[p] (bands vb apart).
template <int NP>
__attribute__((target("avx2,fma"))) void wino_grad_sums(const float* z, int64_t zb, const float* const* v, int64_t vb,
                                                        int64_t bands, int64_t n, float* lanes) {
  __m256 acc[kWinoOut][NP];
  for (int j = 0; j < kWinoOut; ++j) {
    for (int p = 0; p < NP; ++p) acc[j][p] = _mm256_loadu_ps(lanes + (j * NP + p) * 8);
  }
  for (int64_t d = 0; d < bands; ++d) {
    const float* zd = z + d * zb;
    for (int64_t k = 0; k < n; k += 8) {
      __m256 vp[NP];
      for (int p = 0; p < NP; ++p) vp[p] = _mm256_loadu_ps(v[p] + d * vb + k);
      for (int j = 0; j < kWinoOut; ++j) {
        const __m256 zj = _mm256_loadu_ps(zd + j * n + k);
        for (int p = 0; p < NP; ++p) acc[j][p] = _mm256_fmadd_ps(zj, vp[p], acc[j][p]);
      }
    }
  }
  for (int j = 0; j < kWinoOut; ++j) {
    for (int p = 0; p < NP; ++p) _mm256_storeu_ps(lanes + (j * NP + p) * 8, acc[j][p]);
  }
}

// The sums of transformed products of tile row ty of scene b into part (transformed value, output
// channel, band offset, input channel): in single precision per lane over the row's bands and tile
// columns, the eight lanes then added in a fixed order.
void wino_grad_row(const WinoDims& s, const float* x, const float* g, int64_t b, int64_t ty, WinoGradScratch& t,
                   double* part) {
  const int64_t n = s.TXP, half = s.KD / 2, pairs = s.KD * s.I, blocks = t.OP / kWinoOut;
  const int64_t vbands = kGradBands + s.KD - 1;
  const int64_t v_between = vbands * s.I * n, z_between = kGradBands * t.OP * n;
  const float* end = x + s.B * s.I * s.D * s.H * s.W;
  std::fill(t.lanes.begin(), t.lanes.end(), 0.0f);
  std::vector<const float*> v(kGradPairs);
  for (int64_t d0 = 0; d0 < s.D; d0 += kGradBands) {
    const int64_t bands = std::min(kGradBands, s.D - d0);
    for (int64_t e = 0; e < bands + s.KD - 1; ++e) {
      wino_input<2>(s, x, b, ty, d0 - half + e, t.v.data() + e * s.I * n, v_between, t.rows, end);
    }
    for (int64_t d = 0; d < bands; ++d) wino_grad_output(s, g, b, ty, d0 + d, t.z.data() + d * t.OP * n, z_between, t);
    for (int xi = 0; xi < 16; ++xi) {
      for (int64_t ob = 0; ob < blocks; ++ob) {
        const float* z = t.z.data() + xi * z_between + ob * kWinoOut * n;
        for (int64_t pb = 0; pb < t.PB; ++pb) {
          const int np = static_cast<int>(std::min<int64_t>(kGradPairs, pairs - pb * kGradPairs));
          for (int p = 0; p < np; ++p) {
            const int64_t pair = pb * kGradPairs + p, kd = pair / s.I, i = pair % s.I;
            v[p] = t.v.data() + xi * v_between + (kd * s.I + i) * n;
          }
          float* lanes = t.lanes.data() + ((xi * blocks + ob) * t.PB + pb) * kWinoOut * kGradPairs * 8;
          switch (np) {
            case 3: wino_grad_sums<3>(z, t.OP * n, v.data(), s.I * n, bands, n, lanes); break;
            case 2: wino_grad_sums<2>(z, t.OP * n, v.data(), s.I * n, bands, n, lanes); break;
            default: wino_grad_sums<1>(z, t.OP * n, v.data(), s.I * n, bands, n, lanes); break;
          }
        }
      }
    }
  }
  for (int xi = 0; xi < 16; ++xi) {
    for (int64_t o = 0; o < s.O; ++o) {
      const int64_t ob = o / kWinoOut, j = o % kWinoOut;
      for (int64_t pair = 0; pair < pairs; ++pair) {
        const int64_t pb = pair / kGradPairs, p = pair % kGradPairs;
        const int np = static_cast<int>(std::min<int64_t>(kGradPairs, pairs - pb * kGradPairs));
        const float* l = t.lanes.data() + ((xi * blocks + ob) * t.PB + pb) * kWinoOut * kGradPairs * 8 + (j * np + p) * 8;
        part[(xi * s.O + o) * pairs + pair] = lane_sum(l);
      }
    }
  }
}

// The weight gradient (O x I x KD x 3 x 3) from input x and output gradient g (contiguous): one
// part per (scene, tile row), added in double precision in a fixed order, then taken back from the
// transformed values; the caller checks cpu_has_avx2_fma().
at::Tensor weight_grad_wino(const at::Tensor& x, const at::Tensor& g, int64_t kd) {
  const WinoDims s = wino_dims(x, g.size(1), kd);
  const int64_t items = s.B * s.TY, pairs = s.KD * s.I, n = 16 * s.O * pairs;
  std::vector<double> parts(static_cast<size_t>(items * n));
  const float* xd = x.data_ptr<float>();
  const float* gd = g.data_ptr<float>();
  for_each_item(
      items, [&] { return WinoGradScratch(s); },
      [&](int64_t item, WinoGradScratch& t) {
        wino_grad_row(s, xd, gd, item / s.TY, item % s.TY, t, parts.data() + item * n);
      });
  at::Tensor out = at::empty({s.O, s.I, s.KD, 3, 3}, x.options());
  float* od = out.data_ptr<float>();
  at::parallel_for(0, s.O * pairs, 8, [&](int64_t begin, int64_t end) {
    for (int64_t k = begin; k < end; ++k) {
      const int64_t o = k / pairs, pair = k % pairs, kdi = pair / s.I, i = pair % s.I;
      double m[16];
      for (int xi = 0; xi < 16; ++xi) {
        double sum = 0.0;
        for (int64_t item = 0; item < items; ++item) sum += parts[item * n + (xi * s.O + o) * pairs + pair];
        m[xi] = sum;
      }
      float* w = od + ((o * s.I + i) * s.KD + kdi) * 9;
      for (int kh = 0; kh < 3; ++kh) {
        for (int kw = 0; kw < 3; ++kw) {
          double v = 0.0;
          for (int a = 0; a < 4; ++a) {
            for (int c = 0; c < 4; ++c) v += kWinoG[a][kh] * m[a * 4 + c] * kWinoG[c][kw];
          }
          w[kh * 3 + kw] = static_cast<float>(v);
        }
      }
    }
  });
  return out;
}

std::vector<int64_t> half_kernel(c10::IntArrayRef kernel) {
  return {kernel[0] / 2, kernel[1] / 2, kernel[2] / 2};
}

// Whether forward_same_wino computes the convolution with this weight: a kernel 3 x 3 across, on a
// processor with AVX2 and FMA.
bool wino_applies(const at::Tensor& weight) {
  return weight.size(3) == 3 && weight.size(4) == 3 && cpu_has_avx2_fma();
}

// Whether autograd records a graph through a convolution of x with weight and bias.
bool records_grad(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  return at::GradMode::is_enabled() &&
         (x.requires_grad() || weight.requires_grad() || (bias.defined() && bias.requires_grad()));
}

// The bias, or none for an undefined or empty one.
at::Tensor bias_or_none(const at::Tensor& bias) { return bias.defined() && bias.numel() != 0 ? bias : at::Tensor(); }

// Whether conv2d_same_wino computes this 2-D convolution: single precision, a 3 x 3 kernel, AVX2 and
// FMA.
bool plane_wino_applies(const at::Tensor& x, const at::Tensor& weight) {
  return same_conv_fits(x, weight, 4) && weight.size(2) == 3 && weight.size(3) == 3 && cpu_has_avx2_fma();
}

// Ours where the kernel is 3 x 3 across and the processor has AVX2, else the library's.
at::Tensor same_conv(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  if (wino_applies(weight)) return forward_same_wino<2>(x, weight, bias);
  return at::convolution(x, weight, bias, {1, 1, 1}, half_kernel(weight.sizes().slice(2)), {1, 1, 1}, false,
                         {0, 0, 0}, 1);
}

struct Conv3dKernels {
  static constexpr const char* name = "orvane::conv3d_same";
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
  return same_conv_fits(x, weight, 5);
}

bool conv3d_same_pays(const at::Tensor& x) {
  return x.dim() == 5 && x.size(0) * x.size(2) * x.size(3) * x.size(4) >= kConv3dSameMinVoxels;
}

at::Tensor conv3d_same(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  if (!conv3d_same_applies(x, weight)) {
    return at::conv3d(x, weight, bias, {1, 1, 1}, half_kernel(weight.sizes().slice(2)));
  }
  if (!records_grad(x, weight, bias) && wino_applies(weight)) {
    RECORD_FUNCTION("orvane::conv3d_same", std::vector<c10::IValue>({x, weight}));
    return forward_same_wino<4>(x, weight, bias_or_none(bias));
  }
  return SameConvFunction<Conv3dKernels>::run(x, weight, bias);
}

at::Tensor conv3d_same_norm_relu(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                                 const EvalNorm& norm, at::Tensor* plane_means) {
  if (plane_means != nullptr) *plane_means = at::Tensor();
  if (at::GradMode::is_enabled() || !conv3d_same_applies(x, weight) || !wino_applies(weight)) {
    at::Tensor v = conv3d_same(x, weight, bias);
    v = at::batch_norm(v, norm.weight, norm.bias, norm.running_mean, norm.running_var, false, 0.0, norm.eps, false);
    return v.relu_();
  }
  RECORD_FUNCTION("orvane::conv3d_same_norm_relu", std::vector<c10::IValue>({x, weight}));
  // The library's evaluation batch norm maps v to v * alpha + beta (one rounding), with
  // alpha = weight / sqrt(var + eps) and beta = bias - mean * alpha (one rounding), in single precision.
  const int64_t O = weight.size(0);
  at::Tensor mean = norm.running_mean.to(at::kFloat).contiguous(), var = norm.running_var.to(at::kFloat).contiguous();
  at::Tensor gamma = norm.weight.defined() ? norm.weight.to(at::kFloat).contiguous() : at::ones({O});
  at::Tensor beta0 = norm.bias.defined() ? norm.bias.to(at::kFloat).contiguous() : at::zeros({O});
  at::Tensor scale = at::empty({O}), shift = at::empty({O});
  const float *m = mean.data_ptr<float>(), *v = var.data_ptr<float>();
  const float *g = gamma.data_ptr<float>(), *b = beta0.data_ptr<float>();
  float *sc = scale.data_ptr<float>(), *sh = shift.data_ptr<float>();
  const float eps = static_cast<float>(norm.eps);
  for (int64_t o = 0; o < O; ++o) {
    sc[o] = 1.0f / std::sqrt(v[o] + eps) * g[o];
    sh[o] = std::fma(-m[o], sc[o], b[o]);
  }
  return forward_same_wino<4>(x, weight, bias, scale, shift, plane_means);
}

bool conv2d_same_eval_pays(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  return !records_grad(x, weight, bias) && plane_wino_applies(x, weight) && x.size(1) >= kConv2dEvalMinChannels &&
         x.size(2) * x.size(3) >= kConv2dEvalMinPlane;
}

at::Tensor conv2d_same_eval(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                            const at::Tensor& input_scale) {
  TORCH_CHECK(plane_wino_applies(x, weight),
              "conv2d_same_eval: not a single-precision 3 x 3 convolution on a processor with AVX2");
  TORCH_CHECK(!input_scale.defined() || input_scale.sizes() == x.sizes().slice(0, 2),
              "conv2d_same_eval: the input scale is not scenes x channels");
  RECORD_FUNCTION("orvane::conv2d_same_eval", std::vector<c10::IValue>({x, weight}));
  return conv2d_same_wino(x, weight, bias_or_none(bias), input_scale);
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
  // With one input channel the transforms' cost is shared by too few products: the row chunks below
  // are faster there.
  if (s.KH == 3 && s.KW == 3 && s.I > 1 && cpu_has_avx2_fma()) {
    return weight_grad_wino(x.to(at::kFloat).contiguous(), grad_out.to(at::kFloat).contiguous(), s.KD)
        .to(grad_out.scalar_type());
  }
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
  for_each_item(
      items,
      [&] {
        std::optional<ChunkScratch> scratch;
        if (fast) scratch.emplace(s);
        return scratch;
      },
      [&](int64_t item, std::optional<ChunkScratch>& scratch) {
        double* part = parts.data() + item * n;
        if (fast) {
          band_sums_avx2(s, xd, gd, item / s.D, item % s.D, *scratch, part);
        } else {
          band_sums_generic(s, xd, gd, item / s.D, item % s.D, part);
        }
      });
  return add_parts(parts, items, {s.O, s.I, s.KD, s.KH, s.KW}, x.options()).to(grad_out.scalar_type());
}

}  // namespace orvane
