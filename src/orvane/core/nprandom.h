// The numerical library's legacy global generator (Mersenne Twister), bit-exact, so that seeded
// shuffles give the same orders as the Python tools of the same design.
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace orvane {

class NpRandom {
 public:
  // Legacy seeding of a 32-bit seed (init_genrand).
  void seed(uint32_t s) { engine_.seed(s); }

  // A uniform integer in [0, max], drawn by masked rejection on 32-bit words (64-bit words when
  // max does not fit 32 bits).
  uint64_t interval(uint64_t max);

  // In-place Fisher-Yates shuffle along the first axis of `rows` rows of `width` elements each.
  template <typename T>
  void shuffle_rows(T* data, int64_t rows, int64_t width = 1) {
    for (int64_t i = rows - 1; i >= 1; --i) {
      auto j = static_cast<int64_t>(interval(static_cast<uint64_t>(i)));
      for (int64_t k = 0; k < width; ++k) std::swap(data[i * width + k], data[j * width + k]);
    }
  }

  template <typename T>
  void shuffle(std::vector<T>& values) {
    shuffle_rows(values.data(), static_cast<int64_t>(values.size()));
  }

  uint32_t next_uint32() { return static_cast<uint32_t>(engine_()); }

 private:
  std::mt19937 engine_{5489u};
};

// The process-wide generator (np.random's global state).
NpRandom& np_global();

// A seed as the legacy generator takes it; ValueError("Seed must be between 0 and 2**32 - 1")
// outside 0 .. 2**32 - 1.
uint32_t checked_seed(int64_t seed);

// Seeds the tensor library's CPU generator and every CUDA one, then the global legacy generator
// (whose range check comes after the tensor library has taken the seed).
void seed_all(int64_t seed);

}  // namespace orvane
