#include "orvane/io/zipstore.h"

#include <caffe2/serialize/inline_container.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "orvane/core/errors.h"
#include "orvane/core/fmt.h"

namespace orvane::zipstore {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr size_t kEndSize = 22, kEnd64LocatorSize = 20, kEnd64Size = 56, kCentralSize = 46,
                 kLocalSize = 30;

[[noreturn]] void bad(const std::string& what) { throw FileError("damaged archive: " + what); }

// Little-endian field reads, each checked against the bytes.
uint64_t le(std::string_view b, uint64_t at, int n) {
  if (at > b.size() || static_cast<uint64_t>(n) > b.size() - at) bad("a field lies past the end");
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

uint32_t crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : data) c = table[(c ^ ch) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace

std::string write(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string out;
  try {
    caffe2::serialize::PyTorchStreamWriter writer([&out](const void* data, size_t n) -> size_t {
      out.append(static_cast<const char*>(data), n);
      return n;
    });
    for (const auto& [name, bytes] : records) writer.writeRecord(name, bytes.data(), bytes.size());
    writer.writeEndOfFile();
  } catch (const c10::Error& e) {
    throw FileError(std::string("cannot build the archive: ") + e.what_without_backtrace());
  }
  return out;
}

bool looks_like_zip(std::string_view bytes) {
  return bytes.size() >= 4 && le(bytes, 0, 4) == kLocalSig;
}

Reader::Reader(std::string_view bytes) : bytes_(bytes) {
  if (bytes.size() < kEndSize) bad("too short for a zip file");
  // The end record sits in the last 22 + 65535 bytes (its comment is at most 65535 bytes).
  uint64_t end = bytes.size() - kEndSize;
  uint64_t stop = bytes.size() > kEndSize + 0xFFFF ? bytes.size() - kEndSize - 0xFFFF : 0;
  for (;; --end) {
    if (le(bytes, end, 4) == kEndSig && end + kEndSize + le(bytes, end + 20, 2) <= bytes.size()) break;
    if (end == stop) bad("no end-of-directory record");
  }
  uint64_t count = le(bytes, end + 10, 2);
  uint64_t dir_size = le(bytes, end + 12, 4);
  uint64_t dir_offset = le(bytes, end + 16, 4);
  if (count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
    if (end < kEnd64LocatorSize || le(bytes, end - kEnd64LocatorSize, 4) != kEnd64LocatorSig)
      bad("no zip64 end-of-directory locator");
    uint64_t at = le(bytes, end - kEnd64LocatorSize + 8, 8);
    if (at > bytes.size() || bytes.size() - at < kEnd64Size || le(bytes, at, 4) != kEnd64Sig)
      bad("no zip64 end-of-directory record");
    count = le(bytes, at + 32, 8);
    dir_size = le(bytes, at + 40, 8);
    dir_offset = le(bytes, at + 48, 8);
  }
  if (dir_offset > bytes.size() || dir_size > bytes.size() - dir_offset) bad("directory lies past the end");
  if (count > dir_size / kCentralSize) bad("directory holds fewer entries than it claims");
  struct Span {
    uint64_t begin, end;  // the local header to the end of the data
    std::string name;
  };
  std::vector<Span> spans;
  uint64_t at = dir_offset;
  for (uint64_t i = 0; i < count; ++i) {
    if (le(bytes, at, 4) != kCentralSig) bad("broken directory entry");
    uint64_t flags = le(bytes, at + 8, 2), method = le(bytes, at + 10, 2);
    uint32_t crc = static_cast<uint32_t>(le(bytes, at + 16, 4));
    uint64_t csize = le(bytes, at + 20, 4), usize = le(bytes, at + 24, 4);
    uint64_t name_len = le(bytes, at + 28, 2), extra_len = le(bytes, at + 30, 2),
             comment_len = le(bytes, at + 32, 2);
    uint64_t local = le(bytes, at + 42, 4);
    uint64_t name_at = at + kCentralSize;
    if (name_at + name_len + extra_len + comment_len > dir_offset + dir_size)
      bad("directory entry runs past the directory");
    std::string name(bytes.substr(name_at, name_len));
    // Sizes and offset too large for the classic fields sit in the zip64 extra field, in order.
    uint64_t x = name_at + name_len, x_end = x + extra_len;
    while (x + 4 <= x_end) {
      uint64_t id = le(bytes, x, 2), len = le(bytes, x + 2, 2);
      if (x + 4 + len > x_end) bad("broken extra field of '" + shown_text(name) + "'");
      if (id == 1) {
        uint64_t y = x + 4, y_end = y + len;
        auto take = [&](uint64_t& field) {
          if (field != 0xFFFFFFFF) return;
          if (y + 8 > y_end) bad("short zip64 field of '" + shown_text(name) + "'");
          field = le(bytes, y, 8);
          y += 8;
        };
        take(usize);
        take(csize);
        take(local);
      }
      x += 4 + len;
    }
    if (flags & 1) bad("'" + shown_text(name) + "' is encrypted");
    if (method != 0 || csize != usize) bad("'" + shown_text(name) + "' is compressed");
    if (le(bytes, local, 4) != kLocalSig) bad("no local header for '" + shown_text(name) + "'");
    uint64_t data = local + kLocalSize + le(bytes, local + 26, 2) + le(bytes, local + 28, 2);
    if (data > dir_offset || csize > dir_offset - data) bad("'" + shown_text(name) + "' lies past its space");
    if (i == 0) {
      size_t slash = name.find('/');
      if (slash == std::string::npos) bad("records lie outside a top directory");
      prefix_ = name.substr(0, slash + 1);
    }
    if (!records_.emplace(name, Entry{data, csize, crc}).second) bad("'" + shown_text(name) + "' appears twice");
    spans.push_back({local, data + csize, name});
    at = x_end + comment_len;
  }
  if (count == 0) bad("no records");
  // Each record pays for its bytes with bytes of its own: a directory that names one record under
  // several names, or lays records over each other, would make a small file read as a large one.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) {
      bad("records '" + shown_text(spans[i - 1].name) + "' and '" + shown_text(spans[i].name) +
          (spans[i].begin == spans[i - 1].begin ? "' are one record under two names" : "' overlap"));
    }
  }
}

std::string_view Reader::record(const std::string& name) const {
  auto it = records_.find(name);
  if (it == records_.end()) bad("no record '" + shown_text(name) + "'");
  std::string_view data = bytes_.substr(it->second.offset, it->second.size);
  if (crc32(data) != it->second.crc) bad("checksum mismatch in '" + shown_text(name) + "'");
  return data;
}

}  // namespace orvane::zipstore
