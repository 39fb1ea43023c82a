// Helpers shared by the tests: temporary directories, fixture paths, running the program.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace orvane::testing {

// A fresh directory under the system's temporary directory, removed with its contents on exit.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string fixture(const std::string& name);
// The text of the FileError `f` throws; "" when it throws none.
std::string error_of(const std::function<void()>& f);
std::string read_text(const std::string& path);
bool exists(const std::string& path);

struct RunResult {
  int exit_code;
  std::string out, err;
};
// Runs a shell command line, capturing stdout and stderr.
RunResult run(const std::string& command_line);

// Runs `orvane COMMAND OPTIONS` on one thread (tiny scenes gain nothing from more, and a loaded
// machine slows them badly).
RunResult run_orvane(const std::string& command, const std::string& options);

// Writes the synthetic scene into dir (scene.mat, scene_gt.mat); extra arguments go to the tool.
void make_scene(const std::string& dir, const std::string& extra_args = "");

// Whether Debian's /usr/bin/python3 with torch is there (tests that call it skip otherwise).
bool python_with_torch();

// Path of the real scene directory, or empty when it is not on this machine.
std::string salinas_dir();

// Whether the process `pid` ends within about a second (an orphan not yet reaped counts as ended);
// one that does not is killed.
bool ends_soon(int pid);

// Where the central-directory entry of the record `name` begins in a zip whose end record has no
// comment (as the archive writer makes it), for tests that point it elsewhere.
size_t zip_entry_at(const std::string& zip, const std::string& name);

}  // namespace orvane::testing
