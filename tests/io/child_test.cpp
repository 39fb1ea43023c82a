#include "orvane/io/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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

}  // namespace
}  // namespace orvane
