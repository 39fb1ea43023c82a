// Construction time of the dataset (read, normalise, split) for a scene given as its two MAT-files,
// e.g. build/cubeload_bench .../SalinasA_corrected.mat .../SalinasA_gt.mat
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

#include "orvane/datasets/cubeload.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: cubeload_bench DATA.mat GT.mat\n";
    return 2;
  }
  const std::string data = argv[1], gt = argv[2];
  for (bool min_max : {false, true}) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      orvane::HyperspectralDataset ds(data, gt, orvane::HyperspectralDatasetOptions().split("test").use_fp16(min_max));
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::cout << (min_max ? "min-max" : "z-score") << ": best of 5 constructions " << best * 1e3 << " ms\n";
  }
}
