#include "orvane/io/matfile.h"

#include <matio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <type_traits>

#include "orvane/io/child.h"
#include "orvane/core/errors.h"
#include "orvane/io/files.h"
#include "orvane/core/fmt.h"
#include "orvane/core/memory.h"
#include "orvane/io/hdf5check.h"
#include "orvane/io/mat5.h"

namespace orvane {
namespace {

// matio reports problems through a logging hook and, for HDF5 files, the HDF5 error stack; without
// a hook of ours the HDF5 stack is printed on stderr. Every answer of the library is checked
// instead, so the messages themselves are dropped.
void quiet_log(int, char*) {}

void install_quiet_log() {
  static std::once_flag once;
  std::call_once(once, [] { Mat_LogInitFunc("orvane", quiet_log); });
}

struct VarDeleter {
  void operator()(matvar_t* v) const { Mat_VarFree(v); }
};
using VarPtr = std::unique_ptr<matvar_t, VarDeleter>;

mat_t* as_mat(void* p) { return static_cast<mat_t*>(p); }

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
  throw FileError(path + ": " + problem);
}

bool mul_fits(size_t a, size_t b, size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// The class and kind of a variable from its class code (matio's classes are the format's codes).
std::string class_name_of(matio_classes class_type, bool logical) {
  switch (class_type) {
    case MAT_C_DOUBLE: return "double";
    case MAT_C_SINGLE: return "single";
    case MAT_C_INT8: return "int8";
    case MAT_C_UINT8: return logical ? "logical" : "uint8";
    case MAT_C_INT16: return "int16";
    case MAT_C_UINT16: return "uint16";
    case MAT_C_INT32: return "int32";
    case MAT_C_UINT32: return "uint32";
    case MAT_C_INT64: return "int64";
    case MAT_C_UINT64: return "uint64";
    case MAT_C_CHAR: return "char";
    case MAT_C_CELL: return "cell";
    case MAT_C_STRUCT: return "struct";
    case MAT_C_OBJECT: return "object";
    case MAT_C_SPARSE: return "sparse";
    case MAT_C_FUNCTION: return "function";
    case MAT_C_OPAQUE: return "opaque";
    case MAT_C_EMPTY: return "empty";
  }
  return "unknown";
}

MatKind kind_of(matio_classes class_type) {
  switch (class_type) {
    case MAT_C_CHAR: return MatKind::text;
    case MAT_C_CELL: return MatKind::cell;
    case MAT_C_STRUCT: return MatKind::structure;
    case MAT_C_OBJECT: return MatKind::object;
    case MAT_C_SPARSE: return MatKind::sparse;
    case MAT_C_FUNCTION: return MatKind::function;
    case MAT_C_OPAQUE: return MatKind::opaque;
    case MAT_C_EMPTY: return MatKind::empty;
    default: return MatKind::numeric;
  }
}

// The element types a numeric class holds in memory once read.
matio_types storage_type(matio_classes c) {
  switch (c) {
    case MAT_C_DOUBLE: return MAT_T_DOUBLE;
    case MAT_C_SINGLE: return MAT_T_SINGLE;
    case MAT_C_INT8: return MAT_T_INT8;
    case MAT_C_UINT8: return MAT_T_UINT8;
    case MAT_C_INT16: return MAT_T_INT16;
    case MAT_C_UINT16: return MAT_T_UINT16;
    case MAT_C_INT32: return MAT_T_INT32;
    case MAT_C_UINT32: return MAT_T_UINT32;
    case MAT_C_INT64: return MAT_T_INT64;
    case MAT_C_UINT64: return MAT_T_UINT64;
    default: return MAT_T_UNKNOWN;
  }
}

std::string too_many_variables() { return mat5::too_many_variables(kMaxMatVariables); }

// A version 4 file is a sequence of variables, each a 20-byte header (type code, rows, columns,
// imaginary flag, name length), the name, and rows x columns elements (twice that when complex).
void check_v4_layout(const std::string& path, std::ifstream& in, uint64_t size) {
  uint64_t offset = 0;
  const uint64_t element_size[] = {8, 4, 4, 2, 2, 1};
  for (size_t listed = 0; offset < size; ++listed) {
    if (listed == kMaxMatVariables) fail(path, too_many_variables());
    unsigned char header[20];
    if (size - offset < 20) fail(path, "truncated MAT-file (a variable is cut short)");
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(reinterpret_cast<char*>(header), 20)) fail(path, "cannot be read");
    bool ok = false;
    uint32_t f[5];
    for (bool swap : {false, true}) {
      for (int i = 0; i < 5; ++i) f[i] = mat5::load_u32(header + 4 * i, swap);
      uint32_t type = f[0];
      if (type < 5000 && (type / 100) % 10 == 0 && (type / 10) % 10 <= 5 && type % 10 <= 2 && f[3] <= 1) {
        ok = true;
        break;
      }
    }
    if (!ok) fail(path, "damaged MAT-file (bad variable header)");
    uint64_t bytes = element_size[(f[0] / 10) % 10];
    uint64_t count = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(f[1]), static_cast<uint64_t>(f[2]), &count) ||
        __builtin_mul_overflow(count, bytes * (f[3] + 1), &bytes) ||
        __builtin_add_overflow(bytes, static_cast<uint64_t>(f[4]), &bytes) || bytes > size - offset - 20) {
      fail(path, "truncated MAT-file (a variable is cut short)");
    }
    offset += 20 + bytes;
  }
}

