#include "orvane/core/matfile.h"

#include <gtest/gtest.h>

#include <fstream>

#include "datasets/mat_writer.h"
#include "orvane/core/errors.h"
#include "test_util.h"

namespace orvane {
namespace {

using testing::MatVersion;
using testing::MatWriter;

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

}  // namespace
}  // namespace orvane
