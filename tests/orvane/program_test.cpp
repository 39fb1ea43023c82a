#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_util.h"

namespace orvane {
namespace {

TEST(Program, HelpListsCommands) {
  auto r = testing::run(std::string(ORVANE_BIN) + " --help");
  EXPECT_EQ(r.exit_code, 0);
  for (const char* c : {"train", "grovecmd", "predict"}) EXPECT_NE(r.out.find(c), std::string::npos);
}

TEST(Program, UnknownCommandIsAnOptionError) {
  auto r = testing::run(std::string(ORVANE_BIN) + " frobnicate");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("usage:"), std::string::npos);
  EXPECT_TRUE(r.out.empty());
}

// Under any address-space limit the program ends with a message: the loader's where its libraries
// do not fit, else its own (a library's start-up that runs out of memory, the matrix library
// waiting for a buffer it cannot map); it never waits for ever and never aborts.
TEST(Program, EveryAddressSpaceLimitEndsWithAMessage) {
  int own = 0;
  for (int mb = 400; mb <= 900; mb += 25) {
    const std::string limit = "ulimit -v " + std::to_string(int64_t{mb} * 1000000 / 1024) + "; ";
    auto r = testing::run(limit + "OMP_NUM_THREADS=1 timeout 60 " + ORVANE_BIN + " --help");
    if (r.exit_code == 0) continue;
    if (r.exit_code == 127) {
      EXPECT_NE(r.err.find("error while loading shared libraries"), std::string::npos) << mb << " MB: " << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << mb << " MB: " << r.err;
    EXPECT_EQ(r.err.rfind("orvane: ", 0), 0u) << mb << " MB: " << r.err;
    EXPECT_NE(r.err.find("address"), std::string::npos) << mb << " MB: " << r.err;
    ++own;
  }
  EXPECT_GT(own, 0);
}

// Under an address-space limit a run is counted as address space before its work: what the
// process has mapped beside what it will hold. One beyond the limit is refused with its need and
// the limit, leaving nothing behind; under a limit that holds it, it runs.
TEST(Program, AnAddressSpaceLimitIsCheckedBeforeTheWork) {
  testing::TempDir dir;
  testing::make_scene(dir.path(), "--height 32 --width 32 --bands 8 --classes 3");
  const std::string scene = " --data " + dir.file("scene.mat") + " --gt " + dir.file("scene_gt.mat");
  const std::string sizes = " --num_filters 1 --num_blocks 1 --base_filters 2";
  struct Case {
    const char* command;
    std::string options;
  };
  const Case cases[] = {
      {"train", scene + sizes + " --epochs 1"},
      {"grovecmd", scene + sizes + " --epochs 1 --ssm_epochs 1 --min_epochs 0 --forests 1 --leaf_forests 1 --d_model 4 --d_state 2"},
  };
  for (const Case& c : cases) {
    auto run = [&](int mb, const std::string& out) {
      return testing::run("ulimit -v " + std::to_string(int64_t{mb} * 1000000 / 1024) + "; OMP_NUM_THREADS=1 " + ORVANE_BIN + " " +
                          c.command + c.options + " --out-dir " + out);
    };
    auto refused = run(900, dir.file(std::string(c.command) + "_refused"));
    EXPECT_EQ(refused.exit_code, 1) << c.command << ": " << refused.err;
    EXPECT_NE(refused.err.find(" GB of address space ("), std::string::npos) << c.command << ": " << refused.err;
    EXPECT_NE(refused.err.find("), more than this process's address-space limit (0.9 GB)\n"), std::string::npos)
        << c.command << ": " << refused.err;
    EXPECT_FALSE(testing::exists(dir.file(std::string(c.command) + "_refused")));
    auto ran = run(2500, dir.file(std::string(c.command) + "_ran"));
    EXPECT_EQ(ran.exit_code, 0) << c.command << ": " << ran.err;
  }
}

}  // namespace
}  // namespace orvane
