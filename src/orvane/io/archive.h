// The files the system writes and reads: tensor archives (what Python's torch.save writes, readable
// by torch.load(..., weights_only=True)) and plain pickle streams (what Python's pickle.dump writes,
// readable by pickle.load). Both hold a value tree; one guarded reader takes either.
#pragma once

#include <string>
#include <string_view>

#include "orvane/core/params.h"
#include "orvane/io/value.h"

namespace orvane {

// Writes `value` as a tensor archive, whole (temporary file + rename). Tensors are written from the
// CPU with their dtype, shape, strides and storage offset; a storage shared by several tensors is
// written once. A ValueError for what the format cannot hold (an undefined or non-dense tensor, an
// element type outside the table, nesting deeper than the reader accepts); a FileError when the
// file cannot be written, the old file then left untouched.
void write_archive(const std::string& path, const Value& value);

// Writes `value` as one plain pickle stream of protocol 4, whole; errors as write_archive.
void write_pickle(const std::string& path, const Value& value);

// Reads a tensor archive or a plain pickle stream, told apart by their first bytes. Only the kinds
// of the value tree are built; anything else in the file (another global, opcode or kind, a
// damaged or short record, a tensor view past its storage, nesting deeper than 500 levels) is a
// FileError "cannot read 'path': ..." that names the byte where it stands. Tensors come back on
// the CPU.
Value read_file(const std::string& path);

// The same on bytes in memory.
std::string archive_bytes(const Value& value);
std::string pickle_bytes(const Value& value);
Value read_bytes(std::string_view bytes);

// A parameter map as a map value (name -> tensor, in order) and back. to_param_map gives a
// TypeError when the value is not a map of texts to tensors.
Value param_map_value(const ParamMap& params);
ParamMap to_param_map(const Value& value);

// A parameter map as a tensor archive, and back from either container; load_param_map gives a
// FileError naming the path when the file holds anything but a map of names to tensors.
void save_param_map(const std::string& path, const ParamMap& params);
ParamMap load_param_map(const std::string& path);

}  // namespace orvane
