#include "orvane/core/allocator.h"

#include <malloc.h>

namespace orvane {

void tune_allocator() {
  // The tensor library allocates and frees buffers of 5 to 134 MB around every convolution; above
  // glibc's default thresholds each one comes as fresh pages from the kernel and is handed back at
  // once. Keeping them in the heap makes a training step and an evaluation forward markedly faster,
  // at the price of a larger resident set.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
}

}  // namespace orvane
