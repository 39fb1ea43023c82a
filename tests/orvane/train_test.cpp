/*
 * Runs the train command as a separate process and checks how it treats its command line: the help
 * text, and the refusal of missing, unknown or malformed options. Both tests build the command
 * with one helper and judge the run by its exit code and its two output streams, so no scene file
 * is needed.
 */
#include "orvane/train.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace orvane::train {
namespace {

// --- the command line ---

std::string train_cmd(const std::string& options) { return std::string(ORVANE_BIN) + " train " + options; }

TEST(TrainOptions, HelpShowsDescriptionAndEveryOption) {
  auto r = testing::run(train_cmd("--help"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("ORVANE — Hyperspectral Segmentation Training"), std::string::npos);
  size_t at = 0;
  for (const char* name : {"--data", "--gt", "--train_ratio", "--val_ratio", "--base_filters", "--num_filters",
                           "--num_blocks", "--epochs", "--lr", "--seed", "--loss", "--focal_gamma", "--fp16",
                           "--out-dir", "--save", "--log"}) {
    // The search starts at the previous hit, so the names must appear in the listed order. The
    // trailing space stops a name from matching the beginning of a longer one.
    size_t pos = r.out.find(std::string(name) + " ", at);
    ASSERT_NE(pos, std::string::npos) << name << " missing or out of order";
    at = pos;
  }
  EXPECT_NE(r.out.find("Focal loss gamma — higher values focus more on hard examples (default: 2.0)"),
            std::string::npos);
}

TEST(TrainOptions, ErrorsPrintUsageExitTwoAndTouchNothing) {
  testing::TempDir tmp;
  // Neither input file exists, so an exit code of 2 that names the bad option shows that options
  // are checked before the scene is opened.
  const std::string files = "--data " + tmp.file("none.mat") + " --gt " + tmp.file("none_gt.mat") +
                            " --out-dir " + tmp.file("out");
  struct Case {
    std::string options, says;
  };
  // 0x10 must be refused, not read as 16.
  for (const Case& c : std::vector<Case>{{"", "--data"},
                                         {"--out-dir " + tmp.file("out"), "--gt"},
                                         {files + " --loss hinge", "hinge"},
                                         {files + " --epochs ten", "ten"},
                                         {files + " --epochs 0x10", "0x10"},
                                         {files + " --lr fast", "fast"},
                                         {files + " --frobnicate 3", "frobnicate"}}) {
    auto r = testing::run(train_cmd(c.options));
    EXPECT_EQ(r.exit_code, 2) << c.options;
    EXPECT_NE(r.err.find("--data"), std::string::npos) << "usage expected: " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.options << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.options;
    EXPECT_FALSE(testing::exists(tmp.file("out"))) << c.options;
  }
}

}  // namespace
}  // namespace orvane::train
