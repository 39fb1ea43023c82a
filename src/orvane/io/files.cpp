#include "orvane/io/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "orvane/core/errors.h"
#include "orvane/core/memory.h"

namespace orvane {
namespace {

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The temporary file of the write in progress, for the signal handler below (one write at a time).
char g_temp_path[4096];
volatile sig_atomic_t g_temp_set = 0;

void remove_temp_and_end(int sig) {
  if (g_temp_set) ::unlink(g_temp_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// While a temporary file exists, an interrupt, termination or hang-up removes it before the program
// ends by that signal, so that no stray temporary file is left beside the outputs. Signals the
// program handles or ignores itself are left to it.
class TempFileGuard {
 public:
  TempFileGuard() {
    struct sigaction ours {};
    ours.sa_handler = remove_temp_and_end;
    sigemptyset(&ours.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) {
      struct sigaction old {};
      installed_[i] = ::sigaction(kSignals[i], nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
                      !(old.sa_flags & SA_SIGINFO) && ::sigaction(kSignals[i], &ours, nullptr) == 0;
    }
  }
  ~TempFileGuard() {
    g_temp_set = 0;
    for (size_t i = 0; i < kSignals.size(); ++i) {
      if (installed_[i]) ::signal(kSignals[i], SIG_DFL);
    }
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void track(const std::string& temp) {
    if (temp.size() >= sizeof g_temp_path) return;
    std::memcpy(g_temp_path, temp.c_str(), temp.size() + 1);
    g_temp_set = 1;
  }

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<bool, 3> installed_{};
};

// While a write is under way, a write past the file-size limit fails (EFBIG) as a write to a full
// disk does, instead of ending the program by SIGXFSZ. A handler the program set itself is kept.
class FileSizeSignalGuard {
 public:
  FileSizeSignalGuard() {
    struct sigaction old {};
    if (::sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO)) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      installed_ = ::sigaction(SIGXFSZ, &ignore, nullptr) == 0;
    }
  }
  ~FileSizeSignalGuard() {
    if (installed_) ::signal(SIGXFSZ, SIG_DFL);
  }
  FileSizeSignalGuard(const FileSizeSignalGuard&) = delete;
  FileSizeSignalGuard& operator=(const FileSizeSignalGuard&) = delete;

 private:
  bool installed_ = false;
};

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw FileError(what + " '" + path + "': " + std::strerror(err));
}

// What stands at a path that is not a regular file ("a folder", "a FIFO (named pipe)", ...); none
// for a regular file.
std::optional<std::string> kind_problem(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of another kind";
}

// The same as a refusal to write says it ("it is a folder"); "" for a regular file.
std::string not_regular(const struct stat& st) {
  const std::optional<std::string> kind = kind_problem(st.st_mode);
  return kind ? "it is " + *kind : "";
}

// `what` names the output where the run has several ("--log").
[[noreturn]] void refuse(const std::string& path, const std::string& why, const std::string& what = "") {
  throw FileError("cannot write '" + path + "'" + (what.empty() ? "" : " (" + what + ")") + ": " + why +
                  "; only a regular file is replaced or appended to");
}

// Refuses a path where something other than a regular file stands (links are not followed).
void require_regular_or_absent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    const std::string why = not_regular(st);
    if (!why.empty()) refuse(path, why);
  }
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

void write_file_whole(const std::string& path, std::string_view bytes) {
  require_regular_or_absent(path);
  // The temporary name is made here rather than by mkstemp so that the signal guard knows it
  // before the file exists; the process id keeps it apart from other running writers.
  static std::atomic<uint64_t> serial{0};
  const std::string stem = directory_of(path) + "/.orvane-write-" + std::to_string(::getpid()) + "-";
  FileSizeSignalGuard size_guard;
  TempFileGuard guard;
  std::string tmpl;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmpl = stem + std::to_string(serial++);
    guard.track(tmpl);
    fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) fail("cannot write", path, errno);
  }
  int err = write_all(fd, bytes);
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  // What stands at the target now is looked at once more just before it is replaced.
  struct stat st {};
  if (const std::string why = !err && ::lstat(path.c_str(), &st) == 0 ? not_regular(st) : ""; !why.empty()) {
    ::unlink(tmpl.c_str());
    refuse(path, why);
  }
  if (!err && std::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmpl.c_str());
    fail("cannot write", path, err);
  }
}

