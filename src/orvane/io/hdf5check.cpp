/*
 * Opens the file read-only and lets H5Lvisit call `visit` for every link, with one `Walk` carrying
 * the limits, the counts, the findings and the error text between the calls. A link or dataset
 * that cannot be accepted puts its reason in the `Walk` and returns a negative value, which ends
 * the walk, and `check_hdf5_file` turns that reason into a FileError. What is merely unusual about
 * a variable at the top is collected instead, and the walk goes on. The link access list with the
 * refusing callback has to exist before the walk, since lookups by name in `visit` go through it.
 */
#include "orvane/io/hdf5check.h"

#include <hdf5.h>

#include <cstring>

#include "orvane/core/errors.h"
#include "orvane/core/fmt.h"

namespace orvane {
namespace {

// An HDF5 identifier closed with its own function.
class Id {
 public:
  // Takes the result of an HDF5 call as it comes, a negative one included: ok() is then false and
  // the destructor closes nothing. Several calls can so be chained and only the last one tested.
  Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Id() {
    if (id_ >= 0) close_(id_);
  }
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

constexpr char kOwnBytesOnly[] = ": a MAT-file is read from its own bytes only";
// A MATLAB_class text longer than this is not read (class names are short).
constexpr size_t kMaxClassText = 4096;

// Passed to `visit` as its untyped data pointer. `lapl` is borrowed: the `Id` in `check_hdf5_file`
// owns it and outlives the walk.
struct Walk {
  size_t max_variables = 0;
  hid_t lapl = -1;
  size_t objects = 0, top = 0;
  Hdf5Check found;
  std::string error;  // why the walk stopped on the file
};

// The library follows a link into another file only through this check, which refuses it: no
// question asked of the file below (does an object exist, what is it) may open another file.
herr_t refuse_other_file(const char*, const char*, const char*, const char*, unsigned*, hid_t, void*) { return -1; }

// Integer names are built from sign and width: a signed type of 2 bytes gives "int" and 8 * 2,
// "int16". Other widths and other kinds of type give "unknown".
std::string class_of_type(hid_t type) {
  const size_t n = H5Tget_size(type);
  switch (H5Tget_class(type)) {
    case H5T_FLOAT: return n == 4 ? "single" : n == 8 ? "double" : "unknown";
    case H5T_INTEGER:
      if (n != 1 && n != 2 && n != 4 && n != 8) return "unknown";
      return (H5Tget_sign(type) == H5T_SGN_2 ? "int" : "uint") + std::to_string(8 * n);
    default: return "unknown";
  }
}

// What keeps the dataset's MATLAB_class attribute from being the NUL-terminated text MATLAB writes;
// empty when nothing does.
std::string class_attribute_problem(hid_t dataset) {
  const htri_t has = H5Aexists(dataset, "MATLAB_class");
  if (has == 0) return "has no MATLAB_class attribute";
  // A failed existence test (`has` below 0) becomes an identifier of -1, so it ends in the same
  // "cannot be read" answer as a failed open.
  const Id attr(has > 0 ? H5Aopen(dataset, "MATLAB_class", H5P_DEFAULT) : -1, H5Aclose);
  const Id type(attr.ok() ? H5Aget_type(attr.get()) : -1, H5Tclose);
  if (!type.ok()) return "has a MATLAB_class attribute that cannot be read";
  if (H5Tget_class(type.get()) != H5T_STRING) return "has a MATLAB_class attribute that is not a text";
  if (H5Tis_variable_str(type.get()) > 0) return "has a MATLAB_class attribute of variable length";
  switch (H5Tget_strpad(type.get())) {
    case H5T_STR_NULLTERM: break;
    case H5T_STR_NULLPAD: return "has a MATLAB_class attribute padded with NUL bytes";
    default: return "has a MATLAB_class attribute padded with spaces";
  }
  // The text names a class of MATLAB's, or an object's own class (whose variable says how to decode it).
  if (H5Aexists(dataset, "MATLAB_object_decode") > 0) return "";
  const Id space(H5Aget_space(attr.get()), H5Sclose);
  const size_t size = H5Tget_size(type.get());
  // H5Aread fills the buffer with every element of the attribute, so exactly one element of `size`
  // bytes may be read into it. For any other shape or length no problem is reported.
  if (!space.ok() || H5Sget_simple_extent_npoints(space.get()) != 1 || size == 0 || size > kMaxClassText) return "";
  std::string text(size, '\0');
  if (H5Aread(attr.get(), type.get(), text.data()) < 0) return "has a MATLAB_class attribute that cannot be read";
  // Drops the terminator and what follows it; otherwise the comparison with the known names would
  // fail on length.
  text.resize(std::strlen(text.c_str()));
  for (const char* known : {"double", "single", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
                            "logical", "char", "cell", "struct", "function_handle"}) {
    if (text == known) return "";
  }
  return "has the MATLAB_class '" + shown_text(text) + "', which names no class";
}

// The bytes of one inflated chunk of a dataset stored in chunks; 0 for one stored otherwise.
uint64_t chunk_bytes(hid_t dataset, hid_t dcpl) {
  if (H5Pget_layout(dcpl) != H5D_CHUNKED) return 0;
  hsize_t dims[H5S_MAX_RANK];
  const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, dims);
  const Id type(H5Dget_type(dataset), H5Tclose);
  // Starts from the element size and multiplies by each chunk dimension: doubles in chunks of 100
  // x 200 give 8 * 100 * 200 = 160,000 bytes.
  uint64_t bytes = type.ok() ? H5Tget_size(type.get()) : 0;
  for (int i = 0; i < rank; ++i) {
    // A product past 64 bits is reported as the largest value, not as a small wrapped one.
    if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(dims[i]), &bytes)) return UINT64_MAX;
  }
  return bytes;
}

