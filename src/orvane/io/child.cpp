#include "orvane/io/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "orvane/core/errors.h"
#include "orvane/io/files.h"

extern char** environ;

namespace orvane::child {
namespace {

using Clock = std::chrono::steady_clock;

// The child's address space may grow by `budget` bytes beyond what it inherits.
void limit_growth(uint64_t budget) {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  if (!(statm >> pages)) return;
  const uint64_t now = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= now + budget) return;
  limit.rlim_cur = now + budget;
  ::setrlimit(RLIMIT_AS, &limit);
}

// First steps of a fresh child (async-signal-safe calls only): a process group of its own, and
// SIGKILL when the parent's thread ends, or at once when the parent has already gone.
void bind_to_parent(pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
}

// Reads the child's output until it ends, then waits for the child to exit; past the deadline the
// child's process group is killed. Closes `fd`.
Outcome collect(pid_t pid, int fd, Clock::time_point deadline) {
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
  };
  Outcome out;
  bool timed_out = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = true;  // the time passed, or the pipe failed: the child is stopped either way
      break;
    }
    char buffer[1 << 16];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    out.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  int status = 0;
  // The output has ended; the child still has to exit in its time.
  while (!timed_out) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      out.end = Outcome::End::signalled;
      out.status = 0;
      return out;  // not ours to reap any more
    }
    if (remaining_ms() == 0) {
      timed_out = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.end = Outcome::End::timed_out;
    return out;
  }
  if (WIFSIGNALED(status)) {
    out.end = Outcome::End::signalled;
    out.status = WTERMSIG(status);
  } else {
    out.end = Outcome::End::exited;
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  return out;
}

// The first PATH entry holding `name` as a runnable regular file. Only absolute entries are
// searched: an empty entry, "." or a relative one would name a folder relative to wherever the
// user stands, and a program found there is never run.
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (dir.starts_with('/') && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

}  // namespace

Outcome run_forked(const std::function<std::string()>& work, const Limits& limits) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw FileError(std::string("cannot start a process: ") + std::strerror(errno));
  const Clock::time_point deadline = Clock::now() + limits.time;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw FileError(std::string("cannot start a process: ") + std::strerror(err));
  }
  if (pid == 0) {
    bind_to_parent(parent);
    ::close(fds[0]);
    if (limits.memory_growth) limit_growth(limits.memory_growth);
    try {
      const std::string reply = work();
      ::_exit(write_all(fds[1], reply) == 0 ? 0 : 3);
    } catch (...) {
      ::_exit(2);
    }
  }
  ::setpgid(pid, pid);
  ::close(fds[1]);
  return collect(pid, fds[0], deadline);
}

std::optional<Outcome> run_program(const std::vector<std::string>& argv, const Limits& limits) {
  if (argv.empty()) return std::nullopt;
  const std::optional<std::string> program = find_program(argv[0]);
  if (!program) return std::nullopt;
  // Everything the child needs is made before the fork: after it only async-signal-safe calls run.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (std::string& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  int fds[2], report[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // The child reports a failed exec through a second pipe, which a successful exec closes.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  const Clock::time_point deadline = Clock::now() + limits.time;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {fds[0], fds[1], report[0], report[1]}) ::close(fd);
    return std::nullopt;
  }
  if (pid == 0) {
    bind_to_parent(parent);
    int null = ::open("/dev/null", O_WRONLY);
    if (::dup2(fds[1], STDOUT_FILENO) < 0 || null < 0 || ::dup2(null, STDERR_FILENO) < 0) ::_exit(127);
    ::execve(program->c_str(), arg_ptrs.data(), environ);
    const char failed = 1;
    (void)!::write(report[1], &failed, 1);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(fds[1]);
  ::close(report[1]);
  char failed = 0;
  ssize_t n;
  while ((n = ::read(report[0], &failed, 1)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    ::close(fds[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  return collect(pid, fds[0], deadline);
}

}  // namespace orvane::child
