// The scratch file a fuzz target writes each input to: one per process, under TMPDIR.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvane::fuzz {

// Writes the `size` bytes at `data` to the scratch file named after `target` and returns its path.
inline const std::string& write_scratch(const char* target, const void* data, size_t size) {
  static const std::string path = [&] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/orvane-fuzz-" + target + "-" + std::to_string(::getpid()) + ".mat";
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}

}  // namespace orvane::fuzz
