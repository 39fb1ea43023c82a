#include "orvane/io/mat5.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "orvane/core/errors.h"
#include "orvane/core/fmt.h"
#include "orvane/io/matfile.h"

namespace orvane::mat5 {
namespace {

// The data types of the format.
enum : uint32_t {
  mi_int8 = 1, mi_uint8 = 2, mi_int16 = 3, mi_uint16 = 4, mi_int32 = 5, mi_uint32 = 6, mi_single = 7,
  mi_double = 9, mi_int64 = 12, mi_uint64 = 13, mi_matrix = 14, mi_compressed = 15, mi_utf8 = 16,
  mi_utf16 = 17, mi_utf32 = 18,
};

constexpr uint32_t kOpaqueClass = 17, kLastClass = 17;
constexpr uint32_t kComplexFlag = 0x0800, kLogicalFlag = 0x0200;
// Names MATLAB gives hold at most 63 characters; a longer one is damage, and reading it whole
// from a deflated stream could take as much memory as the stream inflates to.
constexpr uint64_t kMaxNameBytes = 4096;

// The bytes a value of a numeric data type takes; 0 for any other type.
size_t value_size(uint32_t type) {
  switch (type) {
    case mi_int8: case mi_uint8: return 1;
    case mi_int16: case mi_uint16: return 2;
    case mi_int32: case mi_uint32: case mi_single: return 4;
    case mi_double: case mi_int64: case mi_uint64: return 8;
    default: return 0;
  }
}

std::string type_text(uint32_t type) {
  switch (type) {
    case mi_int8: return "int8";
    case mi_uint8: return "uint8";
    case mi_int16: return "int16";
    case mi_uint16: return "uint16";
    case mi_int32: return "int32";
    case mi_uint32: return "uint32";
    case mi_single: return "single";
    case mi_double: return "double";
    case mi_int64: return "int64";
    case mi_uint64: return "uint64";
    case mi_matrix: return "a matrix (type 14)";
    case mi_compressed: return "deflated data (type 15)";
    case mi_utf8: return "UTF-8 text (type 16)";
    case mi_utf16: return "UTF-16 text (type 17)";
    case mi_utf32: return "UTF-32 text (type 18)";
    default: return "type " + std::to_string(type) + " (no data type of the format)";
  }
}

// Reverses the bytes of each of the `count` values of `size` bytes at `p`.
void swap_values(unsigned char* p, size_t count, size_t size) {
  if (size == 1) return;
  for (size_t i = 0; i < count; ++i, p += size) std::reverse(p, p + size);
}

uint64_t padded(uint64_t n) { return n + (8 - n % 8) % 8; }

// The bytes of one element after its tag, read from the file as they are or inflated, in order.
class Body {
 public:
  Body(std::ifstream& in, uint64_t begin, uint64_t size, bool deflated)
      : in_(in), next_(begin), end_(begin + size), deflated_(deflated) {
    if (deflated_ && inflateInit(&z_) != Z_OK) throw std::bad_alloc();
  }
  ~Body() {
    if (deflated_) inflateEnd(&z_);
  }
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // Copies the next `n` bytes to `to`, or passes over them when `to` is null; returns how many
  // there were (fewer at the end of the element or of its stream, or where the stream is damaged).
  uint64_t take(void* to, uint64_t n) {
    if (!deflated_) {
      n = std::min(n, end_ - next_);
      if (to && n) {
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(next_));
        in_.read(static_cast<char*>(to), static_cast<std::streamsize>(n));
        if (static_cast<uint64_t>(in_.gcount()) != n) {
          fault_ = "the file cannot be read there";
          n = static_cast<uint64_t>(std::max<std::streamsize>(in_.gcount(), 0));
        }
      }
      next_ += n;
      taken_ += n;
      return n;
    }
    uint64_t done = 0;
    while (done < n && !ended_ && fault_.empty()) {
      if (z_.avail_in == 0) {
        if (next_ == end_) {
          cut_ = true;
          break;
        }
        input_.resize(kBuffer);
        const uint64_t k = std::min<uint64_t>(kBuffer, end_ - next_);
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(next_));
        in_.read(reinterpret_cast<char*>(input_.data()), static_cast<std::streamsize>(k));
        if (static_cast<uint64_t>(in_.gcount()) != k) {
          fault_ = "the file cannot be read there";
          break;
        }
        next_ += k;
        z_.next_in = input_.data();
        z_.avail_in = static_cast<uInt>(k);
      }
      if (!to) scratch_.resize(kBuffer);
      const uint64_t room = std::min<uint64_t>(n - done, to ? uint64_t{1} << 30 : kBuffer);
      z_.next_out = to ? static_cast<Bytef*>(to) + done : scratch_.data();
      z_.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      done += room - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_MEM_ERROR) {
        throw std::bad_alloc();
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) {
        fault_ = z_.msg ? z_.msg : zError(rc);
      }
    }
    taken_ += done;
    return done;
  }
  // Bytes handed out or passed over so far.
  uint64_t taken() const { return taken_; }
  // Why the last take came up short, as a phrase: empty when the element or its stream just ended.
  std::string shortfall() const {
    if (!fault_.empty()) return deflated_ ? "its deflated stream is corrupt (" + fault_ + ")" : fault_;
    if (cut_) return "its deflated stream is cut short";
    return "";
  }
  // For a deflated element: whether its stream ends intact, its checksum agreeing, within `n`
  // bytes past what was taken.
  bool ends_within(uint64_t n) {
    take(nullptr, n);
    unsigned char extra;
    return !deflated_ || (take(&extra, 1) == 0 && ended_);
  }

 private:
  static constexpr size_t kBuffer = 64 << 10;
  std::ifstream& in_;
  uint64_t next_, end_;  // the file's bytes of the element still to read
  bool deflated_;
  z_stream z_{};
  bool ended_ = false, cut_ = false;
  std::string fault_;
  uint64_t taken_ = 0;
  std::vector<Bytef> input_, scratch_;
};

