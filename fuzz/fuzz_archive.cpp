// libFuzzer target: the bytes given to the guarded reader of tensor archives and pickle streams,
// then the result taken as a parameter map. Only the reader's own errors may come out; anything
// else (a crash, a sanitizer report, another exception) is a finding.
#include <cstdint>
#include <string_view>
#include <vector>

#include <ATen/ATen.h>

#include "orvane/io/archive.h"
#include "orvane/core/errors.h"

namespace {

// Every byte a tensor view covers is read here, in instrumented code, so that a view reaching past
// its storage shows as an overflow (the tensor library itself is not instrumented).
unsigned touch_tensor(const at::Tensor& t) {
  if (t.numel() == 0 || t.numel() > (int64_t{1} << 20)) return 0;
  const auto* base = static_cast<const unsigned char*>(t.storage().data());
  const int64_t item = static_cast<int64_t>(t.element_size());
  unsigned acc = 0;
  std::vector<int64_t> index(static_cast<size_t>(t.dim()), 0);
  for (int64_t n = 0; n < t.numel(); ++n) {
    int64_t offset = t.storage_offset();
    for (int64_t d = 0; d < t.dim(); ++d) offset += index[static_cast<size_t>(d)] * t.stride(d);
    for (int64_t b = 0; b < item; ++b) acc += base[offset * item + b];
    for (int64_t d = t.dim() - 1; d >= 0; --d) {
      if (++index[static_cast<size_t>(d)] < t.size(d)) break;
      index[static_cast<size_t>(d)] = 0;
    }
  }
  return acc;
}

unsigned touch(const orvane::Value& v) {
  unsigned acc = 0;
  if (v.is_tensor()) {
    acc += touch_tensor(v.as_tensor());
  } else if (v.is_list()) {
    for (const orvane::Value& x : v.as_list()) acc += touch(x);
  } else if (v.is_map()) {
    for (const auto& [k, x] : v.as_map()) acc += touch(x);
  }
  return acc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    orvane::Value v = orvane::read_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    volatile unsigned sink = touch(v);
    (void)sink;
    try {
      orvane::to_param_map(v);
    } catch (const orvane::TypeError&) {
    }
  } catch (const orvane::FileError&) {
  }
  return 0;
}
