// The zip container of tensor archives: records stored uncompressed, each aligned to 64 bytes, all
// under one top directory ("archive/" when we write; Python names it after the file).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane::zipstore {

// Records in the given order under "archive/", followed by the container's own "version" record.
std::string write(const std::vector<std::pair<std::string, std::string>>& records);

// True when the bytes begin like a zip file.
bool looks_like_zip(std::string_view bytes);

// A read-only view of a stored zip held in memory. Every offset and size in its directories is
// checked against the bytes before it is used, and every record's checksum is verified when it is
// read. Failures are FileErrors without the path (the caller adds it).
class Reader {
 public:
  explicit Reader(std::string_view bytes);

  // The top directory with its slash, taken from the first record ("archive/").
  const std::string& prefix() const { return prefix_; }
  bool has(const std::string& name) const { return records_.count(name) != 0; }
  // The bytes of a record by its full name; a FileError when it is absent or damaged.
  std::string_view record(const std::string& name) const;

 private:
  struct Entry {
    uint64_t offset, size;
    uint32_t crc;
  };
  std::string_view bytes_;
  std::string prefix_;
  std::unordered_map<std::string, Entry> records_;
};

}  // namespace orvane::zipstore