[[noreturn]] void damaged_at(const std::string& path, uint64_t offset, const std::string& what) {
  throw FileError(path + ": damaged MAT-file at byte " + group_thousands(static_cast<int64_t>(offset)) + " (" + what +
                  ")");
}

// The tag of a sub-element: its type and byte count, and in the small form the bytes beside it.
struct Tag {
  uint32_t type = 0;
  uint64_t bytes = 0;
  bool small_form = false;
  unsigned char small[4] = {};
};

// A sub-element's tag from its 8 bytes: the small form keeps the byte count in the upper half of
// the first word and up to 4 bytes of data in the second.
Tag tag_of(const unsigned char* raw, bool swap) {
  Tag t;
  const uint32_t word = load_u32(raw, swap);
  if (word >> 16) {
    t.type = word & 0xffff;
    t.bytes = word >> 16;
    t.small_form = true;
    std::memcpy(t.small, raw + 4, 4);
  } else {
    t.type = word;
    t.bytes = load_u32(raw + 4, swap);
  }
  return t;
}

// A variable's header as read, and where its values are: the body stands at them once it is read.
struct Header {
  Variable var;
  uint64_t limit = 0;  // bytes of the variable's element after its own tag
  Tag data;            // of its values, once checked against the sizes (type 0 until then)
};

