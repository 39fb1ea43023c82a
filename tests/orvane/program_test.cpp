/*
 * Runs the built program through the shell helper to check its top level: help names the commands,
 * and an unknown command exits with 2, usage on stderr.
 */
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvane
