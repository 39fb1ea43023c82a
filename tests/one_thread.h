// A fixture for tests that train on tiny scenes: with the library's default thread pool every
// small operation pays for waking the pool, which dominates on a loaded machine, so they run on
// one thread unless OMP_NUM_THREADS names a count (as when a golden comparison is measured
// across thread counts).
#pragma once

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace orvane::testing {

class OneThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_ = at::get_num_threads();
    if (!std::getenv("OMP_NUM_THREADS")) at::set_num_threads(1);
  }
  void TearDown() override { at::set_num_threads(threads_); }

 private:
  int threads_ = 1;
};

}  // namespace orvane::testing
