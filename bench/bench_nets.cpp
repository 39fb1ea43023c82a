// Times one training step (forward, loss, backward, optimiser step) and one evaluation forward of
// the segmentation network at two scene sizes, and the fingerprint encoder over a whole scene;
// reports the process's peak resident memory after each part.
//   build/bench_nets [repeats]
// Compare allocator settings with MALLOC_MMAP_THRESHOLD_=268435456 MALLOC_TRIM_THRESHOLD_=1073741824.
#include <ATen/Parallel.h>
#include <sys/resource.h>
#include <torch/nn/module.h>
#include <torch/optim/adamw.h>
#include <torch/utils.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "orvane/core/memformat.h"
#include "orvane/models/bandprint.h"
#include "orvane/models/fullseg.h"
#include "orvane/models/losses.h"

namespace {

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One untimed warm-up call, then `repeats` timed calls; prints the mean and the fastest.
void time_it(const std::string& what, int repeats, const std::function<void()>& step) {
  step();
  double total = 0, best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    step();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += s;
    best = std::min(best, s);
  }
  std::printf("%-44s mean %7.3f s  best %7.3f s  peak RSS %8.1f MiB\n", what.c_str(), total / repeats, best,
              peak_mib());
  std::fflush(stdout);
}

void network(int64_t h, int64_t w, int64_t bands, int64_t classes, int repeats) {
  using namespace orvane;
  torch::manual_seed(0);
  HyperspectralNet net(HyperspectralNetOptions(bands, classes));
  // As the trainers run it: the 3-D stack in the channels-last-3-D layout.
  to_memory_format(*net->spectral_3d->stack, at::MemoryFormat::ChannelsLast3d);
  torch::optim::AdamW optimiser(net->parameters(), torch::optim::AdamWOptions(1e-3).weight_decay(1e-4));
  auto criterion = build_criterion("ce");
  at::Tensor x = torch::rand({1, bands, h, w});
  at::Tensor labels = torch::randint(0, classes, {1, h, w});
  const std::string size = std::to_string(h) + "x" + std::to_string(w) + "x" + std::to_string(bands);
  net->train();
  time_it("network training step " + size, repeats, [&] {
    optimiser.zero_grad();
    at::Tensor loss = criterion->forward(net(x), labels);
    loss.backward();
    optimiser.step();
    (void)loss.item<float>();
  });
  net->eval();
  time_it("network evaluation forward " + size, repeats, [&] {
    torch::NoGradGuard no_grad;
    (void)net(x).sum().item<float>();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 2;
  const char* mmap = std::getenv("MALLOC_MMAP_THRESHOLD_");
  std::printf("threads %d, MALLOC_MMAP_THRESHOLD_=%s, repeats %d\n", at::get_num_threads(), mmap ? mmap : "(default)",
              repeats);
  network(83, 86, 204, 7, repeats);
  network(145, 145, 200, 17, repeats);

  torch::manual_seed(0);
  orvane::SpectralSSMEncoder encoder;
  encoder->eval();
  at::Tensor scene = torch::rand({1, 200, 145, 145});
  time_it("encoder evaluation forward 145x145x200", repeats, [&] {
    torch::NoGradGuard no_grad;
    (void)encoder(scene).sum().item<float>();
  });
  return 0;
}
