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

}  // namespace
}  // namespace orvane
