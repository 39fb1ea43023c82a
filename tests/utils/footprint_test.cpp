#include "orvane/utils/footprint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orvane/core/errors.h"
#include "orvane/core/memory.h"

namespace orvane {
namespace {

const SceneSizes kScene{83, 86, 204, 15, 8};  // Salinas-A

HyperspectralNetOptions net() { return HyperspectralNetOptions(1, 1); }

// Every size that allocates memory makes the estimate of the run that uses it larger.
TEST(Footprint, EverySizeThatAllocatesCounts) {
  struct Case {
    const char* name;
    std::function<uint64_t(int64_t)> need;  // for a factor of 1 and of 2
  };
  auto scaled = [](int64_t k, SceneSizes s, int64_t SceneSizes::*size) {
    s.*size *= k;
    return s;
  };
  const Case cases[] = {
      {"train: bands",
       [&](int64_t k) { return train_footprint(scaled(k, kScene, &SceneSizes::bands), net()).total(); }},
      {"train: height",
       [&](int64_t k) { return train_footprint(scaled(k, kScene, &SceneSizes::height), net()).total(); }},
      {"train: classes",
       [&](int64_t k) { return train_footprint(scaled(k, kScene, &SceneSizes::num_classes), net()).total(); }},
      {"train: filters", [&](int64_t k) { return train_footprint(kScene, net().num_filters(8 * k)).total(); }},
      {"train: blocks", [&](int64_t k) { return train_footprint(kScene, net().num_blocks(3 * k)).total(); }},
      {"train: base width", [&](int64_t k) { return train_footprint(kScene, net().base_filters(32 * k)).total(); }},
  };
  for (const Case& c : cases) EXPECT_GT(c.need(2), c.need(1)) << c.name;
}

// A scene of 40,000 bands asks for more than any machine has: its recalibration layers alone hold
// 2 x 320,000 x 20,000 weights, each kept seven times over in training. Salinas-A fits. The refusal names the file, the
// need, its largest part and the machine's memory.
TEST(Footprint, ARunBeyondTheMachineIsRefusedWithItsNeed) {
  const SceneSizes wide{16, 32, 40000, 3, 4};
  EXPECT_GT(train_footprint(wide, net()).total(), 7 * 4 * 2 * uint64_t{320000} * 20000);
  EXPECT_NO_THROW(require_memory(train_footprint(kScene, net()), "a.mat", kScene, "training the network"));
  try {
    require_memory(train_footprint(wide, net()), "a.mat", wide, "training the network");
    FAIL();
  } catch (const ValueError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("a.mat: training the network on this scene of 16 x 32 pixels and 40000 bands needs about ", 0),
              0u)
        << what;
    EXPECT_NE(what.find(" GB of memory ("), std::string::npos) << what;
    EXPECT_NE(what.find(" GB of it for training the network), more than this machine's memory (" +
                        gigabytes(machine_memory()) + ")"),
              std::string::npos)
        << what;
  }
}

// Peaks measured (/usr/bin/time %M, this kind of machine, 8 threads) of runs that work: the estimate
// lies above each, and less than half as much again, so that a machine of one and a half times
// the peak is not refused the run.
TEST(Footprint, BoundsMeasuredPeaksClosely) {
  struct Case {
    const char* name;
    uint64_t estimate, peak;
  };
  const HyperspectralNetOptions largest = net().num_filters(64).num_blocks(16).base_filters(256);
  const Case cases[] = {
      {"train, the largest sizes, 32 x 32 x 8", train_footprint({32, 32, 8, 4, 4}, largest).total(),
       uint64_t{13214792} << 10},
      // Below the volume our 3-D kernels take, the library's convolution unfolds its input.
      {"train, default sizes, 64 x 64 x 32, 16 classes", train_footprint({64, 64, 32, 17, 4}, net()).total(),
       uint64_t{707832} << 10},
      {"train, default sizes, 145 x 145 x 200, 16 classes", train_footprint({145, 145, 200, 17, 4}, net()).total(),
       uint64_t{1666104} << 10},
      // Filters x bands x height of 20480 and of 20992, each side of where the library stops
      // unfolding (on one thread).
      {"train, base width 8, 64 x 64 x 40", train_footprint({64, 64, 40, 17, 4}, net().base_filters(8)).total(),
       uint64_t{578820} << 10},
      {"train, base width 8, 64 x 64 x 41", train_footprint({64, 64, 41, 17, 4}, net().base_filters(8)).total(),
       uint64_t{312048} << 10},
  };
  for (const Case& c : cases) {
    EXPECT_GT(c.estimate, c.peak) << c.name;
    EXPECT_LT(c.estimate, c.peak + c.peak / 2) << c.name;
  }
}

}  // namespace
}  // namespace orvane