// Returns 0 to go on to the next link and a negative value to stop. `name` is the path from the
// starting group, so 's/a' belongs to the variable 's'.
herr_t visit(hid_t group, const char* name, const H5L_info_t* info, void* data) {
  Walk& w = *static_cast<Walk*>(data);
  const char* slash = std::strchr(name, '/');
  const bool at_top = slash == nullptr;
  const std::string variable = at_top ? std::string(name) : std::string(name, slash);
  const std::string where = "variable '" + shown_text(variable) + "'" +
                            (at_top ? "" : " (its part '" + shown_text(name) + "')");
  auto stop = [&](const std::string& what) {
    w.error = what;
    return herr_t{-1};
  };
  // Counts links, soft ones included, so an object with two hard links counts twice.
  if (++w.objects > kMaxHdf5Objects) return stop("holds more than " + std::to_string(kMaxHdf5Objects) + " objects");
  if (at_top && ++w.top > w.max_variables) {
    return stop("holds more than " + std::to_string(w.max_variables) + " variables, more than a scene's files hold");
  }
  if (info->type == H5L_TYPE_EXTERNAL) {
    std::vector<char> value(info->u.val_size);
    // Both pointers are set to point into `value`, which must stay alive until the message is
    // built.
    const char *file = nullptr, *object = nullptr;
    unsigned flags = 0;
    if (!value.empty() && H5Lget_val(group, name, value.data(), value.size(), H5P_DEFAULT) >= 0 &&
        H5Lunpack_elink_val(value.data(), value.size(), &flags, &file, &object) >= 0 && file && object) {
      return stop(where + " is a link to the object '" + shown_text(object) + "' of another file ('" +
                  shown_text(file) + "')" + kOwnBytesOnly);
    }
    return stop(where + " is a link to another file" + kOwnBytesOnly);
  }
  if (info->type == H5L_TYPE_SOFT) {
    // The object a soft link names is visited under its own hard link.
    if (at_top && H5Oexists_by_name(group, name, w.lapl) <= 0) {
      w.found.oddities.push_back({variable, "unknown", {}, "is a link to nothing the file holds (a dangling link)"});
    }
    return 0;
  }
  if (info->type != H5L_TYPE_HARD) return stop(where + " is a link of a user-defined kind, which is not followed");
  H5O_info_t object{};
  if (H5Oget_info_by_name2(group, name, &object, H5O_INFO_BASIC, w.lapl) < 0) {
    return stop(where + " cannot be read (damaged)");
  }
  if (object.type != H5O_TYPE_DATASET) return 0;
  const Id dataset(H5Dopen2(group, name, w.lapl), H5Dclose);
  const Id dcpl(dataset.ok() ? H5Dget_create_plist(dataset.get()) : -1, H5Pclose);
  if (!dcpl.ok()) return stop(where + " cannot be read (damaged)");
  // The storage checks come before the `at_top` test because a dataset nested in a group can take
  // its data from elsewhere too.
  if (H5Pget_layout(dcpl.get()) == H5D_VIRTUAL) {
    return stop(where + " is a virtual dataset, whose values are taken from other datasets or files" + kOwnBytesOnly);
  }
  if (H5Pget_external_count(dcpl.get()) != 0) {
    // The last byte is kept zero, since the library may fill the given size without ending a long
    // name.
    char file[512] = {};
    off_t offset = 0;
    hsize_t size = 0;
    H5Pget_external(dcpl.get(), 0, sizeof file - 1, file, &offset, &size);
    return stop(where + " keeps its values in another file ('" + shown_text(file) + "')" + kOwnBytesOnly);
  }
  if (!at_top) return 0;
  if (const uint64_t bytes = chunk_bytes(dataset.get(), dcpl.get())) w.found.chunked.push_back({variable, bytes});
  std::string problem = class_attribute_problem(dataset.get());
  if (problem.empty()) return 0;
  Hdf5Oddity odd{variable, "unknown", {}, std::move(problem)};
  const Id type(H5Dget_type(dataset.get()), H5Tclose);
  if (type.ok()) odd.class_name = class_of_type(type.get());
  const Id space(H5Dget_space(dataset.get()), H5Sclose);
  const int rank = space.ok() ? H5Sget_simple_extent_ndims(space.get()) : -1;
  if (rank > 0 && rank <= H5S_MAX_RANK) {
    hsize_t dims[H5S_MAX_RANK];
    H5Sget_simple_extent_dims(space.get(), dims, nullptr);
    // Fastest-varying dimension first: HDF5 sizes (3, 2) become 2 x 3. A scalar has rank 0 and
    // keeps `dims` empty.
    for (int i = rank - 1; i >= 0; --i) odd.dims.push_back(static_cast<size_t>(dims[i]));
  }
  w.found.oddities.push_back(std::move(odd));
  return 0;
}

}  // namespace

Hdf5Check check_hdf5_file(const std::string& path, size_t max_variables) {
  // Stops the library from printing its error stack; failures are told by return values instead.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  // A dataset access list is also a link access list, so this one serves both H5Dopen2 and the
  // lookups by name.
  const Id lapl(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
  if (!lapl.ok() || H5Pset_elink_cb(lapl.get(), refuse_other_file, nullptr) < 0) {
    throw FileError(path + ": cannot be read (the HDF5 library failed)");
  }
  const Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file.ok()) throw FileError(path + ": damaged MAT-file (the HDF5 library cannot open it)");
  Walk w;
  w.max_variables = max_variables;
  w.lapl = lapl.get();
  // An empty `error` means the library itself failed, not that `visit` refused something.
  if (H5Lvisit(file.get(), H5_INDEX_NAME, H5_ITER_NATIVE, visit, &w) < 0) {
    throw FileError(path + ": " + (w.error.empty() ? "damaged MAT-file (its objects cannot be listed)" : w.error));
  }
  return std::move(w.found);
}

}  // namespace orvane
