#include "orvane/core/memory.h"

#include <c10/util/Exception.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "orvane/core/fmt.h"

namespace orvane {

uint64_t machine_memory() {
  uint64_t bytes = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGE_SIZE));
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    bytes = std::min<uint64_t>(bytes, limit.rlim_cur);
  return bytes;
}

std::string gigabytes(uint64_t bytes) { return fixed(static_cast<double>(bytes) / 1e9, 1) + " GB"; }

bool is_out_of_memory(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const c10::OutOfMemoryError*>(&e)) return true;
  // The CPU allocator's refusal is a plain library error; its text is the only mark of it.
  const auto* error = dynamic_cast<const c10::Error*>(&e);
  return error && error->msg().find("can't allocate memory") != std::string::npos;
}

ValueError out_of_memory(const std::string& what) {
  return ValueError(what + " ran out of memory (this machine has " + gigabytes(machine_memory()) + ")");
}

}  // namespace orvane