// Reads the header of the variable whose element (of `type` and `bytes` after its tag, at
// `offset`) the body holds: its flags, sizes and name, and for a real numeric variable the tag of
// its values, which are checked against the sizes. What keeps the variable from being named is a
// FileError naming the offset; what keeps it from being read once named is its problem. Sizes of
// more than kFewDims dimensions are kept when they fit in `dims_left`, which they then take from.
Header read_header(const std::string& path, Body& body, bool swap, uint64_t offset, uint32_t type, uint64_t bytes,
                   uint64_t& dims_left) {
  Header h;
  Variable& v = h.var;
  v.name = kUnnamed;
  v.offset = offset;
  v.compressed = type == mi_compressed;
  auto fail = [&](const std::string& what) { damaged_at(path, offset, what); };
  // The stream's own shortfall, or `what` when the variable simply ends.
  auto short_of = [&](const std::string& what) {
    const std::string why = body.shortfall();
    return why.empty() ? what : why;
  };
  h.limit = bytes;
  if (v.compressed) {
    unsigned char tag[8];
    if (body.take(tag, 8) != 8) fail(short_of("its deflated stream ends inside the variable's tag"));
    const uint32_t inner = load_u32(tag, swap);
    if (inner != mi_matrix) fail("it inflates to an element of type " + std::to_string(inner) + ", where a variable belongs");
    h.limit = load_u32(tag + 4, swap);
  }
  // An element of no bytes is listed as an empty value, unnamed.
  if (h.limit == 0) return h;
  const uint64_t start = body.taken();
  auto left = [&] { return h.limit - (body.taken() - start); };
  auto ends_inside = [&](const char* what) { fail(short_of(std::string("the variable ends inside its ") + what)); };
  auto read_tag = [&](const char* what) {
    unsigned char raw[8];
    if (left() < 8 || body.take(raw, 8) != 8) ends_inside(what);
    return tag_of(raw, swap);
  };
  // The bytes of a sub-element in its full form, with its padding, within the variable.
  auto take_bytes = [&](const Tag& t, void* to, const char* what) {
    if (padded(t.bytes) > left() || body.take(to, t.bytes) != t.bytes || body.take(nullptr, padded(t.bytes) - t.bytes) !=
                                                                             padded(t.bytes) - t.bytes) {
      ends_inside(what);
    }
  };

  Tag flags = read_tag("array flags");
  if (flags.small_form || flags.type != mi_uint32 || flags.bytes != 8) fail("its array flags are damaged");
  unsigned char flag_bytes[8];
  take_bytes(flags, flag_bytes, "array flags");
  const uint32_t word = load_u32(flag_bytes, swap);
  v.class_code = word & 0xff;
  v.is_complex = (word & kComplexFlag) != 0;
  v.is_logical = (word & kLogicalFlag) != 0;
  // A name is ASCII text: stored as int8, as MATLAB writes it, or as UTF-8, as some other writers
  // do, whose bytes must then all be ASCII. A name that reads empty leaves the unnamed one.
  auto read_name = [&] {
    const Tag name = read_tag("name");
    if (name.type != mi_int8 && name.type != mi_utf8) {
      fail("its name is damaged: it is stored as " + type_text(name.type) + ", not as int8 or UTF-8 text");
    }
    if ((name.small_form && name.bytes > 4) || name.bytes > kMaxNameBytes) fail("its name is damaged");
    std::string text(name.bytes, '\0');
    if (name.small_form) std::memcpy(text.data(), name.small, name.bytes);
    else take_bytes(name, text.data(), "name");
    if (name.type == mi_utf8) {
      const auto wide = std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 127; });
      if (wide != text.end()) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(*wide)));
        fail(std::string("its name is damaged: it is stored as UTF-8 text holding the byte ") + byte +
             ", and a variable's name is ASCII");
      }
    }
    // Names are C strings to the format's readers: a NUL byte ends one.
    text.resize(std::min(text.size(), text.find('\0')));
    if (!text.empty()) v.name = std::move(text);
  };
  // An opaque value (an object or a function handle as MATLAB stores them) has its name and then
  // what its class makes of it, no sizes: it is listed by its name and counts as no array.
  if (v.class_code == kOpaqueClass) {
    read_name();
    return h;
  }

  Tag dims = read_tag("dimensions");
  if (dims.type != mi_int32 && dims.type != mi_uint32) {
    fail("its dimensions are damaged: they are stored as " + type_text(dims.type) + ", not as int32 or uint32");
  }
  if (dims.small_form || dims.bytes % 4 != 0) fail("its dimensions are damaged");
  const uint64_t rank = dims.bytes / 4;
  if (rank > kFewDims && rank > dims_left) {
    take_bytes(dims, nullptr, "dimensions");
    v.dims_listed = false;
    v.problem = "declares " + group_thousands(static_cast<int64_t>(rank)) + " dimensions, more than are left of the " +
                group_thousands(static_cast<int64_t>(kMaxListedDims)) + " a file's listing holds";
  } else {
    if (rank > kFewDims) dims_left -= rank;
    std::vector<unsigned char> raw(dims.bytes);
    take_bytes(dims, raw.data(), "dimensions");
    v.dims.resize(rank);
    for (size_t i = 0; i < rank; ++i) {
      const uint32_t d = load_u32(raw.data() + 4 * i, swap);
      // Sizes are signed 32-bit numbers to the format: stored unsigned, one past their range is damage.
      if (dims.type == mi_uint32 && d > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        fail("its dimensions are damaged: the size " + group_thousands(d) + ", stored as uint32, lies beyond " +
             group_thousands(std::numeric_limits<int32_t>::max()) + ", the largest a dimension takes");
      }
      v.dims[i] = d;
    }
  }

  read_name();

  if (v.class_code == 0 || v.class_code > kLastClass) {
    v.problem = "is damaged: its array flags give the class " + std::to_string(v.class_code) + ", which names no class";
    v.class_code = 0;
    return h;
  }
  const bool numeric = v.class_code >= 6 && v.class_code <= 15;
  if (!numeric || v.is_complex || !v.dims_listed) return h;
  size_t count = 1;
  for (size_t d : v.dims) {
    // A product that overflows is refused with the sizes before anything is read.
    if (__builtin_mul_overflow(count, d, &count)) return h;
  }
  // The values' tag, and whether they are all there.
  unsigned char raw[8];
  if (left() < 8) {
    v.damage = "is damaged: its values are missing (the variable ends after its name)";
    return h;
  }
  if (body.take(raw, 8) != 8) {
    v.damage = "is damaged: " + short_of("its values are missing");
    return h;
  }
  const Tag data = tag_of(raw, swap);
  const size_t size = value_size(data.type);
  if (size == 0) {
    v.damage = "is damaged: its values are stored as " + type_text(data.type) + ", not as numbers";
    return h;
  }
  uint64_t need = 0;
  const bool fits = !__builtin_mul_overflow(static_cast<uint64_t>(count), static_cast<uint64_t>(size), &need) &&
                    need <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t held = data.small_form ? std::min<uint64_t>(data.bytes, 4) : std::min(data.bytes, left());
  if (!fits || data.bytes != need || held != need) {
    v.damage = "is damaged: its data element holds " + group_thousands(static_cast<int64_t>(held)) + " bytes; " +
                dims_text(v.dims) + " values stored as " + type_text(data.type) + " need " +
                (fits ? group_thousands(static_cast<int64_t>(need)) : "more than any file holds");
    return h;
  }
  h.data = data;
  return h;
}

