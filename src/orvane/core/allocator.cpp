#include "orvane/core/allocator.h"

#include <malloc.h>

namespace orvane {

void tune_allocator() {
  // The tensor library allocates and frees buffers of a few MB up to a few hundred around every
  // layer. Buffers up to 32 MiB are kept in the heap, which is never trimmed below 1 GiB, so the
  // many mid-sized ones are reused instead of coming as fresh pages from the kernel each time; the
  // few larger ones (the 3-D stack's volumes) are mapped and handed back at once, as a heap holding
  // them too grows to about twice the live memory by fragmentation.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
}

}  // namespace orvane
