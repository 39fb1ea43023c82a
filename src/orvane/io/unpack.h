// Taking a tensor's shape apart into a fixed number of sizes, refused when the count differs.
#pragma once

#include <cstdint>
#include <string>

#include "orvane/core/errors.h"

namespace orvane {

// Throws the ValueError of unpacking `got` sizes into `expected` names.
inline void require_sizes(int64_t got, int64_t expected) {
  if (got < expected) {
    throw ValueError("not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                     std::to_string(got) + ")");
  }
  if (got > expected) {
    throw ValueError("too many values to unpack (expected " + std::to_string(expected) + ")");
  }
}

}  // namespace orvane