void append_file(const std::string& path, std::string_view bytes) {
  FileSizeSignalGuard size_guard;
  // No link is followed, and a FIFO without a reader fails to open rather than blocking.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    require_regular_or_absent(path);
    fail("cannot append to", path, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    fail("cannot append to", path, err);
  }
  if (const std::string why = not_regular(st); !why.empty()) {
    ::close(fd);
    refuse(path, why);
  }
  int err = write_all(fd, bytes);
  if (err) {
    // A part of the bytes may have been written: the file goes back to its earlier end.
    while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
    }
  }
  if (::close(fd) != 0 && !err) err = errno;
  if (err) fail("cannot write", path, err);
}

namespace {

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The refusal of `folder` where `q`, on its path, exists and is no folder once links are followed:
// a file of another kind, or a symbolic link to nothing, through which mkdir makes nothing (as
// Python's os.makedirs refuses it too).
[[noreturn]] void refuse_in_the_way(const std::string& folder, const std::string& q) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(q, ec);
  struct stat st {};
  const std::string why = !ec && ::stat(q.c_str(), &st) != 0
                              ? "is a symbolic link to '" + target.string() + "', which does not exist"
                              : "is not a folder";
  throw FileError("cannot create the folder '" + folder + "': '" + q + "' " + why);
}

// The nearest folder on the way up from `folder` (itself included) that exists; a FileError when a
// part of the path is not a folder, is a symbolic link to nothing, or cannot be looked at.
std::string nearest_existing_folder(const std::string& folder) {
  std::string q = folder;
  while (true) {
    struct stat st {};
    if (::stat(q.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) refuse_in_the_way(folder, q);
      return q;
    }
    if (errno != ENOENT && errno != ENOTDIR) fail("cannot create the folder", folder, errno);
    if (::lstat(q.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) refuse_in_the_way(folder, q);
    const std::string up = directory_of(q);
    if (up == q) fail("cannot create the folder", folder, ENOENT);
    q = up;
  }
}

// A file made and removed again in `folder`, to learn before the work whether outputs can be written there.
void probe_folder(const std::string& folder) {
  const std::string probe = folder + "/.orvane-probe-" + std::to_string(::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write in the folder", folder, errno);
  ::close(fd);
  ::unlink(probe.c_str());
}

// Where `path` leads once links are followed; the part that does not exist yet is taken as written.
std::string resolved(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::absolute(path, ec);
  if (ec) return path;
  const std::filesystem::path real = std::filesystem::weakly_canonical(whole, ec);
  return (ec ? whole.lexically_normal() : real).string();
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return resolved(a) == resolved(b) ||
         (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino);
}

}  // namespace

std::optional<std::string> output_over_input(const std::string& dir, const std::vector<OutputFile>& files,
                                             const std::vector<InputFile>& inputs) {
  for (const OutputFile& f : files) {
    const std::string path = join_path(dir, f.name);
    // A name that ends in a slash names a folder, which the output folder's check refuses.
    if (path.empty() || path.back() == '/') continue;
    for (const InputFile& in : inputs) {
      if (!in.path.empty() && same_file(path, in.path)) {
        return "cannot write '" + path + "' (" + f.what + "): it is the " + in.what + " file '" + in.path +
               "', and a run never writes over its own inputs";
      }
    }
  }
  return std::nullopt;
}

OutputFolder::OutputFolder(const std::string& dir, const std::vector<OutputFile>& files)
    : exceptions_at_start_(std::uncaught_exceptions()) {
  if (dir.empty()) throw FileError("cannot create the output directory '': the path is empty");
  std::set<std::string> probed;
  auto check_folder = [&](const std::string& folder) {
    const std::string existing = nearest_existing_folder(folder);
    if (probed.insert(existing).second) probe_folder(existing);
  };
  check_folder(dir);
  folders_.push_back({dir, "", ""});
  std::map<std::string, const OutputFile*> seen;
  for (const OutputFile& f : files) {
    const std::string path = join_path(dir, f.name);
    if (path.back() == '/') {
      throw FileError("cannot write '" + path + "' (" + f.what + "): the name ends in a slash, so it names a folder");
    }
    struct stat st {};
    if (const std::string why = ::lstat(path.c_str(), &st) == 0 ? not_regular(st) : ""; !why.empty()) {
      refuse(path, why, f.what);
    }
    // Most outputs lie in the output folder itself: each other folder is checked and kept once.
    const std::string folder = directory_of(path);
    if (std::none_of(folders_.begin(), folders_.end(), [&](const Folder& k) { return k.path == folder; })) {
      check_folder(folder);
      folders_.push_back({folder, f.what, path});
    }
    const std::string key = std::filesystem::absolute(path).lexically_normal().string();
    auto [at, added] = seen.emplace(key, &f);
    if (!added) {
      throw FileError("cannot write '" + path + "': " + at->second->what + " and " + f.what +
                      " name the same file; give them different names");
    }
  }
  try {
    lock_folders();
  } catch (...) {
    // No destructor runs for an object whose construction failed: the locks taken go here.
    for (int fd : lock_fds_) ::close(fd);
    throw;
  }
}

OutputFolder::~OutputFolder() {
  // rmdir removes a folder only while it is empty.
  if (std::uncaught_exceptions() > exceptions_at_start_) {
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
  }
  for (int fd : lock_fds_) ::close(fd);
}

void OutputFolder::make() {
  for (const Folder& f : folders_) {
    // The folders missing on the way down to this one, made one by one: one that another process
    // made meanwhile is not this run's. What stands on the way is looked at again, as it may have
    // changed since the check.
    const std::string existing = nearest_existing_folder(f.path);
    std::vector<std::string> missing;
    for (std::string q = f.path; q != existing; q = directory_of(q)) missing.push_back(q);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0777) == 0) {
        created_.push_back(*it);
      } else if (errno != EEXIST) {
        fail("cannot create the folder", f.path, errno);
      } else if (!is_folder(*it)) {
        // mkdir says EEXIST for a file and for a link to nothing as for a folder: only a folder,
        // made meanwhile by another process, lets the run go on.
        refuse_in_the_way(f.path, *it);
      }
    }
  }
  lock_folders();
}