uint64_t load_le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A version 7.3 file is an HDF5 file behind a 512-byte user block. The HDF5 reader opens a cut file
// and lists no variable at all, so the end-of-file address that the superblock records is compared
// with the file's size here.
void check_v73_layout(const std::string& path, std::ifstream& in, uint64_t size) {
  static const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  for (uint64_t at = 0; at + 8 <= size; at = at ? at * 2 : 512) {
    unsigned char sb[96] = {};
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(sb), sizeof sb);
    if (std::memcmp(sb, signature, 8) != 0) continue;
    int version = sb[8];
    int offsets = version <= 1 ? sb[13] : sb[9];
    if (offsets != 2 && offsets != 4 && offsets != 8) fail(path, "damaged HDF5 superblock");
    // Position of the base address: versions 0 and 1 carry 16 or 20 bytes of fields before it.
    size_t base_at = version == 0 ? 24 : version == 1 ? 28 : 12;
    // Addresses follow in the order base, free space (extension for versions 2 and 3), end of file.
    size_t eof_at = base_at + 2 * static_cast<size_t>(offsets);
    if (eof_at + offsets > sizeof sb || static_cast<uint64_t>(in.gcount()) < eof_at + offsets) {
      fail(path, "truncated MAT-file (cut inside the HDF5 superblock)");
    }
    // The recorded end of file counts from the start of the file, user block included.
    uint64_t base = load_le(sb + base_at, offsets);
    uint64_t eof = load_le(sb + eof_at, offsets);
    if (base > size || eof > size) fail(path, "truncated MAT-file (shorter than its HDF5 superblock records)");
    return;
  }
  fail(path, "damaged MAT-file (no HDF5 superblock)");
}

// Values of a numeric class to `out`, as many as there are.
template <typename From, typename To>
void convert(const void* data, size_t n, To* out, const std::string& where) {
  const From* p = static_cast<const From*>(data);
  for (size_t i = 0; i < n; ++i) {
    From v = p[i];
    if constexpr (std::is_same_v<To, float>) {
      out[i] = static_cast<float>(v);
    } else if constexpr (std::is_floating_point_v<From>) {
      // The int64 range is [-2^63, 2^63); both bounds are exact in float and double.
      if (!std::isfinite(v) || !(v >= -0x1p63) || !(v < 0x1p63)) {
        throw ValueError(where + " holds a value that is not a finite number in the 64-bit integer range");
      }
      out[i] = static_cast<int64_t>(v);
    } else if constexpr (std::is_same_v<From, uint64_t>) {
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw ValueError(where + " holds a value beyond the 64-bit integer range");
      }
      out[i] = static_cast<int64_t>(v);
    } else {
      out[i] = static_cast<int64_t>(v);
    }
  }
}

// Values held in the type of their numeric class to `out`.
template <typename To>
void convert_class(matio_classes class_type, const void* data, size_t n, To* out, const std::string& where) {
  switch (class_type) {
    case MAT_C_DOUBLE: return convert<double>(data, n, out, where);
    case MAT_C_SINGLE: return convert<float>(data, n, out, where);
    case MAT_C_INT8: return convert<int8_t>(data, n, out, where);
    case MAT_C_UINT8: return convert<uint8_t>(data, n, out, where);
    case MAT_C_INT16: return convert<int16_t>(data, n, out, where);
    case MAT_C_UINT16: return convert<uint16_t>(data, n, out, where);
    case MAT_C_INT32: return convert<int32_t>(data, n, out, where);
    case MAT_C_UINT32: return convert<uint32_t>(data, n, out, where);
    case MAT_C_INT64: return convert<int64_t>(data, n, out, where);
    case MAT_C_UINT64: return convert<uint64_t>(data, n, out, where);
    default: throw FileError(where + " cannot be read (damaged)");
  }
}

}  // namespace

