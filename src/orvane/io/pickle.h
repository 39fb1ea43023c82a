// Pickle streams of value trees, written and read by our own code.
//
// Two containers hold them:
// - the tensor archive: a stored zip whose "data.pkl" (protocol 2) refers to each tensor storage by
//   a persistent id and keeps the storage bytes in records "data/<key>";
// - the plain pickle stream (protocol 4), in which each tensor carries its storage inline as a
//   one-storage legacy stream handed to torch.storage._load_from_bytes.
//
// The reader accepts exactly what these files hold (see pickle.cpp) and refuses everything else
// with a FileError naming the byte where it stands.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/io/value.h"

namespace orvane::pickle {

// The archive's "data.pkl" and its storage records ("data/0", ...), in the order to write them.
struct ArchiveParts {
  std::string data_pkl;
  std::vector<std::pair<std::string, std::string>> records;
};

ArchiveParts dump_archive(const Value& value);
std::string dump_plain(const Value& value);

// Limits of the reader: nesting of lists and maps, and dimensions of a tensor.
constexpr int kMaxDepth = 500;
constexpr int kMaxDims = 64;

class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  // The bytes of "data/<key>"; a FileError when it is absent or damaged.
  virtual std::string_view storage_record(const std::string& key) const = 0;
};

Value load_archive(std::string_view data_pkl, const ArchiveSource& storages);
Value load_plain(std::string_view bytes);
// The refusal load_plain gives a stream whose first bytes are `head`, where those bytes alone decide
// it: their opcodes are walked as load_plain walks them, and the first refusal among them (an
// opcode, a protocol or a global refused, an opcode short of values, bytes after the end mark) is
// thrown as load_plain throws it. A head that ends before the stream needs more bytes (a length, a
// frame, a global's name or the stream reaching past it) passes.
void check_plain_start(std::string_view head);

}  // namespace orvane::pickle