void OutputFolder::lock_folders() {
  // Every folder that exists, in the order of its resolved path, so that two runs reach a folder
  // they share in the same order; one met again under another name is held already.
  std::vector<std::pair<std::string, const Folder*>> order;
  for (const Folder& f : folders_) {
    if (is_folder(f.path)) order.emplace_back(resolved(f.path), &f);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [real, f] : order) {
    const std::string folder = f->what.empty() ? "the output folder" : "the folder";
    const int fd = ::open(f->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + folder, f->path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      fail("cannot open " + folder, f->path, err);
    }
    const std::pair<uint64_t, uint64_t> id{st.st_dev, st.st_ino};
    if (std::find(locked_.begin(), locked_.end(), id) != locked_.end()) {
      ::close(fd);
      continue;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      if (err != EWOULDBLOCK) fail("cannot lock " + folder, f->path, err);
      const std::string held =
          " is in use: another run is writing into it (it holds the folder's lock); wait for it to end or give ";
      if (f->what.empty()) throw FileError(folder + " '" + f->path + "'" + held + "another --out-dir");
      throw FileError(folder + " '" + f->path + "' of " + f->what + " '" + f->file + "'" + held + f->what +
                      " another folder");
    }
    lock_fds_.push_back(fd);
    locked_.push_back(id);
  }
}

std::optional<std::string> input_kind_problem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return kind_problem(st.st_mode);
}

std::string read_file_bytes(const std::string& path, const HeadCheck& check) {
  auto refuse = [&](const std::string& kind) -> std::string {
    throw FileError("cannot open '" + path + "': it is " + kind + ", not a regular file");
  };
  if (std::optional<std::string> kind = input_kind_problem(path)) refuse(*kind);
  // Opened without blocking, and checked again once open: the path may have changed in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) fail("cannot open", path, errno);
  const std::unique_ptr<const int, void (*)(const int*)> closed(&fd, [](const int* f) { ::close(*f); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot read", path, errno);
  if (std::optional<std::string> kind = kind_problem(st.st_mode)) refuse(*kind);
  std::string bytes;
  char buffer[1 << 16];
  // Reads up to `want` bytes more, fewer at the end of the file.
  auto read_more = [&](size_t want) {
    while (want > 0) {
      ssize_t n = ::read(fd, buffer, std::min(want, sizeof buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read", path, errno);
      if (n == 0) return;
      bytes.append(buffer, static_cast<size_t>(n));
      want -= static_cast<size_t>(n);
    }
  };
  read_more(kHeadBytes);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (check) check(size, bytes);
  // A file larger than memory could only be read until an allocation failed. What is reserved is
  // the size stated, never more; a file that grows meanwhile is read on as it grows.
  if (size > machine_memory()) {
    throw FileError("cannot read '" + path + "': the file holds " + gigabytes(size) +
                    ", more than this machine's memory (" + gigabytes(machine_memory()) + ")");
  }
  bytes.reserve(std::max<uint64_t>(size, bytes.size()));
  read_more(SIZE_MAX);
  return bytes;
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace orvane