std::string dims_text(const std::vector<size_t>& dims) {
  // A damaged file can declare millions of dimensions: past a few, the first four, the last and
  // their number are quoted.
  constexpr size_t kAll = 8, kFirst = 4;
  std::string s;
  const bool cut = dims.size() > kAll;
  for (size_t i = 0; i < dims.size() && (!cut || i < kFirst); ++i) s += (i ? " x " : "") + std::to_string(dims[i]);
  if (cut) {
    s += " x ... x " + std::to_string(dims.back()) + " (" + group_thousands(static_cast<int64_t>(dims.size())) +
         " dimensions)";
  }
  return s;
}

namespace {

// The 128-byte header of versions 5 and 7.3 ends with the version (0x0100, 0x0200) and the
// byte-order mark; matio opens a file whose version reads 0x0200 with the HDF5 library.
bool has_v73_header(std::ifstream& in, uint64_t size) {
  unsigned char header[128];
  if (size < 128 || !in.read(reinterpret_cast<char*>(header), 128)) return false;
  in.clear();
  in.seekg(0);
  if (header[126] == 'I' && header[127] == 'M') return (header[124] | header[125] << 8) == 0x0200;
  if (header[126] == 'M' && header[127] == 'I') return (header[125] | header[124] << 8) == 0x0200;
  return false;
}

// The reply of a child: a status byte, then the payload or the error text.
enum Reply : char { reply_ok, reply_file_error, reply_value_error, reply_key_error, reply_no_memory };

void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_text(std::string& out, const std::string& s) {
  put_u64(out, s.size());
  out += s;
}

// Reads what put_u64 and put_text wrote; the bytes come from our own child, so running short is a
// fault of the child.
class ReplyReader {
 public:
  ReplyReader(const std::string& path, std::string_view bytes) : path_(path), bytes_(bytes) {}
  uint64_t u64() {
    uint64_t v;
    std::memcpy(&v, take(sizeof v).data(), sizeof v);
    return v;
  }
  std::string_view take(uint64_t n) {
    if (n > bytes_.size()) fail(path_, "cannot be read (the reading process answered short)");
    std::string_view out = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return out;
  }
  std::string text() { return std::string(take(u64())); }

