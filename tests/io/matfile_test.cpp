#include "orvane/io/matfile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "datasets/h5_writer.h"
#include "datasets/mat5_bytes.h"
#include "datasets/mat_writer.h"
#include "orvane/core/errors.h"
#include "orvane/io/mat5.h"
#include "test_util.h"

namespace orvane {
namespace {

using testing::Mat5Bytes;
using testing::MatVersion;
using testing::MatWriter;
using testing::bytes_of;

// `f` throws an E whose text holds each of `parts`.
template <typename E, typename F>
void expect_error(F&& f, const std::vector<std::string>& parts) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const E& e) {
    for (const std::string& p : parts) EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
  }
}

std::vector<std::string> names(const MatFile& f) {
  std::vector<std::string> out;
  for (const MatVarInfo& v : f.variables()) out.push_back(v.name);
  return out;
}

TEST(MatFile, ListsInStoredOrderExceptVersionSevenThree) {
  for (MatVersion v : {MatVersion::v4, MatVersion::v5, MatVersion::v5z, MatVersion::v73}) {
    testing::TempDir dir;
    MatWriter(dir.file("a.mat"), v)
        .numeric<double>("zeta", {2, 1}, {1, 2})
        .numeric<double>("alpha", {1, 3}, {3, 4, 5})
        .numeric<double>("mid", {1, 1}, {6});
    MatFile f(dir.file("a.mat"));
    EXPECT_EQ(f.version(), v == MatVersion::v4 ? 4 : v == MatVersion::v73 ? 73 : 5);
    const std::vector<std::string> want = v == MatVersion::v73 ? std::vector<std::string>{"alpha", "mid", "zeta"}
                                                               : std::vector<std::string>{"zeta", "alpha", "mid"};
    EXPECT_EQ(names(f), want) << testing::version_name(v);
    EXPECT_EQ(f.find("alpha")->dims, (std::vector<size_t>{1, 3}));
    EXPECT_EQ(f.read_float32("alpha").values, (std::vector<float>{3, 4, 5}));
    EXPECT_THROW(f.read_float32("absent"), KeyError);
  }
}

