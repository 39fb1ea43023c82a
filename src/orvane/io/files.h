// Writing outputs: whole-file writes and row appends that never leave a half-written or damaged
// target behind nor replace what is not a regular file, and the checks of a run's outputs, among
// themselves and against its inputs, before its work. Reading inputs: whole-file reads of regular
// files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// Writes `bytes` to a temporary file in the target's directory, flushes it and renames it over
// `path`. A target that exists must be a regular file (not a folder, link, device, FIFO or
// socket). On any failure the temporary file is removed, an existing target is left as it was,
// and a FileError names the path and the cause. A write past the file-size limit fails as one
// on a full disk does ("File too large"); the program goes on.
void write_file_whole(const std::string& path, std::string_view bytes);

// Appends `bytes` to the regular file at `path` (created when missing) in one write. A link,
// device, FIFO or socket at `path` is refused, never followed or written. On a failed or short
// write the file is cut back to its length before the call; a FileError names the path and the
// cause.
void append_file(const std::string& path, std::string_view bytes);

// Writes all of `bytes` to `fd`, again after an interrupted write; 0 or the error of the failed
// write. Only write(2) is called: a forked child may use it.
int write_all(int fd, std::string_view bytes);

// One output file of a run: what names it (an option, or what the file holds) and its name,
// taken in the output folder as join_path does.
struct OutputFile {
  std::string what;
  std::string name;
};

// One input file of a run: the option that names it and its path.
struct InputFile {
  std::string what;
  std::string path;
};

// The refusal of the first output (named in the output folder `dir` as OutputFolder takes it)
// that is one of the run's inputs: the same path once links are followed, or, where both exist,
// the same file (device and inode: a hard link, another name of a folder). None when no output is
// an input. Replacing an input or appending to it would lose it, so the command refuses the run
// before any work.
std::optional<std::string> output_over_input(const std::string& dir, const std::vector<OutputFile>& files,
                                             const std::vector<InputFile>& inputs);

// The output folder of a run and the files the run writes there, checked before the work: the
// folder of every file exists or can be made, and a probe file can be made and removed in it (or
// in the nearest folder that exists); no two outputs are one file; and no output names a folder,
// or something that exists and is not a regular file (a link, device, FIFO or socket). The folder
// itself may be a link to a folder; a symbolic link to nothing, as a folder of the run or on the
// way up to one, is refused, naming the link and where it points. While the object lives, it holds
// an advisory lock (flock) on every folder an output lies in (the output folder, and the folder of
// an output named elsewhere), each taken once and as soon as it exists, in the order of their
// resolved paths: a second run writing into a held folder is refused. Every refusal is a FileError
// naming the path.
class OutputFolder {
 public:
  OutputFolder(const std::string& dir, const std::vector<OutputFile>& files);
  // When the run ends by an error (the object is left by an exception), the folders make() created
  // are removed again as long as they are empty; nothing that was there before goes.
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // Makes the folder and the folders of the files where missing, and takes the locks not held yet.
  void make();

 private:
  // A folder outputs lie in, with the first output named there (none for the output folder itself).
  struct Folder {
    std::string path;
    std::string what;
    std::string file;
  };
  void lock_folders();

  std::vector<Folder> folders_;        // the output folder first
  std::vector<std::string> created_;  // by make(), outer folders first
  std::vector<std::pair<uint64_t, uint64_t>> locked_;  // device and inode of each held folder
  std::vector<int> lock_fds_;
  int exceptions_at_start_;
};

// Sees a file's size and its first bytes (up to kHeadBytes, fewer in a shorter file) before the
// rest is read; throws to refuse the file.
using HeadCheck = std::function<void(uint64_t size, std::string_view head)>;
inline constexpr size_t kHeadBytes = 64;

// Reads a whole regular file; a FileError names the path when it cannot be opened or read, is no
// regular file (see input_kind_problem), or holds more bytes than this machine's memory. `check`,
// when given, is called with the file's first bytes before anything more is read or reserved, so
// that a file whose first bytes refuse it is never read whole.
std::string read_file_bytes(const std::string& path, const HeadCheck& check = {});

// What keeps an existing input path from being read as a file, once symbolic links are followed:
// "a directory", "a FIFO (named pipe)", "a character device", ... (a FIFO blocks its reader, a
// device may never end); none for a regular file or a path that does not exist (the opening then
// says so). Asked before the path is opened.
std::optional<std::string> input_kind_problem(const std::string& path);

// `name` joined to `dir` as Python's os.path.join does: an absolute name is used unchanged.
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace orvane
