// Writes a small synthetic scene: a cube H x W x B ("cube" in <out>/scene.mat) and its label map
// H x W ("labels" in <out>/scene_gt.mat). Classes sit in rectangular blocks with distinct smooth
// spectra plus a little noise; a one-pixel unlabelled (0) border runs between the blocks.
#include <matio.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string out_dir = ".";
  size_t height = 24, width = 24, bands = 16, classes = 4;
  uint32_t seed = 7;
  int version = 5;
};

int usage() {
  std::fprintf(stderr,
               "usage: make_scene OUT_DIR [--height H] [--width W] [--bands B] [--classes K] "
               "[--seed S] [--v73]\n");
  return 2;
}

bool write_var(const std::string& path, const char* name, matio_classes cls, matio_types type,
               size_t* dims, void* data, mat_ft version) {
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
  if (!mat) return false;
  matvar_t* var = Mat_VarCreate(name, cls, type, 2 + (dims[2] > 0), dims, data, 0);
  bool ok = var && Mat_VarWrite(mat, var, version == MAT_FT_MAT73 ? MAT_COMPRESSION_NONE
                                                                     : MAT_COMPRESSION_ZLIB) == 0;
  Mat_VarFree(var);
  Mat_Close(mat);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) return usage();
  o.out_dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--v73") {
      o.version = 73;
      continue;
    }
    if (i + 1 >= argc) return usage();
    long v = std::strtol(argv[++i], nullptr, 10);
    if (v <= 0) return usage();
    if (a == "--height") o.height = v;
    else if (a == "--width") o.width = v;
    else if (a == "--bands") o.bands = v;
    else if (a == "--classes") o.classes = v;
    else if (a == "--seed") o.seed = static_cast<uint32_t>(v);
    else return usage();
  }
  const size_t H = o.height, W = o.width, B = o.bands, K = o.classes;
  // Blocks on a grid of ceil(sqrt(K)) columns.
  size_t cols = static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(K))));
  size_t rows = (K + cols - 1) / cols;
  std::vector<uint8_t> labels(H * W, 0);
  auto block = [](size_t i, size_t n, size_t parts) { return i * parts / n; };
  // A pixel on the outer edge or on the first row or column of a block stays unlabelled.
  auto gap = [&](size_t i, size_t n, size_t parts) {
    return i == 0 || i + 1 == n || block(i, n, parts) != block(i - 1, n, parts);
  };
  for (size_t r = 0; r < H; ++r) {
    for (size_t c = 0; c < W; ++c) {
      size_t k = block(r, H, rows) * cols + block(c, W, cols);
      if (k < K && !gap(r, H, rows) && !gap(c, W, cols)) labels[r + H * c] = static_cast<uint8_t>(k + 1);
    }
  }
  std::mt19937 gen(o.seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> cube(H * W * B);
  for (size_t r = 0; r < H; ++r) {
    for (size_t c = 0; c < W; ++c) {
      size_t k = labels[r + H * c];
      for (size_t b = 0; b < B; ++b) {
        double t = B > 1 ? static_cast<double>(b) / static_cast<double>(B - 1) : 0.0;
        // Each class has its own slope and bump; unlabelled pixels get a flat grey spectrum.
        double v = k == 0 ? 0.5
                          : 0.3 + 0.5 * t * std::cos(1.3 * static_cast<double>(k)) +
                                0.4 * std::exp(-40.0 * std::pow(t - static_cast<double>(k) / (K + 1.0), 2));
        cube[r + H * (c + W * b)] = static_cast<float>(v) + noise(gen);
      }
    }
  }
  mat_ft version = o.version == 73 ? MAT_FT_MAT73 : MAT_FT_MAT5;
  size_t cube_dims[3] = {H, W, B};
  size_t label_dims[3] = {H, W, 0};
  std::string cube_path = o.out_dir + "/scene.mat", gt_path = o.out_dir + "/scene_gt.mat";
  if (!write_var(cube_path, "cube", MAT_C_SINGLE, MAT_T_SINGLE, cube_dims, cube.data(), version) ||
      !write_var(gt_path, "labels", MAT_C_UINT8, MAT_T_UINT8, label_dims, labels.data(), version)) {
    std::fprintf(stderr, "make_scene: cannot write %s\n", o.out_dir.c_str());
    return 1;
  }
  std::printf("%s\n%s\n", cube_path.c_str(), gt_path.c_str());
  return 0;
}