TEST(MatFile, NameStoredTwiceKeepsFirstPlaceAndLaterValue) {
  // matio writes no name twice: the second "x" comes from another file, its elements appended
  // behind the first file's (a version 5 file is its 128-byte header and the elements).
  testing::TempDir dir;
  MatWriter(dir.file("a.mat")).numeric<double>("x", {1, 1}, {1}).numeric<double>("y", {1, 1}, {2});
  MatWriter(dir.file("b.mat")).numeric<int16_t>("x", {1, 2}, {7, -8});
  std::ofstream(dir.file("both.mat"), std::ios::binary)
      << testing::read_text(dir.file("a.mat")) << testing::read_text(dir.file("b.mat")).substr(128);
  MatFile f(dir.file("both.mat"));
  EXPECT_EQ(names(f), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(f.read_int64("x").values, (std::vector<int64_t>{7, -8}));
  EXPECT_EQ(f.read_int64("y").values, (std::vector<int64_t>{2}));
}

TEST(MatFile, IntegerConversionTruncatesAndKeepsExtremes) {
  testing::TempDir dir;
  MatWriter(dir.file("a.mat"))
      .numeric<double>("d", {1, 4}, {2.7, -2.7, -0x1p63, 0.999})
      .numeric<int64_t>("i", {1, 2}, {INT64_MIN, INT64_MAX})
      .numeric<uint64_t>("u", {1, 1}, {uint64_t{INT64_MAX}});
  MatFile f(dir.file("a.mat"));
  EXPECT_EQ(f.read_int64("d").values, (std::vector<int64_t>{2, -2, INT64_MIN, 0}));
  EXPECT_EQ(f.read_int64("i").values, (std::vector<int64_t>{INT64_MIN, INT64_MAX}));
  EXPECT_EQ(f.read_int64("u").values, (std::vector<int64_t>{INT64_MAX}));
  EXPECT_EQ(f.read_float32("i").values, (std::vector<float>{-0x1p63f, 0x1p63f}));
}

// Version 7.3 files damaged so that the HDF5 library reads past its buffers while listing them, or
// sizes a 4 GB buffer from a corrupt element type when reading (found by fuzzing: under
// AddressSanitizer the first three stop the process, one by a segmentation fault; the last took
// 4 GB and 9 s). The listing and the reads run in a child process with bounded memory, so the
// caller gets an answer or an error naming the file, never a crash; in a sanitizer build the child
// dies and the error says so.
TEST(MatFile, DamagedVersionSevenThreeFilesNeverTakeTheCallerDown) {
  for (const char* name : {"fuzz/hdf5_attr_overread_memcpy.mat", "fuzz/hdf5_attr_overread_strdup.mat",
                           "fuzz/hdf5_attr_segv.mat", "fuzz/hdf5_4gb_read_buffer.mat"}) {
    const std::string path = testing::fixture(name);
    try {
      MatFile f(path);
      EXPECT_EQ(f.version(), 73) << name;
      for (const MatVarInfo& v : f.variables()) {
        try {
          f.read_float32(v.name);
        } catch (const ValueError& e) {
          EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        } catch (const FileError& e) {
          EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
      }
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
    }
  }
}

// A version 5 file of 517 bytes whose compressed headers made matio allocate and fill 18 GB while
// listing it (found by fuzzing): the listing runs in the bounded child, so it ends in an answer or
// an error naming the file within the child's memory.
TEST(MatFile, VersionFiveHeadersThatAskForGigabytesAreListedInTheBoundedChild) {
  const std::string path = testing::fixture("fuzz/mat5_listing_18gb.mat");
  try {
    MatFile f(path);
    EXPECT_EQ(f.version(), 5);
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
  }
}

// What a reader in a child gives back equals what it read: values, sizes and the errors' kinds and
// texts (a missing name, a wrong kind, a value outside the integer range).
TEST(MatFile, VersionSevenThreeAnswersAsReadInPlace) {
  testing::TempDir dir;
  for (MatVersion v : {MatVersion::v5, MatVersion::v73}) {
    const std::string path = dir.file(std::string("a-") + testing::version_name(v) + ".mat");
    MatWriter(path, v)
        .numeric<double>("cube", {2, 3, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12.5})
        .numeric<double>("big", {1, 1}, {1e300})
        .text("txt", "abc");
    MatFile f(path);
    EXPECT_EQ(f.read_float32("cube").dims, (std::vector<size_t>{2, 3, 2}));
    EXPECT_EQ(f.read_float32("cube").values.back(), 12.5f);
    EXPECT_EQ(f.read_int64("cube").values.back(), 12);
    expect_error<KeyError>([&] { f.read_float32("absent"); }, {"'absent' is not a variable of " + path});
    expect_error<ValueError>([&] { f.read_float32("txt"); }, {path + ": variable 'txt' is text (char), not a numeric array"});
    expect_error<ValueError>([&] { f.read_int64("big"); }, {path + ": variable 'big' holds a value that is not a finite number"});
  }
}

// A version 7.3 file is read from its own bytes: a variable whose values lie in another file (here
// a FIFO, which would block the reader) makes the file a refusal that says so, before the library
// opens the other file.
TEST(MatFile, VersionSevenThreeIsReadFromItsOwnBytesOnly) {
  testing::TempDir dir;
  const std::string fifo = dir.file("fifo"), path = dir.file("a.mat");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  using testing::H5Variable;
  struct Case {
    H5Variable kind;
    std::string says;
  };
  for (const Case& c : {Case{H5Variable::external_link, "is a link to the object '/data' of another file ('" + fifo + "')"},
                        {H5Variable::external_storage, "keeps its values in another file ('" + fifo + "')"},
                        {H5Variable::virtual_dataset, "is a virtual dataset, whose values are taken from other datasets"}}) {
    MatWriter(path, MatVersion::v73).numeric<double>("a", {1, 1}, {1});
    testing::add_h5_variable(path, "x", c.kind, {4, 3}, fifo);
    expect_error<FileError>([&] { MatFile f(path); },
                            {path + ": variable 'x' " + c.says, ": a MAT-file is read from its own bytes only"});
  }
}

// matio takes a variable whose MATLAB_class attribute is missing or stored otherwise than MATLAB
// stores it (as h5py writes it) for an empty value, or leaves it out: it is listed with its sizes,
// and reading it says what in the file is wrong.
TEST(MatFile, ClassAttributesNotAsMatlabWritesThemAreNamed) {
  testing::TempDir dir;
  const std::string path = dir.file("a.mat");
  using testing::H5Variable;
  struct Case {
    H5Variable kind;
    const char* problem;
  };
  for (const Case& c : {Case{H5Variable::no_class, "has no MATLAB_class attribute"},
                        {H5Variable::padded_class, "has a MATLAB_class attribute padded with NUL bytes"},
                        {H5Variable::variable_class, "has a MATLAB_class attribute of variable length"},
                        {H5Variable::unknown_class, "has the MATLAB_class 'singl', which names no class"}}) {
    MatWriter(path, MatVersion::v73).numeric<double>("a", {1, 1}, {1});
    testing::add_h5_variable(path, "cube", c.kind, {4, 3, 2});
    MatFile f(path);
    ASSERT_NE(f.find("cube"), nullptr) << c.problem;
    EXPECT_EQ(f.find("cube")->dims, (std::vector<size_t>{4, 3, 2})) << c.problem;
    expect_error<ValueError>([&] { f.read_float32("cube"); },
                             {path + ": variable 'cube' " + c.problem, "save it with MATLAB (save -v7.3)"});
    EXPECT_EQ(f.read_float32("a").values, std::vector<float>{1});
  }
}

// Listing costs time that grows with the square of the variables: past the bound a file is
// refused as the listing reaches it, in every version; a version 5 file of empty elements (a
// sparse file of zeros) is no exception.
TEST(MatFile, MoreVariablesThanAScenesFilesHoldAreRefused) {
  testing::TempDir dir;
  for (MatVersion v : {MatVersion::v4, MatVersion::v5, MatVersion::v73}) {
    for (size_t n : {kMaxMatVariables, kMaxMatVariables + 1}) {
      const std::string path = dir.file(std::string("many-") + testing::version_name(v) + ".mat");
      std::filesystem::remove(path);
      {
        MatWriter w(path, v);
        for (size_t i = 0; i < n; ++i) w.numeric<double>(std::to_string(i).insert(0, 1, 'v'), {1, 1}, {1.0});
      }
      if (n == kMaxMatVariables) {
        EXPECT_EQ(MatFile(path).variables().size(), n) << testing::version_name(v);
      } else {
        expect_error<FileError>([&] { MatFile f(path); }, {path + ": holds more than 1000 variables"});
      }
    }
  }
  const std::string zeros = dir.file("zeros.mat");
  MatWriter(zeros).numeric<double>("a", {1, 1}, {1});
  std::filesystem::resize_file(zeros, 50 << 20);
  expect_error<FileError>([&] { MatFile f(zeros); }, {zeros + ": holds more than 1000 variables"});
}

// Sizes that no machine here holds are refused with their size before anything is read, even
// where the file's deflated chunks could claim them (here none is written at all).
TEST(MatFile, SizesBeyondTheMachinesMemoryAreRefusedWithTheirSize) {
  testing::TempDir dir;
  const std::string path = dir.file("a.mat");
  MatWriter(path, MatVersion::v73).numeric<double>("a", {1, 1}, {1});
  testing::add_h5_variable(path, "cube", testing::H5Variable::unbacked, {100000, 100000, 100});
  MatFile f(path);
  expect_error<ValueError>([&] { f.read_float32("cube"); },
                           {path + ": variable 'cube' declares 100000 x 100000 x 100 values, 4000.0 GB as "
                                   "single-precision numbers, more than this machine's memory ("});
  expect_error<ValueError>([&] { f.check_float32("cube"); }, {"4000.0 GB"});
  expect_error<ValueError>([&] { f.read_int64("cube"); }, {"8000.0 GB as 64-bit integers"});
}

// Only regular files are opened: a FIFO would block the reader, a device never end.
TEST(MatFile, OnlyRegularFilesAreOpened) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.file("fifo"), dir.file("link.mat"));
  expect_error<FileError>([&] { MatFile f(dir.file("link.mat")); },
                          {dir.file("link.mat") + ": is a FIFO (named pipe), not a regular file"});
  expect_error<FileError>([&] { MatFile f("/dev/zero"); }, {"/dev/zero: is a character device, not a regular file"});
}