 private:
  const std::string& path_;
  std::string_view bytes_;
};

// Runs `work` in a child process whose memory may grow by `budget` bytes and whose time is
// `seconds`, and returns the bytes it gives back. The reader errors thrown in the child are thrown
// here with the same kind and text; a child that dies on the file (by a signal, or without
// answering) or runs out of time ends in a FileError naming the file.
// `reader` names the library at work in messages ("the HDF5 reader").
template <typename Work>
std::string run_in_child(const std::string& path, const std::string& reader, uint64_t budget, uint64_t seconds,
                         Work&& work) {
  child::Outcome run;
  try {
    run = child::run_forked(
        [&]() -> std::string {
          try {
            return std::string(1, reply_ok) + work();
          } catch (const FileError& e) {
            return std::string(1, reply_file_error) + e.what();
          } catch (const ValueError& e) {
            return std::string(1, reply_value_error) + e.what();
          } catch (const KeyError& e) {
            return std::string(1, reply_key_error) + e.what();
          } catch (const std::bad_alloc&) {
            return std::string(1, reply_no_memory);
          }
        },
        child::Limits{.time = std::chrono::seconds(seconds), .memory_growth = budget});
  } catch (const FileError& e) {
    fail(path, std::string("cannot be read: ") + e.what());
  }
  if (run.end == child::Outcome::End::timed_out) {
    fail(path, reader + " did not finish within " + std::to_string(seconds) +
                   " s (a damaged file, or one whose data it waits for)");
  }
  if (run.end == child::Outcome::End::signalled) {
    // A fault is the library failing on the file; any other signal came from outside: a user, the
    // system, or the out-of-memory killer.
    const int signal = run.status;
    if (signal == 0 || signal == SIGSEGV || signal == SIGBUS || signal == SIGABRT || signal == SIGFPE ||
        signal == SIGILL || signal == SIGTRAP || signal == SIGSYS) {
      fail(path, "damaged MAT-file (" + reader + " failed on it" + (signal ? std::string(": ") + ::strsignal(signal) : "") +
                     ")");
    }
    fail(path, reader + " was stopped by signal " + std::to_string(signal) + " (" + ::strsignal(signal) +
                   ") while reading it" +
                   (signal == SIGKILL ? "; under a memory limit (a container's, or the system's out-of-memory killer) "
                                        "a SIGKILL usually means that memory ran out"
                                      : ""));
  }
  std::string& reply = run.output;
  if (run.status != 0 || reply.empty()) fail(path, "damaged MAT-file (" + reader + " failed on it)");
  // A reply can hold a whole cube: it is handed on in place, not copied.
  const char kind = reply[0];
  reply.erase(0, 1);
  switch (kind) {
    case reply_ok: return std::move(reply);
    case reply_file_error: throw FileError(reply);
    case reply_value_error: throw ValueError(reply);
    case reply_key_error: throw KeyError(reply);
    case reply_no_memory:
      fail(path, reader + " ran out of memory reading it (it may take " + gigabytes(budget) +
                     " beyond what it starts with)");
  }
  fail(path, "damaged MAT-file (" + reader + " failed on it)");
}

// What follows the problem a version 7.3 variable's MATLAB_class attribute has.
constexpr char kClassAdvice[] =
    ", where MATLAB writes a NUL-terminated text naming the class of every variable (files written by h5py, "
    "say, differ): it cannot be read as MATLAB would read it; save it with MATLAB (save -v7.3), or as a "
    "version 5 file (scipy.io.savemat)";

}  // namespace

MatFile::MatFile(const std::string& path) : path_(path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) fail(path, "no such file");
  if (fs::is_directory(st)) fail(path, "is a directory, not a MAT-file");
  if (std::optional<std::string> kind = input_kind_problem(path)) fail(path, "is " + *kind + ", not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, std::string("cannot be opened: ") + std::strerror(errno));
  uint64_t size = fs::file_size(path, ec);
  if (ec) fail(path, "cannot be read: " + ec.message());
  if (size == 0) fail(path, "is empty, not a MAT-file");
  file_size_ = size;
  // Listing reads the headers of the variables only. It runs in a child whatever the version: a few
  // hundred crafted bytes of version 5 headers (a cell of a billion elements, say) make matio
  // allocate and fill gigabytes.
  constexpr uint64_t kListingBudget = uint64_t{1} << 30, kListingSeconds = 60;
#ifdef ORVANE_FUZZ_BUILD
  // A fuzzing build lists versions 4 and 5 in place, where the sanitizers see the listing: in a
  // child a fault would only end the child.
  if (!has_v73_header(in, size)) {
    open_here();
    return;
  }
#endif
  const std::string reader = has_v73_header(in, size) ? "the HDF5 reader" : "the MAT-file reader";
  const std::string listing = run_in_child(path, reader, kListingBudget, kListingSeconds, [&] {
    MatFile here(path, InProcess{});
    std::string out;
    put_u64(out, static_cast<uint64_t>(here.version_));
    put_u64(out, here.variables_.size());
    for (const MatVarInfo& v : here.variables_) {
      put_text(out, v.name);
      put_u64(out, static_cast<uint64_t>(v.kind));
      put_text(out, v.class_name);
      put_u64(out, v.is_complex);
      put_u64(out, v.dims.size());
      for (size_t d : v.dims) put_u64(out, d);
      put_text(out, v.note);
    }
    for (size_t i = 0; i < here.variables_.size(); ++i) {
      put_u64(out, here.positions_[i]);
      put_u64(out, here.compressed_[i]);
      put_u64(out, here.chunk_bytes_[i]);
    }
    return out;
  });
  ReplyReader r(path, listing);
  version_ = static_cast<int>(r.u64());
  for (uint64_t i = 0, n = r.u64(); i < n; ++i) {
    MatVarInfo v;
    v.name = r.text();
    v.kind = static_cast<MatKind>(r.u64());
    v.class_name = r.text();
    v.is_complex = r.u64() != 0;
    v.dims.resize(r.u64());
    for (size_t& d : v.dims) d = r.u64();
    v.note = r.text();
    variables_.push_back(std::move(v));
  }
  for (size_t i = 0; i < variables_.size(); ++i) {
    positions_.push_back(r.u64());
    compressed_.push_back(r.u64() != 0);
    chunk_bytes_.push_back(r.u64());
  }
  if (version_ == 73) {
    in_child_ = true;
    return;
  }
  // Versions 4 and 5 are read here: their reading takes what the listing has checked.
  if (version_ == 5) return;
  install_quiet_log();
  mat_ = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
  if (!mat_) fail(path, "not a MAT-file, or its header is damaged");
}

