// Writes the seed corpora of the fuzz targets: small MAT-files of every version and variable kind
// (as the tests write them) into OUT/matfile, the version 5 ones and some written by hand (the other
// byte order, the small-element form, doubles stored as integers, an object and the subsystem data
// after it, uint32 sizes and UTF-8 names) into OUT/mat5, each behind the byte that says whether the
// target deflates its elements, and tensor archives and pickle streams of small value trees into
// OUT/archive. The golden files of tests/fixtures are added by scripts/fuzz.sh.
#include <torch/torch.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "datasets/mat5_bytes.h"
#include "datasets/mat_writer.h"
#include "orvane/io/archive.h"

using orvane::testing::MatVersion;
using orvane::testing::MatWriter;

namespace {

void write_mat_seeds(const std::string& dir) {
  const std::vector<float> cube = [] {
    std::vector<float> v(4 * 5 * 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 7) * 0.5f;
    return v;
  }();
  const std::vector<uint8_t> labels = {0, 1, 1, 2, 0, 1, 2, 2, 0, 1, 1, 2, 0, 2, 1, 1, 0, 1, 2, 2};
  for (MatVersion v : {MatVersion::v4, MatVersion::v5, MatVersion::v5z, MatVersion::v73}) {
    const std::string tag = orvane::testing::version_name(v);
    if (v == MatVersion::v4) {  // matrices of a few element types only
      MatWriter(dir + "/matrices-v4.mat", v)
          .numeric<double>("d", {4, 5}, std::vector<double>(cube.begin(), cube.begin() + 20))
          .numeric<int16_t>("i", {1, 3}, {-1, 0, 7})
          .numeric<uint8_t>("labels", {4, 5}, labels);
      continue;
    }
    MatWriter(dir + "/scene-" + tag + ".mat", v)
        .numeric<float>("cube", {4, 5, 3}, cube)
        .numeric<uint8_t>("labels", {4, 5}, labels);
    MatWriter(dir + "/types-" + tag + ".mat", v)
        .numeric<double>("d", {2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8})
        .numeric<int16_t>("i", {1, 3}, {-1, 0, 7})
        .numeric<uint64_t>("u", {1, 1}, {9})
        .numeric<int32_t>("labels", {2, 2}, {0, 1, 2, 1});
    MatWriter(dir + "/kinds-" + tag + ".mat", v)
        .logical("mask", {2, 2}, {1, 0, 0, 1})
        .complex_values("z", {2, 1})
        .text("t", "hello")
        .cell("c", {1, 2})
        .structure("s", {1, 1})
        .sparse("sp")
        .numeric<double>("cube", {2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  }
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void write_mat5_seeds(const std::string& matfile_dir, const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(matfile_dir)) {
    const std::string name = e.path().filename().string();
    if (name.find("-v5") == std::string::npos) continue;
    std::ifstream in(e.path(), std::ios::binary);
    write_bytes(dir + "/" + name, std::string(1, '\0') + std::string(std::istreambuf_iterator<char>(in), {}));
  }
  using namespace orvane::testing;
  for (bool big_endian : {false, true}) {
    const Mat5Bytes m(big_endian);
    const std::string file = m.file({
        m.numeric<float>(mx_single, {4, 5, 3}, "cube", mi_single, std::vector<float>(60, 0.5f)),
        m.numeric<uint8_t>(mx_double, {4, 5}, "labels", mi_uint8, std::vector<uint8_t>(20, 2)),
        m.numeric<int16_t>(mx_double, {1, 3}, "as_i16", mi_int16, {-5, 0, 300}),
        m.matrix(m.matrix_header(mx_int16, {1, 2}, "sm") + m.small_element(mi_int16, bytes_of<int16_t>({-3, 4}), 2)),
        m.matrix(m.element(mi_uint32, bytes_of<uint32_t>({17, 0}), 4) + m.element(mi_int8, "handle")),
        m.matrix(""),
        m.string_array("names"),
        m.matrix(m.matrix_header(mx_double, {2, 2}, "sizes_u32", 0, mi_uint32) + m.element(mi_double, bytes_of<double>({1, 2, 3, 4}), 8)),
        m.matrix(m.matrix_header(mx_uint8, {1, 2}, "name_utf8", 0, mi_int32, mi_utf8) + m.element(mi_uint8, "\x01\x02")),
        m.matrix(m.matrix_header(mx_uint8, {1, 1}, "u8", 0, mi_uint32, mi_utf8) + m.small_element(mi_uint8, "\x03")),
    }, m.subsystem());
    for (char deflate : {'\0', '\1'}) {
      write_bytes(dir + "/hand-" + (big_endian ? "be" : "le") + (deflate ? "-deflated" : "") + ".mat",
                  std::string(1, deflate) + file);
    }
  }
}

void write_archive_seeds(const std::string& dir) {
  torch::manual_seed(1);
  at::Tensor base = torch::arange(12, torch::kFloat);
  orvane::ValueMap params;
  params.set("conv.weight", torch::randn({2, 1, 3, 3}));
  params.set("bn.num_batches_tracked", torch::tensor(int64_t{4}));
  params.set("view", base.reshape({3, 4}).t());
  params.set("tail", base.slice(0, 8));
  orvane::ValueMap tree;
  tree.set("forests", orvane::ValueList{orvane::Value(params), orvane::Value()});
  tree.set(3, orvane::ValueList{1, -1, int64_t{1} << 40, true, false, "text"});
  tree.set("types", orvane::ValueList{torch::ones({2}, torch::kDouble), torch::ones({2}, torch::kHalf),
                                      torch::tensor({1, 2}, torch::kInt), torch::tensor({true, false})});
  for (const auto& [name, value] : {std::pair{"params", orvane::Value(params)}, std::pair{"tree", orvane::Value(tree)}}) {
    write_bytes(dir + "/" + name + ".pt", orvane::archive_bytes(value));
    write_bytes(dir + "/" + name + ".pkl", orvane::pickle_bytes(value));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds OUT_DIR\n");
    return 2;
  }
  const std::string out = argv[1];
  std::filesystem::create_directories(out + "/matfile");
  std::filesystem::create_directories(out + "/archive");
  std::filesystem::create_directories(out + "/mat5");
  write_mat_seeds(out + "/matfile");
  write_mat5_seeds(out + "/matfile", out + "/mat5");
  write_archive_seeds(out + "/archive");
  return 0;
}