// What matio makes of a version 5 file: each variable's listing, and a numeric one's values as
// single-precision and 64-bit integer numbers (cast from its class's type).
struct MatioVariable {
  std::string name;
  int class_type;
  bool logical, complex;
  std::vector<size_t> dims;
  std::vector<float> floats;
  std::vector<int64_t> integers;
};

template <typename C>
void cast_all(const void* data, size_t n, MatioVariable& v) {
  for (size_t i = 0; i < n; ++i) {
    v.floats.push_back(static_cast<float>(static_cast<const C*>(data)[i]));
    v.integers.push_back(static_cast<int64_t>(static_cast<const C*>(data)[i]));
  }
}

std::vector<MatioVariable> read_with_matio(const std::string& path) {
  std::vector<MatioVariable> out;
  mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
  if (!mat) return out;
  while (matvar_t* v = Mat_VarReadNext(mat)) {
    MatioVariable m{v->name ? v->name : "", v->class_type, v->isLogical != 0, v->isComplex != 0,
                    std::vector<size_t>(v->dims, v->dims + v->rank), {}, {}};
    size_t n = 1;
    for (size_t d : m.dims) n *= d;
    if (!m.complex && v->data) {
      switch (v->class_type) {
        case MAT_C_DOUBLE: cast_all<double>(v->data, n, m); break;
        case MAT_C_SINGLE: cast_all<float>(v->data, n, m); break;
        case MAT_C_INT8: cast_all<int8_t>(v->data, n, m); break;
        case MAT_C_UINT8: cast_all<uint8_t>(v->data, n, m); break;
        case MAT_C_INT16: cast_all<int16_t>(v->data, n, m); break;
        case MAT_C_UINT16: cast_all<uint16_t>(v->data, n, m); break;
        case MAT_C_INT32: cast_all<int32_t>(v->data, n, m); break;
        case MAT_C_UINT32: cast_all<uint32_t>(v->data, n, m); break;
        case MAT_C_INT64: cast_all<int64_t>(v->data, n, m); break;
        case MAT_C_UINT64: cast_all<uint64_t>(v->data, n, m); break;
        default: break;
      }
    }
    out.push_back(std::move(m));
    Mat_VarFree(v);
  }
  Mat_Close(mat);
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Version 5 files are read by a reader of our own; every valid one lists and reads as matio lists
// and reads it, to the bit: files matio writes (every class and kind, deflated or not), files in the
// other byte order, the small-element form, doubles stored as smaller integers (as MATLAB and scipy
// write them to save room), an opaque value and an empty element. Only the names of the last two
// differ: matio lists them without a name, the listing as scipy's loadmat names them.
TEST(MatFile, VersionFiveFilesReadAsMatioReadsThem) {
  testing::TempDir dir;
  std::vector<std::string> paths;
  for (MatVersion v : {MatVersion::v5, MatVersion::v5z}) {
    const std::string path = dir.file(std::string("w-") + testing::version_name(v) + ".mat");
    MatWriter(path, v)
        .numeric<double>("double", {2, 3}, {1.5, -2, 3e300, 4, 5, 0.1})
        .numeric<float>("single", {1, 3}, {1.25f, -0.0f, 3e38f})
        .numeric<int8_t>("i8", {1, 2}, {-128, 127})
        .numeric<uint8_t>("u8", {2, 2}, {0, 1, 2, 255})
        .numeric<int16_t>("i16", {1, 3}, {-32768, 7, 32767})
        .numeric<uint16_t>("labels", {3, 4}, {0, 1, 2, 3, 1, 1, 2, 2, 3, 3, 0, 65535})
        .numeric<int32_t>("i32", {1, 2}, {INT32_MIN, INT32_MAX})
        .numeric<uint32_t>("u32", {1, 1}, {UINT32_MAX})
        .numeric<int64_t>("i64", {1, 2}, {INT64_MIN, (int64_t{1} << 53) + 1})
        .numeric<uint64_t>("u64", {1, 1}, {uint64_t{1} << 62})
        .numeric<double>("cube", {3, 4, 2}, std::vector<double>(24, 0.5))
        .numeric<double>("none", {0, 3}, {})
        .logical("mask", {2, 2}, {1, 0, 0, 1})
        .complex_values("z", {2, 1})
        .text("t", "hello")
        .cell("c", {1, 2})
        .structure("s", {1, 1})
        .sparse("sp");
    paths.push_back(path);
  }
  for (bool big_endian : {false, true}) {
    for (bool deflated : {false, true}) {
      const Mat5Bytes m(big_endian);
      using testing::mx_double;
      const std::string path = dir.file("h-" + std::to_string(big_endian) + std::to_string(deflated) + ".mat");
      std::ofstream(path, std::ios::binary) << m.file({
          m.numeric<double>(mx_double, {2, 3}, "doubles", testing::mi_double, {1, 2.5, -3, 4, 5, 6e-300}, deflated),
          m.numeric<uint8_t>(mx_double, {2, 2}, "as_u8", testing::mi_uint8, {0, 1, 2, 255}, deflated),
          m.numeric<int16_t>(mx_double, {1, 3}, "as_i16", testing::mi_int16, {-5, 0, 32767}, deflated),
          m.numeric<float>(testing::mx_single, {1, 2}, "floats", testing::mi_single, {0.1f, -7}, deflated),
          m.matrix(m.matrix_header(testing::mx_int16, {1, 2}, "sm") + m.small_element(testing::mi_int16, bytes_of<int16_t>({-3, 4}), 2),
                   deflated),
          m.matrix(m.matrix_header(testing::mx_uint8, {1, 1}, "one") + m.small_element(testing::mi_uint8, "\x07"), deflated),
          m.matrix(m.element(testing::mi_uint32, bytes_of<uint32_t>({17, 0}), 4) + m.element(testing::mi_int8, "handle"),
                   deflated),
      });
      paths.push_back(path);
    }
  }
  paths.push_back(dir.file("empty.mat"));
  std::ofstream(paths.back(), std::ios::binary)
      << Mat5Bytes().file({Mat5Bytes().matrix(""), Mat5Bytes().numeric<double>(testing::mx_double, {1, 1}, "x", testing::mi_double, {2})});
  if (const std::string salinas = testing::salinas_dir(); !salinas.empty()) {
    paths.push_back(salinas + "/SalinasA_corrected.mat");
    paths.push_back(salinas + "/SalinasA_gt.mat");
  }
  for (const std::string& path : paths) {
    const std::vector<MatioVariable> want = read_with_matio(path);
    ASSERT_FALSE(want.empty()) << path;
    MatFile f(path);
    ASSERT_EQ(f.variables().size(), want.size()) << path;
    for (size_t i = 0; i < want.size(); ++i) {
      const MatVarInfo& got = f.variables()[i];
      const MatioVariable& w = want[i];
      const std::string name = w.class_type == MAT_C_OPAQUE ? "handle" : w.name.empty() ? "__function_workspace__" : w.name;
      EXPECT_EQ(got.name, name) << path;
      EXPECT_EQ(got.dims, w.dims) << path << " " << w.name;
      EXPECT_EQ(got.is_complex, w.complex) << path << " " << w.name;
      EXPECT_EQ(got.class_name == "logical", w.logical) << path << " " << w.name;
      EXPECT_TRUE(got.note.empty()) << path << " " << w.name << ": " << got.note;
      if (w.floats.empty() && w.dims != std::vector<size_t>{0, 3}) continue;
      EXPECT_TRUE(same_bits(f.read_float32(got.name).values, w.floats)) << path << " " << w.name;
      if (w.name != "double" && w.name != "single" && w.name != "doubles") {
        EXPECT_EQ(f.read_int64(got.name).values, w.integers) << path << " " << w.name;
      }
    }
  }
}

// What a listing shows of a variable.
struct Listed {
  std::string name;
  MatKind kind;
  std::vector<size_t> dims;
  bool operator==(const Listed&) const = default;
};

std::vector<Listed> listed(const MatFile& f) {
  std::vector<Listed> out;
  for (const MatVarInfo& v : f.variables()) out.push_back({v.name, v.kind, v.dims});
  return out;
}

// A file holding objects, as MATLAB writes it, lists as scipy's loadmat lists it: an object by
// its stored name, as an opaque value; the subsystem data after the variables, which has no stored
// name, as "__function_workspace__", readable under that name. Every variable without a stored name
// (an empty element, an opaque value, a row) is listed so, a later one taking the earlier's place.
TEST(MatFile, ObjectsAndUnnamedVariablesAreListedAsLoadmatNamesThem) {
  testing::TempDir dir;
  using testing::mi_double;
  using testing::mi_uint8;
  using testing::mx_double;
  using testing::mx_uint8;
  const std::string unnamed = "__function_workspace__";
  for (bool big_endian : {false, true}) {
    for (bool deflated : {false, true}) {
      const Mat5Bytes m(big_endian);
      const std::string labels = m.numeric<double>(mx_double, {2, 3}, "labels", mi_double, {1, 2, 1, 2, 1, 2}, deflated);
      const std::string unnamed_object = m.string_array("", deflated);
      const std::string unnamed_row = m.numeric<uint8_t>(mx_uint8, {1, 2}, "", mi_uint8, {5, 6}, deflated);
      // The subsystem data begins as a MAT-file does, with the version and the byte-order mark.
      const std::vector<int64_t> mark = big_endian ? std::vector<int64_t>{1, 0, 'M', 'I'} : std::vector<int64_t>{0, 1, 'I', 'M'};
      struct Case {
        const char* what;
        std::string bytes;
        std::vector<Listed> want;
        std::vector<int64_t> unnamed_starts;  // the first values of the unnamed row, if it is one
      };
      const Case cases[] = {
          {"a string array before the map",
           m.file({m.string_array("names", deflated), labels}, m.subsystem(deflated)),
           {{"names", MatKind::opaque, {}}, {"labels", MatKind::numeric, {2, 3}}, {unnamed, MatKind::numeric, {1, 32}}},
           mark},
          {"a string array after the map, named in the small form",
           m.file({labels, m.string_array("ids", deflated)}, m.subsystem(deflated)),
           {{"labels", MatKind::numeric, {2, 3}}, {"ids", MatKind::opaque, {}}, {unnamed, MatKind::numeric, {1, 32}}},
           mark},
          {"an unnamed object, then an unnamed row", m.file({unnamed_object, labels, unnamed_row}),
           {{unnamed, MatKind::numeric, {1, 2}}, {"labels", MatKind::numeric, {2, 3}}},
           {5, 6}},
          {"an unnamed row, then an unnamed object", m.file({unnamed_row, labels, unnamed_object}),
           {{unnamed, MatKind::opaque, {}}, {"labels", MatKind::numeric, {2, 3}}},
           {}},
          {"an empty element", m.file({m.matrix(""), labels}),
           {{unnamed, MatKind::empty, {}}, {"labels", MatKind::numeric, {2, 3}}},
           {}},
      };
      for (const Case& c : cases) {
        const std::string path = dir.file("objects.mat");
        std::ofstream(path, std::ios::binary) << c.bytes;
        const std::string what = std::string(c.what) + (big_endian ? ", big-endian" : "") + (deflated ? ", deflated" : "");
        MatFile f(path);
        EXPECT_EQ(listed(f), c.want) << what;
        EXPECT_EQ(f.read_int64("labels").values, (std::vector<int64_t>{1, 2, 1, 2, 1, 2})) << what;
        if (!c.unnamed_starts.empty()) {
          const std::vector<int64_t> row = f.read_int64(unnamed).values;
          EXPECT_EQ(std::vector<int64_t>(row.begin(), row.begin() + c.unnamed_starts.size()), c.unnamed_starts) << what;
        }
        for (const Listed& v : c.want) {
          if (v.kind != MatKind::opaque) continue;
          expect_error<ValueError>([&] { f.read_float32(v.name); },
                                   {path + ": variable '" + v.name + "' is an opaque object, not a numeric array"});
        }
      }
    }
  }
}

// Names stored as UTF-8 text and sizes stored as uint32, as writers other than MATLAB store them,
// are read as scipy's loadmat reads them, in the full and the small form, in either byte order;
// uint32 sizes up to the int32 range are taken.
TEST(MatFile, NamesAndSizesStoredAsOtherWritersStoreThemAreRead) {
  testing::TempDir dir;
  using namespace testing;
  const std::vector<float> cube_values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12.5};
  for (bool big_endian : {false, true}) {
    for (bool deflated : {false, true}) {
      const Mat5Bytes m(big_endian);
      struct Case {
        const char* what;
        std::string header;
        Listed want;
      };
      const Case cases[] = {
          {"uint32 sizes", m.matrix_header(mx_single, {2, 3, 2}, "cube", 0, mi_uint32), {"cube", MatKind::numeric, {2, 3, 2}}},
          {"a UTF-8 name", m.matrix_header(mx_single, {2, 3, 2}, "spectra", 0, mi_int32, mi_utf8),
           {"spectra", MatKind::numeric, {2, 3, 2}}},
          {"a UTF-8 name in the small form", m.matrix_header(mx_single, {2, 3, 2}, "gt", 0, mi_int32, mi_utf8),
           {"gt", MatKind::numeric, {2, 3, 2}}},
          {"both", m.matrix_header(mx_single, {2, 3, 2}, "both", 0, mi_uint32, mi_utf8), {"both", MatKind::numeric, {2, 3, 2}}},
      };
      for (const Case& c : cases) {
        const std::string path = dir.file("other.mat");
        // An empty variable whose uint32 size is the largest a dimension takes comes first.
        std::ofstream(path, std::ios::binary)
            << m.file({m.matrix(m.matrix_header(mx_double, {0, 0x7fffffff}, "edge", 0, mi_uint32) + m.element(mi_double, ""),
                                deflated),
                       m.matrix(c.header + m.element(mi_single, bytes_of(cube_values), 4), deflated)});
        const std::string what = std::string(c.what) + (big_endian ? ", big-endian" : "") + (deflated ? ", deflated" : "");
        MatFile f(path);
        EXPECT_EQ(listed(f), (std::vector<Listed>{{"edge", MatKind::numeric, {0, 0x7fffffff}}, c.want})) << what;
        EXPECT_TRUE(same_bits(f.read_float32(c.want.name).values, cube_values)) << what;
        EXPECT_TRUE(f.read_float32("edge").values.empty()) << what;
      }
    }
  }
}

