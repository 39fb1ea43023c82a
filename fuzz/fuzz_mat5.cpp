// libFuzzer target: the reader of version 5 MAT-files. The bytes after the first are the file; when
// the first byte is odd, every top-level matrix element of it is deflated before it is read, so
// that mutations of a variable's bytes reach the inflating reader too. The file is listed and every
// real numeric variable it lists is read, each value touched. Only the reader's FileError may come
// out; anything else (a crash, a sanitizer report, another exception) is a finding.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvane/core/errors.h"
#include "orvane/io/mat5.h"
#include "scratch_file.h"

namespace {

std::string store_u32(uint32_t v, bool swap) {
  if (swap) v = __builtin_bswap32(v);
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

// The file with each top-level matrix element (type 14) deflated into a compressed one (type 15),
// as far as its tags lie within it; the rest as it is.
std::string deflate_matrices(const std::string& file) {
  if (file.size() < 128) return file;
  const bool swap = file[126] == 'M';
  std::string out = file.substr(0, 128);
  size_t at = 128;
  while (file.size() - at >= 8) {
    const auto* tag = reinterpret_cast<const unsigned char*>(file.data() + at);
    const uint32_t type = orvane::mat5::load_u32(tag, swap), bytes = orvane::mat5::load_u32(tag + 4, swap);
    if (type != 14 || bytes > file.size() - at - 8) break;
    uLongf size = compressBound(8 + bytes);
    std::string deflated(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(file.data() + at),
                  8 + bytes, 1) != Z_OK) {
      break;
    }
    out += store_u32(15, swap) + store_u32(static_cast<uint32_t>(size), swap) + deflated.substr(0, size);
    at += 8 + bytes;
  }
  return out + file.substr(at);
}

size_t class_value_size(uint32_t class_code) {
  switch (class_code) {
    case 6: case 14: case 15: return 8;
    case 7: case 12: case 13: return 4;
    case 10: case 11: return 2;
    default: return 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) file = deflate_matrices(file);
  const std::string& path = orvane::fuzz::write_scratch("mat5", file.data(), file.size());
  try {
    for (const orvane::mat5::Variable& v : orvane::mat5::list(path, file.size(), 1000)) {
      if (!v.problem.empty() || v.class_code < 6 || v.class_code > 15 || v.is_complex) continue;
      try {
        unsigned sum = 0;
        orvane::mat5::read_values(path, v.offset, v.name, v.dims, [&](uint32_t class_code, const void* values, size_t n) {
          const auto* p = static_cast<const unsigned char*>(values);
          for (size_t i = 0; i < n * class_value_size(class_code); ++i) sum += p[i];
        });
        volatile unsigned sink = sum;
        (void)sink;
      } catch (const orvane::FileError&) {
      }
    }
  } catch (const orvane::FileError&) {
  }
  ::unlink(path.c_str());
  return 0;
}
