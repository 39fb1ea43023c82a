// What this machine's memory holds, how a need of memory is written in messages, and allocations
// that fail named by what they were for.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "orvane/core/errors.h"

namespace orvane {

// Physical memory, or the address-space limit when that is lower: what this process can hold.
uint64_t machine_memory();

// The machine's physical memory.
uint64_t physical_memory();

// The limit of this process's address space (RLIMIT_AS: ulimit -v, prlimit --as, a batch job's
// virtual-memory limit), when one is set.
std::optional<uint64_t> address_space_limit();

// What this process has mapped and what of that it holds in memory (resident), in bytes.
struct MappedBytes {
  uint64_t mapped = 0, resident = 0;
};
MappedBytes mapped_bytes();

// "25.6 GB": bytes in gigabytes (10^9 bytes), one decimal.
std::string gigabytes(uint64_t bytes);

// `need` and `have` (need > have) in gigabytes, with as many decimals past the first as it takes
// for the need to read larger: "2.05 GB" beside "2.04 GB".
std::pair<std::string, std::string> gigabytes_apart(uint64_t need, uint64_t have);

// Whether `e` is an allocation that failed: std::bad_alloc, or the tensor library's CPU allocator
// refusing a size.
bool is_out_of_memory(const std::exception& e);

// The error of an allocation that failed while `what` was done ("reading the cube 'x' of
// data.mat"): a ValueError that says so and names the machine's memory.
ValueError out_of_memory(const std::string& what);

// Runs `work`; an allocation that fails in it ends in out_of_memory(what), other errors pass.
template <typename Work>
decltype(auto) naming_memory(const std::string& what, Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const std::exception& e) {
    if (is_out_of_memory(e)) throw out_of_memory(what);
    throw;
  }
}

}  // namespace orvane