// A name or sizes that scipy's loadmat refuses make the file damaged at the variable: a UTF-8
// name holding a byte beyond ASCII, a name of another type, uint32 sizes beyond the int32 range,
// sizes of another type; an object's name is held to the same. Sizes in the small form (a single
// dimension, which no writer stores) stay damage too.
TEST(MatFile, NamesAndSizesNotReadAreDamage) {
  testing::TempDir dir;
  using namespace testing;
  for (bool big_endian : {false, true}) {
    for (bool deflated : {false, true}) {
      const Mat5Bytes m(big_endian);
      const std::string flags = m.element(mi_uint32, bytes_of<uint32_t>({mx_double, 0}), 4);
      const std::string dims = m.element(mi_int32, bytes_of<int32_t>({1, 1}), 4), name = m.element(mi_int8, "x");
      struct Case {
        const char* what;
        std::string body;  // of the matrix element
        std::string says;
      };
      const Case cases[] = {
          {"a UTF-8 name beyond ASCII", flags + dims + m.element(mi_utf8, "caf\xc3\xa9"),
           "its name is damaged: it is stored as UTF-8 text holding the byte 0xc3, and a variable's name is ASCII"},
          {"the same in the small form", flags + dims + m.small_element(mi_utf8, "\xe9t"),
           "its name is damaged: it is stored as UTF-8 text holding the byte 0xe9"},
          {"a name stored as uint8", flags + dims + m.element(mi_uint8, "x"),
           "its name is damaged: it is stored as uint8, not as int8 or UTF-8 text"},
          {"an object's name stored as UTF-16", m.element(mi_uint32, bytes_of<uint32_t>({mx_opaque, 0}), 4) +
                                                    m.element(mi_utf16, bytes_of<uint16_t>({'s'}), 2),
           "its name is damaged: it is stored as UTF-16 text (type 17), not as int8 or UTF-8 text"},
          {"a uint32 size of 2^31", flags + m.element(mi_uint32, bytes_of<uint32_t>({0x80000000u, 1}), 4) + name,
           "its dimensions are damaged: the size 2,147,483,648, stored as uint32, lies beyond 2,147,483,647, the largest "
           "a dimension takes"},
          {"the largest uint32 size, second", flags + m.element(mi_uint32, bytes_of<uint32_t>({1, 0xffffffffu}), 4) + name,
           "its dimensions are damaged: the size 4,294,967,295, stored as uint32"},
          {"sizes stored as int16", flags + m.element(mi_int16, bytes_of<int16_t>({1, 1}), 2) + name,
           "its dimensions are damaged: they are stored as int16, not as int32 or uint32"},
          {"uint32 sizes in the small form", flags + m.small_element(mi_uint32, bytes_of<uint32_t>({1}), 4) + name,
           "its dimensions are damaged)"},
      };
      for (const Case& c : cases) {
        const std::string path = dir.file("refused.mat");
        const std::string first = m.numeric<double>(mx_double, {1, 1}, "first", mi_double, {1.0}, deflated);
        std::ofstream(path, std::ios::binary)
            << m.file({first, m.matrix(c.body + m.element(mi_double, bytes_of<double>({2.0}), 8), deflated)});
        const std::string what = std::string(c.what) + (big_endian ? ", big-endian" : "") + (deflated ? ", deflated" : "");
        expect_error<FileError>([&] { MatFile f(path); },
                                {path + ": damaged MAT-file at byte " + std::to_string(128 + first.size()) + " (" + c.says});
      }
    }
  }
}