bool read_file_header(std::ifstream& in, const std::string& path, uint64_t size) {
  unsigned char header[128];
  if (size < 128 || !in.read(reinterpret_cast<char*>(header), 128)) throw FileError(path + ": truncated MAT-file header");
  if (header[126] == 'I' && header[127] == 'M') return false;
  if (header[126] == 'M' && header[127] == 'I') return true;
  throw FileError(path + ": damaged MAT-file header (no byte-order mark)");
}

// A top-level tag: its type and the byte count after it, which must lie within the file.
struct TopTag {
  uint32_t type = 0;
  uint64_t bytes = 0;
};

TopTag read_top_tag(std::ifstream& in, const std::string& path, bool swap, uint64_t offset, uint64_t size) {
  unsigned char tag[8];
  if (size - offset < 8) throw FileError(path + ": truncated MAT-file (a variable is cut short)");
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in.read(reinterpret_cast<char*>(tag), 8)) throw FileError(path + ": cannot be read");
  TopTag t{load_u32(tag, swap), load_u32(tag + 4, swap)};
  if ((t.type >> 16) != 0) t.bytes = 0;  // small element: its bytes sit inside the tag
  if (t.bytes > size - offset - 8) throw FileError(path + ": truncated MAT-file (a variable is cut short)");
  return t;
}

uint64_t file_size(std::ifstream& in, const std::string& path) {
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.seekg(0);
  if (end < 0) throw FileError(path + ": cannot be read");
  return static_cast<uint64_t>(end);
}

std::ifstream open(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError(path + ": cannot be opened: " + std::strerror(errno));
  return in;
}

