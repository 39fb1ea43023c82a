#include "orvane/io/matfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "datasets/h5_writer.h"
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
                        {H5Variable::variable_class, "has a MATLAB_class attribute of variable length"}}) {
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

}  // namespace
}  // namespace orvane