// A damaged element is an error, never data: a refusal names the file and the variable, and says
// what is wrong (of values read, at their reading); an element the listing cannot name makes the
// file damaged at its offset. What matio read of each: zeros, the next variable's bytes, memory
// never written, bytes of another type, a corrupt stream; or it stopped listing without a word.
TEST(MatFile, DamagedVersionFiveElementsAreRefused) {
  testing::TempDir dir;
  const Mat5Bytes m;
  using namespace testing;
  std::vector<uint16_t> labels(1024);
  for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<uint16_t>(i % 3 + 1);
  const std::string short_part = bytes_of(std::vector<uint16_t>(labels.begin(), labels.begin() + 768));
  const std::string header = m.matrix_header(mx_uint16, {32, 32}, "gt");
  const std::string other = m.numeric<double>(mx_double, {1, 1}, "other", mi_double, {1.0});
  std::string bad_checksum = m.numeric<uint16_t>(mx_uint16, {32, 32}, "gt", mi_uint16, labels, true);
  bad_checksum.back() ^= 0x55;
  // A deflated stream of 5 bytes, in place of a variable's.
  uLongf n = 64;
  std::string cut_tag(64, '\0');
  compress2(reinterpret_cast<Bytef*>(cut_tag.data()), &n, reinterpret_cast<const Bytef*>("\x0e\0\0\0\x40"), 5, 6);
  cut_tag = m.u32(mi_compressed) + m.u32(static_cast<uint32_t>(n)) + cut_tag.substr(0, n);
  const std::string need = "32 x 32 values stored as uint16 need 2,048";
  struct Case {
    const char* what;
    std::string bytes;
    bool listed;  // refused when read (else when listed)
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a short data element", m.file({m.matrix(header + m.element(mi_uint16, short_part, 2)), other}), true,
       "variable 'gt' is damaged: its data element holds 1,536 bytes; " + need},
      {"a data element longer than its variable", m.file({m.matrix(header + m.element(mi_uint16, short_part, 2, 2048)), other}),
       true, "variable 'gt' is damaged: its data element holds 1,536 bytes; " + need},
      {"a deflated stream short of its tags",
       m.file({m.matrix(header + m.element(mi_uint16, short_part, 2, 2048), true, header.size() + 8 + 2048)}), true,
       "variable 'gt' is damaged: its values are cut short after 1,536 of the 2,048 bytes of its values"},
      {"values of no data type", m.file({m.matrix(header + m.element(99, bytes_of(labels), 2))}), true,
       "variable 'gt' is damaged: its values are stored as type 99 (no data type of the format), not as numbers"},
      {"values stored as a matrix", m.file({m.matrix(header + m.element(mi_matrix, bytes_of(labels), 2))}), true,
       "variable 'gt' is damaged: its values are stored as a matrix (type 14), not as numbers"},
      {"values stored as text", m.file({m.matrix(header + m.element(mi_utf8, std::string(2048, '1')), true)}), true,
       "variable 'gt' is damaged: its values are stored as UTF-8 text (type 16), not as numbers"},
      {"a stored value its class cannot hold",
       m.file({m.numeric<int16_t>(mx_int8, {32, 32}, "gt", mi_int16, std::vector<int16_t>(1024, 300))}), true,
       "variable 'gt' is damaged: it holds the stored value 300, which its class cannot hold"},
      {"a deflated stream whose checksum fails", m.file({bad_checksum}), true,
       "variable 'gt' is damaged: its deflated stream is corrupt (incorrect data check)"},
      {"a deflated stream that is no stream", m.file({m.u32(mi_compressed) + m.u32(64) + std::string(64, 'Z')}), false,
       "damaged MAT-file at byte 128 (its deflated stream is corrupt (incorrect header check))"},
      {"a deflated element cut inside its tag", m.file({cut_tag}), false,
       "damaged MAT-file at byte 128 (its deflated stream ends inside the variable's tag)"},
      {"an element that is no variable, mid-file", m.file({other, m.element(99, std::string(16, 'x')), other}), false,
       "damaged MAT-file at byte " + std::to_string(128 + other.size()) + " (an element of type 99, where a variable belongs)"},
      {"a name cut short", m.file({m.matrix(m.matrix_header(mx_double, {1, 1}, "a_long_name").substr(0, 40))}), false,
       "damaged MAT-file at byte 128 (the variable ends inside its name)"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("bad.mat");
    std::ofstream(path, std::ios::binary) << c.bytes;
    if (c.listed) {
      MatFile f(path);
      expect_error<FileError>([&] { f.read_int64("gt"); }, {path + ": " + c.says});
      expect_error<FileError>([&] { f.read_float32("gt"); }, {path + ": " + c.says});
    } else {
      expect_error<FileError>([&] { MatFile f(path); }, {path + ": " + c.says});
    }
  }
}