// The bounds of a class's values as doubles: every integer in [lo, hi) is one of them.
template <typename C>
constexpr double lowest() { return static_cast<double>(std::numeric_limits<C>::min()); }
template <typename C>
double beyond_highest() { return static_cast<double>(std::numeric_limits<C>::max()) + 1.0; }

// A stored value as a value of its class, as a cast would convert it; false when the class cannot
// hold it (no writer stores such a value: it is damage).
template <typename C, typename S>
bool to_class(S s, C& out) {
  if constexpr (std::is_same_v<C, S>) {
    out = s;
  } else if constexpr (std::is_floating_point_v<C>) {
    // A double beyond the single range becomes an infinity, as the processor rounds it.
    if constexpr (std::is_same_v<C, float> && std::is_same_v<S, double>) {
      if (std::isfinite(s) && std::fabs(s) > std::numeric_limits<float>::max()) {
        out = s > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        return true;
      }
    }
    out = static_cast<C>(s);
  } else if constexpr (std::is_floating_point_v<S>) {
    const double t = std::trunc(static_cast<double>(s));
    if (!(t >= lowest<C>() && t < beyond_highest<C>())) return false;
    out = static_cast<C>(t);
  } else {
    if (!std::in_range<C>(s)) return false;
    out = static_cast<C>(s);
  }
  return true;
}

template <typename T>
std::string value_text(T v) {
  if constexpr (std::is_floating_point_v<T>) return py_repr(static_cast<double>(v));
  else return std::to_string(v);
}

// Streams `count` values stored as S through their class's type C to `take`.
template <typename S, typename C>
void stream_values(Body& body, const Header& h, bool swap, size_t count, const std::string& where, const Take& take) {
  constexpr size_t kChunk = 8192;
  std::vector<S> stored(std::min(count, kChunk));
  std::vector<C> converted(std::is_same_v<S, C> ? 0 : stored.size());
  for (size_t done = 0; done < count;) {
    const size_t k = std::min(kChunk, count - done);
    const uint64_t bytes = k * sizeof(S);
    if (h.data.small_form) {
      std::memcpy(stored.data(), h.data.small, bytes);
    } else if (const uint64_t got = body.take(stored.data(), bytes); got != bytes) {
      const std::string why = body.shortfall();
      throw FileError(where + " is damaged: " + (why.empty() ? "its values are cut short" : why) + " after " +
                      group_thousands(static_cast<int64_t>(done * sizeof(S) + got)) + " of the " +
                      group_thousands(static_cast<int64_t>(h.data.bytes)) + " bytes of its values");
    }
    if (swap) swap_values(reinterpret_cast<unsigned char*>(stored.data()), k, sizeof(S));
    if constexpr (std::is_same_v<S, C>) {
      take(h.var.class_code, stored.data(), k);
    } else {
      for (size_t i = 0; i < k; ++i) {
        if (!to_class(stored[i], converted[i])) {
          throw FileError(where + " is damaged: it holds the stored value " + value_text(stored[i]) +
                          ", which its class cannot hold");
        }
      }
      take(h.var.class_code, converted.data(), k);
    }
    done += k;
  }
}

template <typename C>
void stream_as_class(Body& body, const Header& h, bool swap, size_t count, const std::string& where, const Take& take) {
  switch (h.data.type) {
    case mi_int8: return stream_values<int8_t, C>(body, h, swap, count, where, take);
    case mi_uint8: return stream_values<uint8_t, C>(body, h, swap, count, where, take);
    case mi_int16: return stream_values<int16_t, C>(body, h, swap, count, where, take);
    case mi_uint16: return stream_values<uint16_t, C>(body, h, swap, count, where, take);
    case mi_int32: return stream_values<int32_t, C>(body, h, swap, count, where, take);
    case mi_uint32: return stream_values<uint32_t, C>(body, h, swap, count, where, take);
    case mi_single: return stream_values<float, C>(body, h, swap, count, where, take);
    case mi_double: return stream_values<double, C>(body, h, swap, count, where, take);
    case mi_int64: return stream_values<int64_t, C>(body, h, swap, count, where, take);
    case mi_uint64: return stream_values<uint64_t, C>(body, h, swap, count, where, take);
  }
  throw FileError(where + " cannot be read (damaged)");
}

}  // namespace

