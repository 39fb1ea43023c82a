// libFuzzer target: the bytes as a MAT-file, opened, listed and read variable by variable, then
// taken as both files of a scene (cube and label map), as the training command reads them. Only the
// reader's own errors may come out; anything else (a crash, a sanitizer report, another exception)
// is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvane/core/errors.h"
#include "orvane/io/matfile.h"
#include "orvane/datasets/cubeload.h"
#include "scratch_file.h"

namespace {

template <typename F>
void expect_refusal_or_success(F&& f) {
  try {
    f();
  } catch (const orvane::FileError&) {
  } catch (const orvane::ValueError&) {
  } catch (const orvane::KeyError&) {
  } catch (const orvane::TypeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = orvane::fuzz::write_scratch("matfile", data, size);
  expect_refusal_or_success([&] {
    orvane::MatFile mat(path);
    for (const orvane::MatVarInfo& v : mat.variables()) {
      expect_refusal_or_success([&] { mat.read_float32(v.name); });
      expect_refusal_or_success([&] { mat.read_int64(v.name); });
    }
  });
  expect_refusal_or_success([&] { orvane::HyperspectralDataset(path, path); });
  ::unlink(path.c_str());
  return 0;
}