// Sizes are quoted in a few words however many dimensions a variable has. The variables of many
// dimensions share a bound: one past it is named with what is wrong, and the variables after it,
// the cube of few dimensions among them, are listed.
TEST(MatFile, VariablesOfManyDimensionsAreNamedInFewWords) {
  EXPECT_EQ(dims_text({3, 4, 5}), "3 x 4 x 5");
  EXPECT_EQ(dims_text(std::vector<size_t>(8, 2)), "2 x 2 x 2 x 2 x 2 x 2 x 2 x 2");
  EXPECT_EQ(dims_text(std::vector<size_t>(1000000, 1)), "1 x 1 x 1 x 1 x ... x 1 (1,000,000 dimensions)");
  testing::TempDir dir;
  const std::string path = dir.file("a.mat");
  const Mat5Bytes m;
  std::ofstream(path, std::ios::binary)
      << m.file({m.wide(mat5::kMaxListedDims - 10, "big"), m.wide(100, "more"),
                 m.numeric<float>(testing::mx_single, {2, 2, 2}, "cube", testing::mi_single, std::vector<float>(8, 3.0f))});
  MatFile f(path);
  ASSERT_EQ(names(f), (std::vector<std::string>{"big", "more", "cube"}));
  EXPECT_EQ(f.find("big")->dims.size(), mat5::kMaxListedDims - 10);
  EXPECT_EQ(f.find("more")->kind, MatKind::opaque);
  EXPECT_EQ(f.read_float32("cube").values, std::vector<float>(8, 3.0f));
  expect_error<ValueError>([&] { f.read_float32("more"); },
                           {path + ": variable 'more' declares 100 dimensions, more than are left of the 16,777,216 a "
                                   "file's listing holds"});
}