uint32_t load_u32(const unsigned char* p, bool swap) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

std::string too_many_variables(size_t max_variables) {
  return "holds more than " + std::to_string(max_variables) + " variables, more than a scene's files hold";
}

std::vector<Variable> list(const std::string& path, uint64_t size, size_t max_variables) {
  std::ifstream in = open(path);
  const bool swap = read_file_header(in, path, size);
  // The top-level tags first: a cut file or one of too many elements is refused before any is read.
  std::vector<std::pair<uint64_t, TopTag>> elements;
  for (uint64_t offset = 128; offset < size;) {
    if (elements.size() == max_variables) throw FileError(path + ": " + too_many_variables(max_variables));
    const TopTag t = read_top_tag(in, path, swap, offset, size);
    elements.emplace_back(offset, t);
    offset += 8 + t.bytes;
  }
  std::vector<Variable> out;
  uint64_t dims_left = kMaxListedDims;
  for (const auto& [offset, t] : elements) {
    if (t.type != mi_matrix && t.type != mi_compressed) {
      damaged_at(path, offset, "an element of type " + std::to_string(t.type) + ", where a variable belongs");
    }
    Body body(in, offset + 8, t.bytes, t.type == mi_compressed);
    out.push_back(read_header(path, body, swap, offset, t.type, t.bytes, dims_left).var);
  }
  return out;
}

void read_values(const std::string& path, uint64_t offset, const std::string& name, const std::vector<size_t>& dims,
                 const Take& take) {
  std::ifstream in = open(path);
  const uint64_t size = file_size(in, path);
  const bool swap = read_file_header(in, path, size);
  const std::string where = path + ": variable '" + shown_text(name) + "'";
  const std::string changed = where + " cannot be read (the file has changed since it was listed)";
  if (offset < 128 || offset >= size) throw FileError(changed);
  const TopTag t = read_top_tag(in, path, swap, offset, size);
  if (t.type != mi_matrix && t.type != mi_compressed) throw FileError(changed);
  Body body(in, offset + 8, t.bytes, t.type == mi_compressed);
  uint64_t dims_left = kMaxListedDims;
  const Header h = read_header(path, body, swap, offset, t.type, t.bytes, dims_left);
  const Variable& v = h.var;
  if (v.name != name || v.dims != dims) throw FileError(changed);
  if (!v.problem.empty()) throw FileError(where + " " + v.problem);
  if (!v.damage.empty()) throw FileError(where + " " + v.damage);
  size_t count = 1;
  for (size_t d : v.dims) count *= d;  // checked by the listing
  if (v.is_complex || h.data.type == 0) throw FileError(where + " cannot be read (damaged)");
  switch (v.class_code) {
    case 6: stream_as_class<double>(body, h, swap, count, where, take); break;
    case 7: stream_as_class<float>(body, h, swap, count, where, take); break;
    case 8: stream_as_class<int8_t>(body, h, swap, count, where, take); break;
    case 9: stream_as_class<uint8_t>(body, h, swap, count, where, take); break;
    case 10: stream_as_class<int16_t>(body, h, swap, count, where, take); break;
    case 11: stream_as_class<uint16_t>(body, h, swap, count, where, take); break;
    case 12: stream_as_class<int32_t>(body, h, swap, count, where, take); break;
    case 13: stream_as_class<uint32_t>(body, h, swap, count, where, take); break;
    case 14: stream_as_class<int64_t>(body, h, swap, count, where, take); break;
    case 15: stream_as_class<uint64_t>(body, h, swap, count, where, take); break;
    default: throw FileError(where + " cannot be read (damaged)");
  }
  // The rest of a deflated variable (its padding) must end the stream, whose checksum then agrees.
  const uint64_t used = body.taken() - (t.type == mi_compressed ? 8 : 0);
  if (!body.ends_within(h.limit - std::min(used, h.limit))) {
    const std::string why = body.shortfall();
    throw FileError(where + " is damaged: " + (why.empty() ? "its deflated stream runs on past the end of the variable" : why));
  }
}

}  // namespace orvane::mat5