MatFile::MatFile(const std::string& path, InProcess) : path_(path) {
  std::error_code ec;
  file_size_ = std::filesystem::file_size(path, ec);
  if (ec) fail(path, "cannot be read: " + ec.message());
  open_here();
}

void MatFile::open_here() {
  const std::string& path = path_;
  const uint64_t size = file_size_;
  Hdf5Check hdf5;
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, std::string("cannot be opened: ") + std::strerror(errno));
  install_quiet_log();
  mat_ = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
  if (!mat_) fail(path, "not a MAT-file, or its header is damaged");
  try {
    switch (Mat_GetVersion(as_mat(mat_))) {
      case MAT_FT_MAT4: version_ = 4; check_v4_layout(path, in, size); break;
      case MAT_FT_MAT5:
        // Listed and read by our own reader of the format, which checks every element it uses;
        // matio is not asked.
        version_ = 5;
        Mat_Close(as_mat(mat_));
        mat_ = nullptr;
        for (mat5::Variable& v : mat5::list(path, size, kMaxMatVariables)) {
          MatVarInfo info;
          info.name = std::move(v.name);
          const auto class_type = static_cast<matio_classes>(v.class_code);
          // A variable whose sizes are not listed counts as no array.
          info.kind = v.dims_listed ? kind_of(class_type) : MatKind::opaque;
          info.class_name = class_name_of(class_type, v.is_logical);
          info.is_complex = v.is_complex;
          info.dims = std::move(v.dims);
          info.note = std::move(v.problem);
          add_listed(std::move(info), v.offset, v.compressed);
        }
        return;
      case MAT_FT_MAT73:
        version_ = 73;
        check_v73_layout(path, in, size);
        // Before matio lists anything: listing follows links, and reading takes data wherever a
        // dataset says it lies.
        hdf5 = check_hdf5_file(path, kMaxMatVariables);
        break;
      default: fail(path, "MAT-file of an unknown version");
    }
    Mat_Rewind(as_mat(mat_));
    for (size_t index = 0;; ++index) {
      VarPtr v(Mat_VarReadNextInfo(as_mat(mat_)));
      if (!v) break;
      if (index == kMaxMatVariables) fail(path, too_many_variables());
      MatVarInfo info;
      info.name = v->name ? v->name : "";
      info.kind = kind_of(v->class_type);
      info.class_name = class_name_of(v->class_type, v->isLogical);
      info.is_complex = v->isComplex != 0;
      if (v->rank < 0 || (v->rank > 0 && !v->dims)) fail(path, "damaged variable '" + shown_text(info.name) + "'");
      info.dims.assign(v->dims, v->dims + v->rank);
      add_listed(std::move(info), index, version_ == 73 || v->compression != MAT_COMPRESSION_NONE);
    }
    // A variable matio takes for an empty value, or leaves out, because of its class attribute is
    // listed with what is wrong with it; one matio reads is as MATLAB would read it.
    for (Hdf5Oddity& odd : hdf5.oddities) {
      const std::string note = odd.problem + (odd.problem.find("MATLAB_class") != std::string::npos ? kClassAdvice : "");
      auto seen = std::find_if(variables_.begin(), variables_.end(), [&](const MatVarInfo& v) { return v.name == odd.name; });
      if (seen != variables_.end()) {
        if (seen->kind == MatKind::empty) seen->note = note;
        continue;
      }
      MatVarInfo info;
      info.name = odd.name;
      info.kind = odd.class_name == "unknown" ? MatKind::opaque : MatKind::numeric;
      info.class_name = odd.class_name;
      info.dims = odd.dims;
      info.note = note;
      add_listed(std::move(info), SIZE_MAX, true);
    }
    for (const Hdf5Chunked& c : hdf5.chunked) {
      if (const MatVarInfo* v = find(c.name)) chunk_bytes_[static_cast<size_t>(v - variables_.data())] = c.chunk_bytes;
    }
  } catch (...) {
    Mat_Close(as_mat(mat_));
    mat_ = nullptr;
    throw;
  }
}