// A version 7.3 variable stored in one chunk far larger than its values (which h5py reads) is read:
// the reading child has room for the chunk the library inflates whole.
TEST(MatFile, AChunkFarLargerThanItsValuesIsRead) {
  testing::TempDir dir;
  const std::string path = dir.file("a.mat");
  MatWriter(path, MatVersion::v73).numeric<double>("a", {1, 1}, {1});
  testing::add_h5_variable(path, "cube", testing::H5Variable::large_chunk, {32, 32, 8});
  const std::vector<float> values = MatFile(path).read_float32("cube").values;
  ASSERT_EQ(values.size(), 8192u);
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<float>(i % 7)) << i;
}

// The pids of this process's children.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

// A reading child stopped by a signal from outside is said to be stopped by it, not taken for a
// damaged file; a SIGKILL, as the out-of-memory killer sends, is said to mean memory, usually.
TEST(MatFile, AReaderStoppedByASignalSaysSo) {
  testing::TempDir dir;
  const std::string path = dir.file("a.mat");
  // A listing that takes a while: 512 MB of dimensions are inflated.
  const std::string junk = Mat5Bytes().wide(mat5::kMaxListedDims + 1, "junk");
  std::ofstream(path, std::ios::binary) << Mat5Bytes().file(std::vector<std::string>(8, junk));
  struct Case {
    int signal;
    std::string says;
  };
  for (const Case& c : {Case{SIGTERM, ": the MAT-file reader was stopped by signal 15 (Terminated) while reading it"},
                        Case{SIGKILL, ": the MAT-file reader was stopped by signal 9 (Killed) while reading it; under a "
                                      "memory limit (a container's, or the system's out-of-memory killer) a SIGKILL "
                                      "usually means that memory ran out"}}) {
    std::string said = "no error";
    std::thread listing([&] {
      try {
        MatFile f(path);
      } catch (const FileError& e) {
        said = e.what();
      }
    });
    for (int i = 0; i < 10000; ++i) {
      const std::vector<pid_t> kids = children();
      if (!kids.empty()) {
        ::kill(kids[0], c.signal);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    listing.join();
    EXPECT_EQ(said, path + c.says);
  }
}

}  // namespace
}  // namespace orvane
