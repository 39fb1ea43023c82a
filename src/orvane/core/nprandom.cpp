/*
 * Draws bounded integers by masked rejection from one process-wide generator, and seeds that
 * generator together with the tensor library's.
 */
#include "orvane/core/nprandom.h"

#include <ATen/Context.h>

#include "orvane/core/errors.h"

namespace orvane {

uint64_t NpRandom::interval(uint64_t max) {
  // A range of one value consumes no draw.
  if (max == 0) return 0;
  // Smears the top set bit downwards, giving the smallest 2^k - 1 that covers max: for max 5 the
  // mask is 7, so draws of 6 and 7 are rejected and redrawn.
  uint64_t mask = max;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  mask |= mask >> 32;
  uint64_t value;
  if (max <= 0xffffffffULL) {
    while ((value = (next_uint32() & mask)) > max) {
    }
  } else {
    // A 64-bit word is two 32-bit draws, high word first.
    do {
      uint64_t hi = next_uint32();
      uint64_t lo = next_uint32();
      value = ((hi << 32) | lo) & mask;
    } while (value > max);
  }
  return value;
}

NpRandom& np_global() {
  static NpRandom generator;
  return generator;
}

uint32_t checked_seed(int64_t seed) {
  if (seed < 0 || seed > int64_t{0xffffffff}) throw ValueError("Seed must be between 0 and 2**32 - 1");
  return static_cast<uint32_t>(seed);
}

void seed_all(int64_t seed) {
  at::manual_seed(static_cast<uint64_t>(seed));
  np_global().seed(checked_seed(seed));
}

}  // namespace orvane
