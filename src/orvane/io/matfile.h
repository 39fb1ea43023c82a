// Reading MAT-files (versions 4, 5 compressed or not, and 7.3) through matio, with every answer of
// the library checked, so that a damaged or crafted file ends in an error that names the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

enum class MatKind { numeric, text, cell, structure, object, sparse, function, opaque, empty };

struct MatVarInfo {
  std::string name;
  MatKind kind = MatKind::numeric;
  // "double", "single", "int8" ... "uint64", "logical", "char", "cell", "struct", "object",
  // "sparse", "function", "opaque", "empty".
  std::string class_name;
  bool is_complex = false;
  std::vector<size_t> dims;  // as stored; element (i, j, k) sits at i + d0 * (j + d1 * k)
  // What in the file keeps the variable from being read as MATLAB would read it, as a phrase after
  // its name ("has no MATLAB_class attribute, ..."); empty for a variable stored as MATLAB stores it.
  std::string note;
};

// The most variables a MAT-file may hold: a scene's files hold a few each, and listing costs time
// that grows with the square of their number.
inline constexpr size_t kMaxMatVariables = 1000;

// Values of one numeric variable, converted, in the file's column-major order.
template <typename T>
struct MatArray {
  std::vector<size_t> dims;
  std::vector<T> values;
};

// "3 x 4 x 5" for dims {3, 4, 5}; "1 x 2 x 3 x 4 x ... x 9 (1,000 dimensions)" past eight.
std::string dims_text(const std::vector<size_t>& dims);

class MatFile {
 public:
  // Opens the file and lists its variables; a FileError names the path when the file is missing,
  // no regular file, unreadable, not a MAT-file, truncated, damaged, or holds more than
  // kMaxMatVariables variables.
  //
  // The file is listed in a child process, and a version 7.3 file is also read in one, one per call:
  // matio sizes buffers from the headers of a version 5 file, and the HDF5 library trusts the
  // offsets inside the file and can read past its buffers on a damaged one. The child's memory and
  // time are bounded by what the call needs, and it ends with the calling thread. When the child
  // dies (by a signal, say) or runs out of time, the call ends in a FileError naming the file; a valid
  // file gives the same answers and errors as read in place. A version 7.3 file is read from its own
  // bytes only: a variable that links to another file, keeps its values in another file or is a
  // virtual dataset makes the file a FileError that says so.
  explicit MatFile(const std::string& path);
  ~MatFile();
  MatFile(const MatFile&) = delete;
  MatFile& operator=(const MatFile&) = delete;

  const std::string& path() const { return path_; }
  // 4, 5 or 73.
  int version() const { return version_; }

  // The variables in the order the reader lists them: stored order for versions 4 and 5,
  // alphabetical order for version 7.3 (the order of its HDF5 links). A name stored twice keeps
  // its first place and takes the later variable. A version 5 variable without a stored name is
  // listed as "__function_workspace__" (mat5::kUnnamed), an object by its stored name as an opaque
  // value.
  const std::vector<MatVarInfo>& variables() const { return variables_; }
  const MatVarInfo* find(const std::string& name) const;

  // A real, full numeric (or logical) variable read whole. Other kinds, complex values, a variable
  // with a note, and sizes beyond the machine's memory give a ValueError naming the file and the
  // variable (the sizes in GB); sizes the file cannot hold and data that cannot be read give a
  // FileError.
  MatArray<float> read_float32(const std::string& name) const;
  // As read_float32, converted to int64 with fractions truncated toward zero; a value that is not
  // finite or lies outside the int64 range is a ValueError.
  MatArray<int64_t> read_int64(const std::string& name) const;
  // The refusals of read_float32 that the listing alone decides (a missing name, the kind, a note,
  // complex values, the sizes), without reading a value.
  void check_float32(const std::string& name) const;

 private:
  struct InProcess {};
  // Lists the file in this process, whatever its version (in the child of a version 7.3 file).
  MatFile(const std::string& path, InProcess);
  void open_here();

  // Takes a listed variable; a name listed before keeps its place and takes the later variable.
  void add_listed(MatVarInfo info, size_t position, bool compressed);
  template <typename T>
  MatArray<T> read_as(const std::string& name) const;
  // The element count of a variable that passes the checks of read_as before any reading.
  template <typename T>
  size_t readable_count(const std::string& name) const;

  std::string path_;
  bool in_child_ = false;  // a version 7.3 file, opened by the children only
  void* mat_ = nullptr;  // mat_t*
  int version_ = 0;
  std::vector<MatVarInfo> variables_;
  uint64_t file_size_ = 0;
  // Per variable: its index in matio's listing, or for version 5 the offset of its element.
  std::vector<size_t> positions_;
  std::vector<bool> compressed_;   // per variable: stored compressed (always assumed for 7.3)
  std::vector<uint64_t> chunk_bytes_;  // per variable: the bytes of one inflated chunk (7.3), or 0
};

}  // namespace orvane
