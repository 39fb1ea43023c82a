#include "orvane/io/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_util.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using End = child::Outcome::End;

// A forked work's answer, its failures, and the bounds of its time and memory.
TEST(ForkedChild, OutcomeTable) {
  struct Case {
    const char* name;
    std::function<std::string()> work;
    child::Limits limits;
    End end;
    int status;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"an answer", [] { return std::string("bytes\0of the answer", 19); }, {}, End::exited, 0,
       std::string("bytes\0of the answer", 19)},
      {"a work that throws", []() -> std::string { throw std::runtime_error("no"); }, {}, End::exited, 2, ""},
      {"a signal", []() -> std::string { ::raise(SIGKILL); return ""; }, {}, End::signalled, SIGKILL, ""},
      {"past its time",
       [] {
         std::this_thread::sleep_for(30s);
         return std::string("late");
       },
       {.time = 300ms}, End::timed_out, 0, ""},
      {"past its memory",
       [] {
         std::vector<char> big(size_t{1} << 32, 1);
         return std::string(1, big.back());
       },
       {.memory_growth = uint64_t{64} << 20}, End::exited, 2, ""},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const child::Outcome got = child::run_forked(c.work, c.limits);
    EXPECT_EQ(got.end, c.end) << c.name;
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.output, c.output) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
}

// A child is killed when the process that started it dies, here by SIGKILL, which it cannot
// handle: no child of the program is left behind, blocked on a file.
TEST(ForkedChild, EndsWithTheProcessThatStartedIt) {
  testing::TempDir dir;
  const std::string pid_file = dir.file("pid");
  const pid_t middle = ::fork();
  if (middle == 0) {
    child::run_forked(
        [&] {
          std::ofstream(pid_file) << ::getpid() << "\n";
          std::this_thread::sleep_for(30s);
          return std::string();
        },
        {.time = 60s});
    ::_exit(0);
  }
  ASSERT_GT(middle, 0);
  pid_t worker = 0;
  for (int i = 0; i < 500 && worker == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream(pid_file) >> worker;
  }
  ::kill(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);
  ASSERT_GT(worker, 0);
  EXPECT_TRUE(testing::ends_soon(worker));
}

// A program is looked up in the absolute entries of PATH only: one that an empty entry, "." or a
// relative entry finds in the working folder is never run, and the search goes on past them.
TEST(ChildProgram, NeverRunFromTheWorkingFolder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.file("bin"));
  for (const char* tool : {"tool", "bin/tool"}) {
    std::ofstream(dir.file(tool)) << "#!/bin/sh\n: > ran\necho ran\n";
    ::chmod(dir.file(tool).c_str(), 0755);
  }
  const char* old_path = std::getenv("PATH");
  const std::string kept_path = old_path ? old_path : "";
  const std::filesystem::path kept_folder = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const char* path : {":/usr/bin", "/usr/bin:", "/usr/bin::/bin", ".", "./bin", "bin:/usr/bin", ""}) {
    ::setenv("PATH", path, 1);
    EXPECT_FALSE(child::run_program({"tool"}, {})) << "PATH=" << path;
    EXPECT_FALSE(testing::exists(dir.file("ran"))) << "PATH=" << path;
  }
  // An absolute entry after the skipped ones is searched.
  ::setenv("PATH", (":bin:" + dir.file("bin")).c_str(), 1);
  const std::optional<child::Outcome> ran = child::run_program({"tool"}, {});
  std::filesystem::current_path(kept_folder);
  old_path ? ::setenv("PATH", kept_path.c_str(), 1) : ::unsetenv("PATH");
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->output, "ran\n");
}

}  // namespace
}  // namespace orvane
