// Reading a version 7.3 MAT-file: listed and read in child processes (MatFile) against matio in
// this process, on a version 7.3 copy of a given scene file, e.g.
//   build/bench_matfile_v73 .../SalinasA_corrected.mat
#include <matio.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

#include "bench_util.h"
#include "orvane/io/matfile.h"

namespace {

// Copies every variable of `from` into a new version 7.3 file `to`.
bool copy_as_v73(const std::string& from, const std::string& to) {
  mat_t* in = Mat_Open(from.c_str(), MAT_ACC_RDONLY);
  mat_t* out = Mat_CreateVer(to.c_str(), nullptr, MAT_FT_MAT73);
  bool ok = in && out;
  while (ok) {
    matvar_t* v = Mat_VarReadNext(in);
    if (!v) break;
    ok = Mat_VarWrite(out, v, MAT_COMPRESSION_NONE) == 0;
    Mat_VarFree(v);
  }
  if (in) Mat_Close(in);
  if (out) Mat_Close(out);
  return ok;
}

// The fastest of ten calls after a warm-up call, in milliseconds.
double best_ms(const std::function<void()>& f) { return orvane::bench::best_of(10, f) * 1e3; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_matfile_v73 SCENE.mat\n";
    return 2;
  }
  const std::string copy = "/tmp/bench_matfile_v73-" + std::to_string(::getpid()) + ".mat";
  if (!copy_as_v73(argv[1], copy)) {
    std::cerr << "cannot copy " << argv[1] << " as version 7.3\n";
    return 1;
  }
  size_t values = 0;
  const double isolated = best_ms([&] {
    orvane::MatFile f(copy);
    values = 0;
    for (const orvane::MatVarInfo& v : f.variables()) {
      if (v.kind == orvane::MatKind::numeric && !v.is_complex) values += f.read_float32(v.name).values.size();
    }
  });
  const double in_process = best_ms([&] {
    mat_t* m = Mat_Open(copy.c_str(), MAT_ACC_RDONLY);
    while (matvar_t* v = Mat_VarReadNext(m)) Mat_VarFree(v);
    Mat_Close(m);
  });
  std::remove(copy.c_str());
  std::cout << "version 7.3 copy, " << values << " values: best of 10\n"
            << "  MatFile, listed and read in child processes: " << isolated << " ms\n"
            << "  matio in this process (no checks, no conversion): " << in_process << " ms\n";
}
