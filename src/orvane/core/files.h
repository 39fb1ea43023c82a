// Whole-file writes: a failed write never leaves a half-written or damaged target behind.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Writes `bytes` to a temporary file in the target's directory, flushes it and renames it over
// `path`. On any failure the temporary file is removed, an existing target is left as it was,
// and a FileError names the path.
void write_file_whole(const std::string& path, std::string_view bytes);

// Reads a whole file; a FileError names the path when it cannot be opened or read.
std::string read_file_bytes(const std::string& path);

// `name` joined to `dir` as Python's os.path.join does: an absolute name is used unchanged.
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace orvane
