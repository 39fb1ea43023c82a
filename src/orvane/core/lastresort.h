// The program's last resort where memory runs out beyond the reach of its own checks: while the
// libraries start (before main) and inside a library that waits for memory for ever.
//
// - An exception that no handler takes (a library's start-up that runs out of memory, say) ends
//   the program with its message and exit code 1, not with an abort.
// - The program's mmap stands in for the C library's for every library that maps memory: a request
//   for anonymous memory refused kMapRetries times over, one after another by one thread with the
//   same size, is a library waiting for ever for memory that will not come (the matrix library
//   retries a refused buffer without end). The program then ends with a message naming the
//   address-space limit and exit code 1.
//
// Both are in place from the program's first instruction on: the object is linked into the program
// itself (not through a library), which exports its mmap so that the libraries' calls reach it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

inline constexpr unsigned kMapRetries = 1000;

// The message the program ends with when a request for `bytes` is refused kMapRetries times over,
// written into `out` (at most `room` bytes, NUL-terminated) without allocating; its length.
size_t refused_map_message(char* out, size_t room, uint64_t bytes);

}  // namespace orvane
