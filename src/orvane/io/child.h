// Child processes with bounds: a work of this process run in a forked child, or another program,
// each answering through a pipe. Every child runs in a process group of its own, is killed with
// that group when its time is up, and is killed by the kernel when the thread that started it ends
// (the commands start children from their main thread), so that no child outlives the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::child {

struct Limits {
  // Wall-clock time from the start until the child has exited.
  std::chrono::milliseconds time{std::chrono::seconds(60)};
  // Bytes by which a forked child's address space may grow beyond what it inherits; 0 for no
  // bound. A work that needs more sees its allocations fail.
  uint64_t memory_growth = 0;
};

struct Outcome {
  enum class End { exited, signalled, timed_out };
  End end = End::exited;
  int status = 0;      // the exit code, or the signal that ended the child
  std::string output;  // everything the child wrote to its output
};

// Runs `work` in a forked child, which writes the bytes `work` returns to its output and exits 0
// (2 when `work` throws). A FileError "cannot start a process: ..." when no child can be made.
Outcome run_forked(const std::function<std::string()>& work, const Limits& limits);

// Runs the program argv[0], looked up in the absolute entries of PATH (an empty, "." or relative
// entry is skipped), with argv[1..] as its arguments, its standard output captured and its
// standard error sent to /dev/null. None when the program is not found, not runnable, or no child
// can be made.
std::optional<Outcome> run_program(const std::vector<std::string>& argv, const Limits& limits);

}  // namespace orvane::child
