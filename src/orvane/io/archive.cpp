#include "orvane/io/archive.h"

#include "orvane/core/errors.h"
#include "orvane/io/files.h"
#include "orvane/io/pickle.h"
#include "orvane/io/zipstore.h"

namespace orvane {
namespace {

class ZipStorages : public pickle::ArchiveSource {
 public:
  explicit ZipStorages(const zipstore::Reader& zip) : zip_(zip) {}
  std::string_view storage_record(const std::string& key) const override {
    return zip_.record(zip_.prefix() + "data/" + key);
  }

 private:
  const zipstore::Reader& zip_;
};

// The legacy (pre-zip) tensor file opens with the pickled magic number.
bool looks_like_legacy_file(std::string_view b) { return b.substr(0, 4) == std::string_view("\x80\x02\x8a\x0a", 4); }

// What the first bytes of a file decide: a tensor archive (a zip) passes, as does a plain pickle
// stream whose opcodes in those bytes are refused nowhere; anything else is refused as reading it
// whole would refuse it. Only the first kHeadBytes are walked, so that the check costs the same
// whether it is given a file's head or all of its bytes.
void check_head(std::string_view head) {
  if (zipstore::looks_like_zip(head)) return;
  if (looks_like_legacy_file(head)) throw FileError("a tensor file of the legacy format, which is not read");
  if (head.empty() || static_cast<unsigned char>(head[0]) != 0x80)
    throw FileError("neither a tensor archive nor a pickle stream");
  pickle::check_plain_start(head.substr(0, kHeadBytes));
}

}  // namespace

std::string archive_bytes(const Value& value) {
  pickle::ArchiveParts parts = pickle::dump_archive(value);
  parts.records.insert(parts.records.begin(), {"data.pkl", std::move(parts.data_pkl)});
  return zipstore::write(parts.records);
}

std::string pickle_bytes(const Value& value) { return pickle::dump_plain(value); }

Value read_bytes(std::string_view bytes) {
  check_head(bytes);
  if (zipstore::looks_like_zip(bytes)) {
    zipstore::Reader zip(bytes);
    return pickle::load_archive(zip.record(zip.prefix() + "data.pkl"), ZipStorages(zip));
  }
  return pickle::load_plain(bytes);
}

void write_archive(const std::string& path, const Value& value) { write_file_whole(path, archive_bytes(value)); }

void write_pickle(const std::string& path, const Value& value) { write_file_whole(path, pickle_bytes(value)); }

Value read_file(const std::string& path) {
  auto named = [&](const FileError& e) { return FileError("cannot read '" + path + "': " + e.what()); };
  // A file that its first bytes refuse is never read whole.
  std::string bytes = read_file_bytes(path, [&](uint64_t, std::string_view head) {
    try {
      check_head(head);
    } catch (const FileError& e) {
      throw named(e);
    }
  });
  try {
    return read_bytes(bytes);
  } catch (const FileError& e) {
    throw named(e);
  }
}

Value param_map_value(const ParamMap& params) {
  ValueMap m;
  for (const auto& item : params) m.set(item.key(), Value(item.value()));
  return Value(std::move(m));
}

ParamMap to_param_map(const Value& value) {
  if (!value.is_map()) throw TypeError(std::string("a parameter map must be a map, not a ") + kind_name(value.kind()));
  ParamMap out;
  for (const auto& [key, v] : value.as_map()) {
    const auto* name = std::get_if<std::string>(&key);
    if (!name) throw TypeError("a parameter map has the integer key " + key_text(key));
    if (!v.is_tensor())
      throw TypeError("entry " + key_text(key) + " of a parameter map is a " + kind_name(v.kind()) + ", not a tensor");
    out.insert(*name, v.as_tensor());
  }
  return out;
}

void save_param_map(const std::string& path, const ParamMap& params) { write_archive(path, param_map_value(params)); }

ParamMap load_param_map(const std::string& path) {
  Value v = read_file(path);
  try {
    return to_param_map(v);
  } catch (const TypeError& e) {
    throw FileError("cannot read '" + path + "': " + e.what());
  }
}

}  // namespace orvane
