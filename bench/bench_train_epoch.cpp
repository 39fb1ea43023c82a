// One training epoch of the flat command at the size of a real scene: seconds per epoch (one
// forward, backward and optimiser step over the whole scene), seconds per validation pass, and the
// process's peak resident memory.
//
//   cmake --build build --target bench_train_epoch
//   build/bench_train_epoch [DATA.mat GT.mat] [EPOCHS]
//
// Without paths it uses the Salinas-A scene beside the repository (../shared/data/salinasA, run from
// the repository root).
#include <torch/optim/adamw.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "orvane/core/loader.h"
#include "orvane/core/params.h"
#include "orvane/datasets/cubeload.h"
#include "orvane/models/fullseg.h"
#include "orvane/models/losses.h"
#include "orvane/utils/metrics.h"

int main(int argc, char** argv) {
  using namespace orvane;
  using bench::peak_rss_mib;
  using bench::seconds_since;
  const std::string dir = "../shared/data/salinasA";
  std::string data = argc > 2 ? argv[1] : dir + "/SalinasA_corrected.mat";
  std::string gt = argc > 2 ? argv[2] : dir + "/SalinasA_gt.mat";
  int epochs = argc > 3 ? std::atoi(argv[3]) : (argc == 2 ? std::atoi(argv[1]) : 3);

  torch::manual_seed(42);
  HyperspectralDataset train_ds(data, gt, HyperspectralDatasetOptions().split("train"));
  HyperspectralDataset val_ds(data, gt, HyperspectralDatasetOptions().split("val"));
  SampleLoader train_loader(train_ds);
  SampleLoader val_loader(val_ds);
  HyperspectralNet model(HyperspectralNetOptions(train_ds.num_bands, train_ds.num_classes));
  auto criterion = build_criterion("ce", 2.0, 0);
  torch::optim::AdamW optimizer(model->parameters(), torch::optim::AdamWOptions(1e-4).weight_decay(1e-4));
  std::printf("scene %lld bands, %lld classes, %lld parameters, %d threads\n",
              static_cast<long long>(train_ds.num_bands), static_cast<long long>(train_ds.num_classes),
              static_cast<long long>(count_parameters(*model)), at::get_num_threads());

  double total = 0.0;
  for (int epoch = 1; epoch <= epochs; ++epoch) {
    auto t0 = std::chrono::steady_clock::now();
    model->train();
    double fwd = 0, bwd = 0;
    for (auto [x, y] : train_loader) {
      optimizer.zero_grad();
      auto t1 = std::chrono::steady_clock::now();
      at::Tensor loss = criterion->forward(model->forward(x), y);
      fwd = seconds_since(t1);
      t1 = std::chrono::steady_clock::now();
      loss.backward();
      bwd = seconds_since(t1);
      optimizer.step();
    }
    double s = seconds_since(t0);
    if (epoch > 1 || epochs == 1) total += s;
    std::printf("epoch %d: %.3f s (forward %.3f, backward %.3f)\n", epoch, s, fwd, bwd);
  }
  auto t0 = std::chrono::steady_clock::now();
  model->eval();
  {
    torch::NoGradGuard no_grad;
    for (auto [x, y] : val_loader) {
      auto m = compute_metrics(model->forward(x), y, train_ds.num_classes);
      std::printf("validation mIoU %.4f\n", m.miou);
    }
  }
  double val_s = seconds_since(t0);
  int timed = epochs > 1 ? epochs - 1 : epochs;
  std::printf("seconds per epoch (mean of %d after the first): %.3f\n", timed, total / timed);
  std::printf("validation pass: %.3f s\n", val_s);
  std::printf("peak memory: %.1f MiB\n", peak_rss_mib());
  return 0;
}
