#include "orvane/core/lastresort.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "orvane/core/memory.h"

namespace orvane {
namespace {

struct ChildEnd {
  int status = 0;
  std::string err;
};

// Runs `work` in a child whose address space is held to what it has mapped and 256 MB more, with
// its stderr taken; a child still running after a minute is ended by SIGALRM.
ChildEnd in_bounded_child(const std::function<void()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, "no pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::alarm(60);
    const rlimit limit{mapped_bytes().mapped + (uint64_t{256} << 20), RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &limit);
    work();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ChildEnd end;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) end.err.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(pid, &end.status, 0);
  return end;
}

void* map_anonymous(size_t bytes) { return ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }

// A request for memory refused again and again, one after another with the same size (as the
// matrix library retries a buffer it cannot map), ends the program with a message and exit code 1;
// refusals that a success or another size break, as from a caller that tries less, go on.
TEST(LastResort, ARequestRefusedForEverEndsTheProgram) {
  const size_t huge = size_t{8} << 30;
  const ChildEnd waiting = in_bounded_child([&] {
    for (;;) map_anonymous(huge);
  });
  ASSERT_TRUE(WIFEXITED(waiting.status)) << waiting.status;
  EXPECT_EQ(WEXITSTATUS(waiting.status), 1);
  EXPECT_EQ(waiting.err.rfind("orvane: out of memory: a library asks again and again for 8.6 GB that cannot be mapped "
                              "within this process's address-space limit (",
                              0),
            0u)
      << waiting.err;

  const ChildEnd trying = in_bounded_child([&] {
    for (int round = 0; round < 3; ++round) {
      for (unsigned i = 0; i + 1 < kMapRetries; ++i) map_anonymous(huge);
      if (round == 0) ::munmap(map_anonymous(4096), 4096);
      else for (unsigned i = 0; i + 1 < kMapRetries; ++i) map_anonymous(huge / 2);
    }
  });
  ASSERT_TRUE(WIFEXITED(trying.status)) << trying.status;
  EXPECT_EQ(WEXITSTATUS(trying.status), 0) << trying.err;
  EXPECT_EQ(trying.err, "");
}

}  // namespace
}  // namespace orvane
