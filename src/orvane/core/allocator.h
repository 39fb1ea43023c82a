// The C library allocator's settings for the tensor library's buffer traffic.
#pragma once

#include <cstddef>

namespace orvane {

// Buffers from this size on are mapped by the C library and given back to the system when freed
// (the largest kept for reuse by the tensor library's allocator); smaller ones come from the heap,
// which keeps what they took.
inline constexpr size_t kLargeBuffer = size_t{32} << 20;

// Sets the process's malloc thresholds (see allocator.cpp); call once at start-up.
void tune_allocator();

}  // namespace orvane
