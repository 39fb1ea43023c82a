#include "test_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "orvane/core/errors.h"

namespace orvane::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string fixture(const std::string& name) { return std::string(ORVANE_FIXTURES) + "/" + name; }

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const FileError& e) {
    return e.what();
  }
  return "";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

RunResult run(const std::string& command_line) {
  TempDir tmp;
  std::string cmd = command_line + " >" + tmp.file("out") + " 2>" + tmp.file("err") + " </dev/null";
  int status = std::system(cmd.c_str());
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {code, read_text(tmp.file("out")), read_text(tmp.file("err"))};
}

RunResult run_orvane(const std::string& command, const std::string& options) {
  return run("OMP_NUM_THREADS=1 " + std::string(ORVANE_BIN) + " " + command + " " + options);
}

void make_scene(const std::string& dir, const std::string& extra_args) {
  RunResult r = run(std::string(ORVANE_MAKE_SCENE) + " " + dir + " " + extra_args);
  if (r.exit_code != 0) throw std::runtime_error("make_scene failed: " + r.err);
}

bool python_with_torch() {
  static const bool ok = run("/usr/bin/python3 -c 'import torch' 2>/dev/null").exit_code == 0;
  return ok;
}

std::string salinas_dir() {
  std::string dir = ORVANE_SALINAS;
  return exists(dir + "/SalinasA_corrected.mat") ? dir : "";
}

bool ends_soon(int pid) {
  auto gone = [&] {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    size_t paren = content.rfind(')');
    return paren != std::string::npos && content.size() > paren + 2 && content[paren + 2] == 'Z';
  };
  for (int i = 0; i < 100; ++i) {
    if (gone()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  return false;
}

size_t zip_entry_at(const std::string& zip, const std::string& name) {
  auto le = [&](size_t at, int n) {
    size_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(zip.at(at + i));
    return v;
  };
  const size_t end = zip.size() - 22;
  size_t at = le(end + 16, 4);
  for (size_t i = 0, n = le(end + 10, 2); i < n; ++i) {
    const size_t name_len = le(at + 28, 2);
    if (zip.compare(at + 46, name_len, name) == 0 && name_len == name.size()) return at;
    at += 46 + name_len + le(at + 30, 2) + le(at + 32, 2);
  }
  throw std::runtime_error("no zip entry " + name);
}

}  // namespace orvane::testing