void MatFile::add_listed(MatVarInfo info, size_t position, bool compressed) {
  if (const MatVarInfo* seen = find(info.name)) {
    const size_t at = static_cast<size_t>(seen - variables_.data());
    variables_[at] = std::move(info);
    positions_[at] = position;
    compressed_[at] = compressed;
    chunk_bytes_[at] = 0;
  } else {
    variables_.push_back(std::move(info));
    positions_.push_back(position);
    compressed_.push_back(compressed);
    chunk_bytes_.push_back(0);
  }
}

MatFile::~MatFile() {
  if (mat_) Mat_Close(as_mat(mat_));
}

const MatVarInfo* MatFile::find(const std::string& name) const {
  for (const MatVarInfo& v : variables_) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

template <typename T>
size_t MatFile::readable_count(const std::string& name) const {
  const MatVarInfo* info = find(name);
  if (!info) throw KeyError("'" + shown_text(name) + "' is not a variable of " + path_);
  const std::string where = path_ + ": variable '" + shown_text(name) + "'";
  if (!info->note.empty()) throw ValueError(where + " " + info->note);
  if (info->kind != MatKind::numeric) {
    const char* what = "";
    switch (info->kind) {
      case MatKind::text: what = "text (char)"; break;
      case MatKind::cell: what = "a cell array"; break;
      case MatKind::structure: what = "a structure"; break;
      case MatKind::object: what = "an object"; break;
      case MatKind::sparse: what = "a sparse matrix"; break;
      case MatKind::function: what = "a function handle"; break;
      case MatKind::opaque: what = "an opaque object"; break;
      case MatKind::empty: what = "an empty value"; break;
      case MatKind::numeric: break;
    }
    throw ValueError(where + " is " + what + ", not a numeric array");
  }
  if (info->is_complex) throw ValueError(where + " is complex, not a real numeric array");
  size_t count = 1, bytes = 0;
  for (size_t d : info->dims) {
    if (!mul_fits(count, d, count)) throw ValueError(where + " has sizes " + dims_text(info->dims) + " whose product overflows");
  }
  if (!mul_fits(count, 8, bytes) || count > static_cast<size_t>(std::numeric_limits<int64_t>::max())) {
    throw ValueError(where + " has sizes " + dims_text(info->dims) + " whose product overflows");
  }

  // Every stored element takes at least one byte of the file, or of its deflated stream, which
  // zlib never inflates by more than 1032 to 1: sizes beyond that are damage, and reading them
  // would allocate memory the file cannot fill. Stored values are held to the file's size first;
  // deflated ones are held first to the machine's memory, which then says more.
  size_t at = static_cast<size_t>(info - variables_.data());
  auto too_small = [&] {
    fail(path_, "variable '" + shown_text(name) + "' claims sizes " + dims_text(info->dims) +
                    " that the file is too small to hold (damaged or truncated)");
  };
  if (!compressed_[at] && count > file_size_) too_small();
  const uint64_t need = static_cast<uint64_t>(count) * sizeof(T), have = machine_memory();
  if (need > have) {
    throw ValueError(where + " declares " + dims_text(info->dims) + " values, " + gigabytes(need) + " as " +
                     (std::is_same_v<T, float> ? "single-precision numbers" : "64-bit integers") +
                     ", more than this machine's memory (" + gigabytes(have) + ")");
  }
  if (count / 1032 > file_size_) too_small();
  return count;
}

template <typename T>
MatArray<T> MatFile::read_as(const std::string& name) const {
  const size_t count = readable_count<T>(name);
  const MatVarInfo* info = find(name);
  const std::string where = path_ + ": variable '" + shown_text(name) + "'";
  const size_t at = static_cast<size_t>(info - variables_.data());
  if (in_child_) {
    // The stored values (at most 8 bytes each), the converted ones and the reply holding them, with
    // room for the library's own buffers. A chunk is inflated whole, into a buffer that the library
    // doubles as it fills: up to twice its bytes, and for a chunk reaching far past the values,
    // more than the values need.
    const uint64_t chunk_room = chunk_bytes_[at] > UINT64_MAX / 2 ? UINT64_MAX : 2 * chunk_bytes_[at];
    if (chunk_room > machine_memory()) {
      throw ValueError(where + " is stored in chunks of " + gigabytes(chunk_bytes_[at]) +
                       " each, and the HDF5 reader inflates a whole chunk, into a buffer of up to twice its size, to "
                       "read any value of it: " + gigabytes(chunk_room) + ", more than this machine's memory (" +
                       gigabytes(machine_memory()) + ")");
    }
    uint64_t budget = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(count), uint64_t{8 + 3 * sizeof(T)}, &budget) ||
        __builtin_add_overflow(budget, uint64_t{1} << 30, &budget) || __builtin_add_overflow(budget, chunk_room, &budget)) {
      budget = UINT64_MAX;
    }
    // Time grows with the values as memory does: a second for every 8 million, after a minute.
    const uint64_t seconds = 60 + count / (uint64_t{8} << 20);
    const std::string reply = run_in_child(path_, "the HDF5 reader", budget, seconds, [&] {
      MatArray<T> here = MatFile(path_, InProcess{}).read_as<T>(name);
      std::string out;
      put_u64(out, here.dims.size());
      for (size_t d : here.dims) put_u64(out, d);
      put_u64(out, here.values.size());
      out.append(reinterpret_cast<const char*>(here.values.data()), here.values.size() * sizeof(T));
      return out;
    });
    ReplyReader r(path_, reply);
    MatArray<T> out;
    out.dims.resize(r.u64());
    for (size_t& d : out.dims) d = r.u64();
    const uint64_t n = r.u64();
    if (n != count) fail(path_, "variable '" + shown_text(name) + "' cannot be read (damaged)");
    std::string_view values = r.take(n * sizeof(T));
    try {
      out.values.resize(n);
    } catch (const std::bad_alloc&) {
      throw ValueError(where + " (" + dims_text(out.dims) + ") does not fit in memory");
    }
    if (n) std::memcpy(out.values.data(), values.data(), values.size());
    return out;
  }
  MatArray<T> out;
  out.dims = info->dims;
  try {
    out.values.resize(count);
  } catch (const std::bad_alloc&) {
    throw ValueError(where + " (" + dims_text(info->dims) + ") does not fit in memory");
  }
  if (version_ == 5) {
    size_t filled = 0;
    mat5::read_values(path_, positions_[at], name, info->dims, [&](uint32_t class_code, const void* values, size_t n) {
      if (n > count - filled) fail(path_, "variable '" + shown_text(name) + "' cannot be read (damaged)");
      convert_class(static_cast<matio_classes>(class_code), values, n, out.values.data() + filled, where);
      filled += n;
    });
    if (filled != count) fail(path_, "variable '" + shown_text(name) + "' cannot be read (damaged)");
    return out;
  }
  mat_t* mat = as_mat(mat_);
  size_t position = positions_[at];
  Mat_Rewind(mat);
  for (size_t i = 0; i < position; ++i) {
    VarPtr skipped(Mat_VarReadNextInfo(mat));
    if (!skipped) fail(path_, "cannot be read again (damaged)");
  }
  VarPtr v(Mat_VarReadNext(mat));
  if (!v || !v->name || name != v->name) fail(path_, "variable '" + shown_text(name) + "' cannot be read (damaged)");
  // What matio hands back must agree with what it listed and be as large as the sizes say.
  std::vector<size_t> dims(v->dims, v->dims + (v->rank > 0 ? v->rank : 0));
  matio_types type = storage_type(v->class_type);
  if (dims != info->dims || v->isComplex || type == MAT_T_UNKNOWN || v->data_type != type ||
      static_cast<size_t>(v->data_size) != Mat_SizeOf(type)) {
    fail(path_, "variable '" + shown_text(name) + "' cannot be read (damaged)");
  }
  size_t stored = 0;
  mul_fits(count, Mat_SizeOf(type), stored);
  if (count > 0 && (!v->data || v->nbytes < stored)) {
    fail(path_, "variable '" + shown_text(name) + "' cannot be read (damaged or truncated data)");
  }
  convert_class(v->class_type, v->data, count, out.values.data(), where);
  return out;
}

MatArray<float> MatFile::read_float32(const std::string& name) const { return read_as<float>(name); }
void MatFile::check_float32(const std::string& name) const { readable_count<float>(name); }
MatArray<int64_t> MatFile::read_int64(const std::string& name) const { return read_as<int64_t>(name); }

}  // namespace orvane
