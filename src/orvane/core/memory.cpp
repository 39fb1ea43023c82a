#include "orvane/core/memory.h"

#include <c10/util/Exception.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <new>

#include "orvane/core/fmt.h"

namespace orvane {

uint64_t physical_memory() {
  return static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGE_SIZE));
}

std::optional<uint64_t> address_space_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t machine_memory() { return std::min(physical_memory(), address_space_limit().value_or(UINT64_MAX)); }

MappedBytes mapped_bytes() {
  // The first two fields of statm: pages mapped, pages resident.
  uint64_t size = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%" SCNu64 " %" SCNu64, &size, &resident) != 2) size = resident = 0;
    std::fclose(f);
  }
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGE_SIZE));
  return {size * page, resident * page};
}

std::string gigabytes(uint64_t bytes) { return fixed(static_cast<double>(bytes) / 1e9, 1) + " GB"; }

std::pair<std::string, std::string> gigabytes_apart(uint64_t need, uint64_t have) {
  // Rounding keeps the order of the two: once their texts differ, the need's is the larger.
  for (int decimals = 1;; ++decimals) {
    std::string a = fixed(static_cast<double>(need) / 1e9, decimals), b = fixed(static_cast<double>(have) / 1e9, decimals);
    if (a != b || decimals == 9) return {a + " GB", b + " GB"};
  }
}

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
