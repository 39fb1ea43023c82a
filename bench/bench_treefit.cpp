// One forest-epoch of the tree trainer at the size of a real scene: the root node of all classes,
// forests of one epoch each (one training step, then the validation that ends the budget), timed
// per forest, and the process's peak resident memory.
//
//   cmake --build build --target bench_treefit
//   build/bench_treefit [DATA.mat GT.mat] [FORESTS]
//
// Without paths it uses the Salinas-A scene beside the repository (../shared/data/salinasA, run from
// the repository root). Each forest also builds its network and copies its kept weights.
#include <ATen/Parallel.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "bench_util.h"
#include "orvane/core/allocator.h"
#include "orvane/datasets/cubeload.h"
#include "orvane/ruru/treefit.h"

int main(int argc, char** argv) {
  using namespace orvane;
  using bench::peak_rss_mib;
  // The allocator settings of the program's entry.
  orvane::tune_allocator();
  const std::string dir = "../shared/data/salinasA";
  const std::string data = argc > 2 ? argv[1] : dir + "/SalinasA_corrected.mat";
  const std::string gt = argc > 2 ? argv[2] : dir + "/SalinasA_gt.mat";
  const int forests = argc > 3 ? std::atoi(argv[3]) : (argc == 2 ? std::atoi(argv[1]) : 3);

  HyperspectralDataset train_ds(data, gt, HyperspectralDatasetOptions().split("train"));
  TreeNode root;
  for (int64_t c = 1; c < train_ds.num_classes; ++c) {
    if ((train_ds.labels == c).any().item<bool>()) root.classes.push_back(c);
  }
  std::printf("scene %lld x %lld x %lld, %zu classes with pixels, %d threads\n",
              static_cast<long long>(train_ds.data.size(1)), static_cast<long long>(train_ds.data.size(2)),
              static_cast<long long>(train_ds.num_bands), root.classes.size(), at::get_num_threads());

  const TrainTreeOptions options = TrainTreeOptions()
                                       .base_epochs(1)
                                       .val_interval(1)
                                       .num_forests(forests)
                                       .device(at::kCPU);
  std::ostringstream console;
  auto* old = std::cout.rdbuf(console.rdbuf());
  const auto t0 = std::chrono::steady_clock::now();
  train_node(root, train_ds.data, train_ds.labels, static_cast<int64_t>(root.classes.size()), train_ds.train_coords,
             train_ds.val_coords, std::nullopt, options);
  const double total = bench::seconds_since(t0);
  std::cout.rdbuf(old);
  std::printf("forests: %d, total %.3f s, %.3f s per forest-epoch (training step + validation)\n", forests, total,
              total / forests);
  std::printf("peak memory: %.1f MiB\n", peak_rss_mib());
  return 0;
}
