// Version 5 MAT-file bytes put together by hand, for what no writer makes: damaged elements, elements
// of the wrong type, the big-endian byte order, the small-element form.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::testing {

// Data types and array classes of the format.
enum Mat5Type : uint32_t {
  mi_int8 = 1, mi_uint8 = 2, mi_int16 = 3, mi_uint16 = 4, mi_int32 = 5, mi_uint32 = 6, mi_single = 7,
  mi_double = 9, mi_int64 = 12, mi_uint64 = 13, mi_matrix = 14, mi_compressed = 15, mi_utf8 = 16,
  mi_utf16 = 17,
};
enum Mat5Class : uint32_t {
  mx_cell = 1, mx_struct = 2, mx_char = 4, mx_double = 6, mx_single = 7, mx_int8 = 8, mx_uint8 = 9,
  mx_int16 = 10, mx_uint16 = 11, mx_int32 = 12, mx_uint32 = 13, mx_int64 = 14, mx_uint64 = 15, mx_opaque = 17,
};

// The bytes of `values` as this machine holds them.
template <typename T>
std::string bytes_of(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

class Mat5Bytes {
 public:
  explicit Mat5Bytes(bool big_endian = false) : big_endian_(big_endian) {}

  std::string u32(uint32_t v) const { return ordered(std::string(reinterpret_cast<const char*>(&v), 4), 4); }

  // A data element: its tag and `data`, whose values of `value_size` bytes are put in the file's
  // byte order, padded to 8 bytes. `stated` is the byte count the tag gives (the data's by default).
  std::string element(uint32_t type, const std::string& data, size_t value_size = 1, int64_t stated = -1) const {
    std::string out = u32(type) + u32(static_cast<uint32_t>(stated < 0 ? data.size() : stated)) + ordered(data, value_size);
    return out + std::string((8 - out.size() % 8) % 8, '\0');
  }
  // The small form: the byte count in the tag's upper half and at most 4 bytes of data beside it.
  std::string small_element(uint32_t type, const std::string& data, size_t value_size = 1) const {
    std::string out = u32(static_cast<uint32_t>(data.size()) << 16 | type) + ordered(data, value_size);
    return out + std::string(8 - out.size(), '\0');
  }
  // What a matrix element holds before its data: array flags, dimensions and name, the sizes stored as
  // `dims_type` and the name as `name_type` (MATLAB writes int32 and int8).
  std::string matrix_header(uint32_t class_code, const std::vector<uint32_t>& dims, const std::string& name,
                            uint32_t flags = 0, uint32_t dims_type = mi_int32, uint32_t name_type = mi_int8) const {
    std::string d;
    for (uint32_t x : dims) d += std::string(reinterpret_cast<const char*>(&x), 4);
    return element(mi_uint32, u32ne(class_code | flags) + u32ne(0), 4) + element(dims_type, d, 4) + name_element(name, name_type);
  }
  // A name as MATLAB stores it: in the small form when it fits, an empty one as a tag of no bytes.
  std::string name_element(const std::string& name, uint32_t type = mi_int8) const {
    return name.size() <= 4 && !name.empty() ? small_element(type, name) : element(type, name);
  }
  // A string array as MATLAB stores an object: an opaque element (class 17) holding its name, the
  // type system "MCOS", the class "string", and a uint32 column of metadata (a marker, its sizes,
  // the object and class ids) that points into the subsystem data.
  std::string string_array(const std::string& name, bool compressed = false) const {
    const std::string metadata =
        matrix(matrix_header(mx_uint32, {6, 1}, "") + element(mi_uint32, bytes_of<uint32_t>({0xdd000000u, 2, 1, 1, 1, 1}), 4));
    return matrix(element(mi_uint32, u32ne(mx_opaque) + u32ne(0), 4) + name_element(name) + element(mi_int8, "MCOS") +
                      element(mi_int8, "string") + metadata,
                  compressed);
  }
  // The subsystem data MATLAB writes after the variables of a file holding objects: an unnamed uint8
  // row of 32 bytes, a small MAT-file of the objects' contents that scene readers never look into.
  std::string subsystem(bool compressed = false) const {
    const std::string bytes = (big_endian_ ? std::string("\x01\x00MI", 4) : std::string("\x00\x01IM", 4)) + std::string(28, '\0');
    return matrix(matrix_header(mx_uint8, {1, 32}, "") + element(mi_uint8, bytes), compressed);
  }
  // A top-level matrix element around `body`, stored as is or deflated; `stated` is the byte count its
  // tag gives (the body's by default).
  std::string matrix(const std::string& body, bool compressed = false, int64_t stated = -1) const {
    std::string element = u32(mi_matrix) + u32(static_cast<uint32_t>(stated < 0 ? body.size() : stated)) + body;
    if (!compressed) return element;
    uLongf size = compressBound(element.size());
    std::string deflated(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(element.data()),
                  element.size(), 6) != Z_OK) {
      throw std::runtime_error("cannot deflate");
    }
    deflated.resize(size);
    return u32(mi_compressed) + u32(static_cast<uint32_t>(size)) + deflated;
  }
  // A numeric matrix of class `class_code` whose values are stored as `type`.
  template <typename T>
  std::string numeric(uint32_t class_code, const std::vector<uint32_t>& dims, const std::string& name, uint32_t type,
                      const std::vector<T>& values, bool compressed = false) const {
    return matrix(matrix_header(class_code, dims, name) + element(type, bytes_of(values), sizeof(T)), compressed);
  }
  // A deflated double of `rank` dimensions of 1 holding one value, deflated a piece at a time (its
  // dimensions alone take 4 bytes each).
  std::string wide(uint64_t rank, const std::string& name) const {
    const std::string flags = element(mi_uint32, u32ne(mx_double) + u32ne(0), 4);
    const std::string tail = element(mi_int8, name) + element(mi_double, bytes_of<double>({1.0}), 8);
    const uint64_t dims_bytes = rank * 4, pad = (8 - dims_bytes % 8) % 8;
    z_stream z{};
    deflateInit(&z, 1);
    std::string out;
    std::vector<unsigned char> buffer(1 << 20);
    auto feed = [&](const std::string& bytes, bool last) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
      z.avail_in = static_cast<uInt>(bytes.size());
      do {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
      } while (z.avail_out == 0);
    };
    const uint64_t body = flags.size() + 8 + dims_bytes + pad + tail.size();
    feed(u32(mi_matrix) + u32(static_cast<uint32_t>(body)) + flags + u32(mi_int32) + u32(static_cast<uint32_t>(dims_bytes)),
         false);
    std::string ones;
    for (int i = 0; i < (1 << 18); ++i) ones += u32(1);
    for (uint64_t done = 0; done < rank; done += 1 << 18) feed(ones.substr(0, std::min<uint64_t>(1 << 18, rank - done) * 4), false);
    feed(std::string(pad, '\0') + tail, true);
    deflateEnd(&z);
    return u32(mi_compressed) + u32(static_cast<uint32_t>(out.size())) + out;
  }
  // The 128-byte header and the elements; with `subsystem` (subsystem()), the subsystem data follows
  // them and the header's bytes 116 to 123 give its offset, as MATLAB writes a file holding objects.
  std::string file(const std::vector<std::string>& elements, const std::string& subsystem = "") const {
    std::string out(116, ' ');
    std::memcpy(out.data(), "MATLAB 5.0 MAT-file, written by hand", 36);
    uint64_t offset = 128;
    for (const std::string& e : elements) offset += e.size();
    out += subsystem.empty() ? std::string(8, '\0') : ordered(std::string(reinterpret_cast<const char*>(&offset), 8), 8);
    out += big_endian_ ? std::string("\x01\x00MI", 4) : std::string("\x00\x01IM", 4);
    for (const std::string& e : elements) out += e;
    return out + subsystem;
  }

 private:
  static std::string u32ne(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
  std::string ordered(std::string data, size_t value_size) const {
    if (big_endian_ && value_size > 1) {
      for (size_t i = 0; i + value_size <= data.size(); i += value_size) {
        for (size_t a = i, b = i + value_size - 1; a < b; ++a, --b) std::swap(data[a], data[b]);
      }
    }
    return data;
  }

  bool big_endian_;
};

}  // namespace orvane::testing
