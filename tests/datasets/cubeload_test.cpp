#include "orvane/datasets/cubeload.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <tuple>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "datasets/mat5_bytes.h"
#include "datasets/mat_writer.h"
#include "orvane/core/errors.h"
#include "orvane/core/nprandom.h"
#include "test_util.h"

namespace orvane {
namespace {

using testing::MatVersion;
using testing::MatWriter;
using testing::TempDir;

// Column-major H x W (x C) values from f(row, column, band).
template <typename T>
std::vector<T> column_major(size_t H, size_t W, size_t C, const std::function<double(size_t, size_t, size_t)>& f) {
  std::vector<T> v(H * W * C);
  for (size_t b = 0; b < C; ++b)
    for (size_t c = 0; c < W; ++c)
      for (size_t r = 0; r < H; ++r) v[r + H * (c + W * b)] = static_cast<T>(f(r, c, b));
  return v;
}

// Column-major label map from rows given in reading order.
std::vector<double> label_rows(const std::vector<std::vector<double>>& rows) {
  return column_major<double>(rows.size(), rows[0].size(), 1, [&](size_t r, size_t c, size_t) { return rows[r][c]; });
}

double cube_value(size_t r, size_t c, size_t b) { return 100.0 * b + 10.0 * r + c; }

// data.mat with a float cube "cube" H x W x C, gt.mat with the map "labels".
struct Scene {
  TempDir dir;
  std::string data = dir.file("data.mat"), gt = dir.file("gt.mat");
  Scene(size_t H, size_t W, size_t C, const std::vector<double>& labels, MatVersion version = MatVersion::v5) {
    MatWriter(data, version).numeric<float>("cube", {H, W, C}, column_major<float>(H, W, C, cube_value));
    MatWriter(gt, version).numeric<double>("labels", {H, W}, labels);
  }
};

HyperspectralDataset quiet(const std::string& data, const std::string& gt, const HyperspectralDatasetOptions& o = {}) {
  ::testing::internal::CaptureStdout();
  try {
    HyperspectralDataset ds(data, gt, o);
    ::testing::internal::GetCapturedStdout();
    return ds;
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
}

// Runs f, expecting an exception of type E whose message holds every one of `parts`.
template <typename E>
void expect_error(const std::function<void()>& f, const std::vector<std::string>& parts) {
  try {
    f();
    ADD_FAILURE() << "no error; expected one with '" << parts[0] << "'";
  } catch (const E& e) {
    for (const std::string& p : parts) EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong kind of error: " << e.what();
  }
}

MatVarInfo var(const std::string& name, std::vector<size_t> dims, MatKind kind = MatKind::numeric) {
  MatVarInfo v;
  v.name = name;
  v.dims = std::move(dims);
  v.kind = kind;
  return v;
}

std::vector<int64_t> flat(const at::Tensor& t) { return {t.data_ptr<int64_t>(), t.data_ptr<int64_t>() + t.numel()}; }

TEST(FindKeys, DetectionTable) {
  struct Case {
    const char* what;
    MatMapping mapping;
    std::string data_key, labels_key;
  };
  const Case cases[] = {
      {"one of each", {var("cube", {4, 3, 5}), var("gt", {4, 3})}, "cube", "gt"},
      {"last 3-D and last 2-D win",
       {var("a", {2, 2, 2}), var("m", {2, 2}), var("b", {2, 2, 2}), var("n", {1, 1})}, "b", "n"},
      {"'__' names take no part", {var("cube", {2, 2, 2}), var("gt", {2, 2}), var("__x", {9, 9})}, "cube", "gt"},
      {"other ranks are passed over", {var("v", {2, 2, 2, 2}), var("cube", {2, 2, 2}), var("gt", {2, 2})}, "cube", "gt"},
      {"text counts one dimension fewer",
       {var("cube", {2, 2, 2}), var("gt", {2, 2}), var("note", {1, 5}, MatKind::text)}, "cube", "gt"},
      {"3-D text counts as 2-D", {var("cube", {2, 2, 2}), var("names", {2, 3, 4}, MatKind::text)}, "cube", "names"},
      {"a sparse matrix is passed over", {var("cube", {2, 2, 2}), var("gt", {2, 2}), var("s", {4, 3}, MatKind::sparse)},
       "cube", "gt"},
      {"a cell counts by its rank", {var("cube", {2, 2, 2}), var("gt", {2, 2}), var("c", {1, 2}, MatKind::cell)}, "cube", "c"},
  };
  for (const Case& c : cases) {
    auto [d, l] = _find_keys(c.mapping);
    EXPECT_EQ(d, c.data_key) << c.what;
    EXPECT_EQ(l, c.labels_key) << c.what;
  }
}

TEST(FindKeys, FailureListsCandidatesInOrder) {
  struct Case {
    MatMapping mapping;
    std::string available;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{var("__header__", {1, 1})}, "[]"},
      {{var("cube", {2, 2, 2}), var("__g", {1, 1}), var("v", {1, 2, 3, 4})}, "['cube', 'v']"},
      {{var("gt", {2, 2})}, "['gt']"},
  };
  for (const Case& c : cases) {
    try {
      _find_keys(c.mapping);
      ADD_FAILURE() << "no error for " << c.available;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Could not auto-detect keys.\nAvailable: " + c.available +
                                           "\nPass manually: HyperspectralDataset(..., data_key='...', labels_key='...')");
    }
  }
}

TEST(HyperspectralDataset, KeysAreDetectedOverBothFiles) {
  TempDir dir;
  const std::string data = dir.file("d.mat"), gt = dir.file("g.mat"), gt2 = dir.file("g2.mat");
  auto cube = column_major<float>(3, 4, 2, cube_value);
  auto map = label_rows({{1, 2, 0, 1}, {0, 1, 2, 2}, {1, 1, 0, 2}});
  // The data file's own 2-D variable comes before the labels file's names in the merged order.
  MatWriter(data).numeric<double>("extra", {3, 4}, std::vector<double>(12, 9.0)).numeric<float>("cube", {3, 4, 2}, cube);
  MatWriter(gt).numeric<double>("labels", {3, 4}, map);
  HyperspectralDataset ds = quiet(data, gt);
  EXPECT_EQ(ds.labels.max().item<int64_t>(), 2);

  // A key given alone is replaced by the detected one.
  HyperspectralDataset one = quiet(data, gt, HyperspectralDatasetOptions().data_key("nothing"));
  EXPECT_TRUE(one.data.equal(ds.data));

  // Both keys given: no detection; the later 3-D variable would have won it.
  MatWriter(gt2).numeric<double>("labels", {3, 4}, map).numeric<float>("later", {3, 4, 2}, std::vector<float>(24, 1.0f));
  HyperspectralDataset both = quiet(data, gt2, HyperspectralDatasetOptions().data_key("cube").labels_key("labels"));
  EXPECT_TRUE(both.data.equal(ds.data));
  expect_error<KeyError>([&] { quiet(data, gt2); }, {"'later'", data});
  expect_error<KeyError>([&] { quiet(data, gt, HyperspectralDatasetOptions().data_key("cube").labels_key("nope")); },
                         {"'nope'", gt});
}

TEST(HyperspectralDataset, SameNameInBothFilesLeavesOnlyTheMap) {
  TempDir dir;
  MatWriter(dir.file("d.mat")).numeric<float>("x", {3, 4, 2}, column_major<float>(3, 4, 2, cube_value));
  MatWriter(dir.file("g.mat")).numeric<double>("x", {3, 4}, std::vector<double>(12, 1.0));
  expect_error<ValueError>([&] { quiet(dir.file("d.mat"), dir.file("g.mat")); },
                           {"Could not auto-detect keys.\nAvailable: ['x']\n"});
}

TEST(HyperspectralDataset, VectorAfterTheMapIsRefusedWithBothShapes) {
  // Detection takes the later 2-D variable; a map that is not H x W of the cube is refused.
  TempDir dir;
  MatWriter(dir.file("d.mat")).numeric<float>("cube", {3, 4, 2}, column_major<float>(3, 4, 2, cube_value));
  MatWriter(dir.file("g.mat"))
      .numeric<double>("labels", {3, 4}, std::vector<double>(12, 1.0))
      .numeric<double>("ids", {1, 16}, std::vector<double>(16, 1.0));
  expect_error<ValueError>([&] { quiet(dir.file("d.mat"), dir.file("g.mat")); },
                           {"'ids'", "(1 x 16)", "(3 x 4 x 2)", dir.file("d.mat"), dir.file("g.mat")});
  HyperspectralDataset ok = quiet(dir.file("d.mat"), dir.file("g.mat"), HyperspectralDatasetOptions().data_key("cube").labels_key("labels"));
  EXPECT_EQ(ok.num_classes, 2);
}

// Files holding an object as MATLAB writes them (a string array, and the subsystem data after the
// variables) give the scene the same files without it give: the object counts as no array and the
// subsystem data, listed as "__function_workspace__", takes no part in detection, in the label file,
// the cube's file, both, or one file holding cube and map.
TEST(HyperspectralDataset, ScenesBesideObjectsAreDetectedAndRead) {
  using namespace testing;
  const size_t H = 3, W = 4, C = 2;
  const std::vector<double> map = label_rows({{1, 2, 0, 1}, {0, 1, 2, 2}, {1, 1, 0, 2}});
  const Scene plain(H, W, C, map);
  const HyperspectralDataset want = quiet(plain.data, plain.gt);
  for (bool deflated : {false, true}) {
    const Mat5Bytes m;
    const std::string cube = m.numeric<float>(mx_single, {H, W, C}, "cube", mi_single, column_major<float>(H, W, C, cube_value), deflated);
    const std::string labels = m.numeric<double>(mx_double, {H, W}, "labels", mi_double, map, deflated);
    const std::string names = m.string_array("names", deflated), subsystem = m.subsystem(deflated);
    struct Case {
      const char* what;
      std::string data, gt;  // no gt: the data file holds both
    };
    const Case cases[] = {
        {"in the label file", m.file({cube}), m.file({labels, names}, subsystem)},
        {"in the cube's file", m.file({names, cube}, subsystem), m.file({labels})},
        {"in both files", m.file({cube, names}, subsystem), m.file({names, labels}, subsystem)},
        {"in one file holding cube and map", m.file({cube, labels, names}, subsystem), ""},
    };
    for (const Case& c : cases) {
      TempDir dir;
      const std::string data = dir.file("cube.mat"), gt = c.gt.empty() ? data : dir.file("gt.mat");
      std::ofstream(data, std::ios::binary) << c.data;
      if (!c.gt.empty()) std::ofstream(gt, std::ios::binary) << c.gt;
      const std::string what = std::string(c.what) + (deflated ? ", deflated" : "");
      const HyperspectralDataset ds = quiet(data, gt);
      EXPECT_TRUE(ds.data.equal(want.data)) << what;
      EXPECT_TRUE(ds.labels.equal(want.labels)) << what;
      EXPECT_TRUE(ds.train_coords.equal(want.train_coords)) << what;
    }
  }
}

// A detection that fails beside objects names every variable by its listed name: the object by its
// stored name, the subsystem data as "__function_workspace__", none as ''.
TEST(HyperspectralDataset, DetectionFailingBesideObjectsNamesNoVariableWithoutAName) {
  using namespace testing;
  const Mat5Bytes m;
  const std::string cube = m.numeric<float>(mx_single, {3, 4, 2}, "cube", mi_single, std::vector<float>(24, 1.0f));
  const std::string labels = m.numeric<double>(mx_double, {3, 4}, "labels", mi_double, std::vector<double>(12, 1.0));
  const std::string objects = m.file({m.string_array("names")}, m.subsystem());
  const std::string listed = " holds 'names' (an opaque value, which counts as no array), '__function_workspace__' (2-D uint8, 1 x 32)";
  struct Case {
    const char* what;
    std::string data, gt, available;
  };
  const Case cases[] = {
      {"a label file of an object alone", m.file({cube}), objects, "['cube', 'names']"},
      {"a cube's file of an object alone", objects, m.file({labels}), "['names', 'labels']"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string data = dir.file("cube.mat"), gt = dir.file("gt.mat");
    std::ofstream(data, std::ios::binary) << c.data;
    std::ofstream(gt, std::ios::binary) << c.gt;
    const std::string objects_file = c.data == objects ? data : gt;
    try {
      quiet(data, gt);
      ADD_FAILURE() << "no error: " << c.what;
    } catch (const ValueError& e) {
      const std::string said = e.what();
      EXPECT_NE(said.find("Available: " + c.available + "\n"), std::string::npos) << c.what << ": " << said;
      EXPECT_NE(said.find("\n" + objects_file + listed + "\n"), std::string::npos) << c.what << ": " << said;
      EXPECT_EQ(said.find("''"), std::string::npos) << c.what << ": " << said;
    }
  }
}

TEST(HyperspectralDataset, VersionSevenThreeListsVariablesAlphabetically) {
  // Stored order "b_cube", "a_cube": a 5 file detects the later one stored, a 7.3 file the later
  // one in alphabetical order.
  for (MatVersion v : {MatVersion::v5, MatVersion::v73}) {
    TempDir dir;
    MatWriter(dir.file("d.mat"), v)
        .numeric<float>("b_cube", {2, 3, 2}, std::vector<float>(12, 1.0f))
        .numeric<float>("a_cube", {2, 3, 2}, column_major<float>(2, 3, 2, cube_value));
    MatWriter(dir.file("g.mat"), v).numeric<double>("labels", {2, 3}, std::vector<double>(6, 1.0));
    HyperspectralDataset ds = quiet(dir.file("d.mat"), dir.file("g.mat"), HyperspectralDatasetOptions().use_fp16(true));
    const bool constant = ds.data.eq(0).all().item<bool>();
    EXPECT_EQ(constant, v == MatVersion::v73) << testing::version_name(v);
  }
}

TEST(HyperspectralDataset, ValuesAndOrientationInEveryVersionAndType) {
  const size_t H = 3, W = 4, C = 5;
  const auto map = label_rows({{0, 1, 5, 1}, {2.7, 0, 1, 5}, {-2.7, 1, 1, 0}});
  const std::vector<int64_t> want_labels = {0, 1, 5, 1, 2, 0, 1, 5, -2, 1, 1, 0};
  struct Case {
    MatVersion cube_version, map_version;
    std::function<void(MatWriter&)> cube, labels;
  };
  auto cube_as = [&](auto tag) {
    using T = decltype(tag);
    return [=](MatWriter& w) { w.numeric<T>("cube", {H, W, C}, column_major<T>(H, W, C, [](size_t r, size_t c, size_t b) { return 10.0 * b + 3.0 * r + c; })); };
  };
  auto map_double = [&](MatWriter& w) { w.numeric<double>("labels", {H, W}, map); };
  auto map_int16 = [&](MatWriter& w) {
    std::vector<int16_t> m(map.size());
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<int16_t>(map[i]);
    w.numeric<int16_t>("labels", {H, W}, m);
  };
  const Case cases[] = {
      {MatVersion::v5, MatVersion::v4, cube_as(float{}), map_double},
      {MatVersion::v5z, MatVersion::v5, cube_as(double{}), map_int16},
      {MatVersion::v73, MatVersion::v73, cube_as(uint16_t{}), map_double},
      {MatVersion::v5, MatVersion::v5z, cube_as(int8_t{}), map_double},
  };
  for (const Case& c : cases) {
    TempDir dir;
    {
      MatWriter d(dir.file("d.mat"), c.cube_version);
      c.cube(d);
      MatWriter g(dir.file("g.mat"), c.map_version);
      c.labels(g);
    }
    const std::string what = std::string(testing::version_name(c.cube_version)) + "/" + testing::version_name(c.map_version);
    HyperspectralDataset ds = quiet(dir.file("d.mat"), dir.file("g.mat"), HyperspectralDatasetOptions().use_fp16(true));
    ASSERT_EQ(ds.data.sizes(), (at::IntArrayRef{5, 3, 4})) << what;
    EXPECT_EQ(ds.data.scalar_type(), at::kFloat);
    EXPECT_EQ(ds.num_bands, 5);
    EXPECT_EQ(ds.num_classes, 6) << what;  // ids 0, 1, 2, 5 (and -2): 5 + 1
    EXPECT_EQ(flat(ds.labels.contiguous()), want_labels) << what;
    // Min-max: stored value 10b + 3r + c lies in [0, 49].
    const float range = static_cast<float>(49.0 + 1e-8);
    for (size_t b = 0; b < C; ++b)
      for (size_t r = 0; r < H; ++r)
        for (size_t col = 0; col < W; ++col)
          EXPECT_EQ(ds.data[b][r][col].item<float>(), static_cast<float>(10.0 * b + 3.0 * r + col) / range) << what;
  }
}

TEST(HyperspectralDataset, LogicalMapAndConstantCubes) {
  TempDir dir;
  MatWriter(dir.file("d.mat")).numeric<float>("cube", {2, 2, 3}, std::vector<float>(12, 7.5f));
  MatWriter(dir.file("g.mat")).logical("labels", {2, 2}, {1, 0, 0, 1});
  for (bool min_max : {false, true}) {
    HyperspectralDataset ds = quiet(dir.file("d.mat"), dir.file("g.mat"), HyperspectralDatasetOptions().use_fp16(min_max));
    EXPECT_TRUE(ds.data.eq(0).all().item<bool>());
    EXPECT_EQ(ds.num_classes, 2);
  }
}

// The committed NumPy results: maps, splits and the cube statistics.
struct Golden {
  std::map<std::string, std::pair<std::vector<size_t>, std::vector<double>>> maps;  // name -> dims, row-major
  std::map<std::string, std::vector<int64_t>> splits;  // "name seed train val part" -> flat coords
  std::vector<float> cube, zscore, minmax;
  float mean = 0, std_dev = 0;
  std::vector<size_t> big_dims;  // a cube of more than 8192 values made by a formula
  float big_mean = 0, big_std = 0;
};

std::vector<float> read_floats(std::istringstream& s) {
  std::vector<float> v;
  for (std::string t; s >> t;) v.push_back(std::strtof(t.c_str(), nullptr));
  return v;
}

Golden load_golden() {
  Golden g;
  std::ifstream in(testing::fixture("cubeload_split.txt"));
  EXPECT_TRUE(in) << "missing fixture";
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    std::string kind;
    s >> kind;
    if (kind == "map") {
      std::string name;
      size_t h, w;
      s >> name >> h >> w;
      std::vector<double> v;
      for (double x; s >> x;) v.push_back(x);
      g.maps[name] = {{h, w}, v};
    } else if (kind == "split") {
      std::string name, seed, tr, va, part;
      size_t n;
      s >> name >> seed >> tr >> va >> part >> n;
      std::vector<int64_t> v;
      for (int64_t x; s >> x;) v.push_back(x);
      EXPECT_EQ(v.size(), 2 * n);
      g.splits[name + " " + seed + " " + tr + " " + va + " " + part] = v;
    } else if (kind == "cube") {
      size_t h, w, c;
      s >> h >> w >> c;
      g.cube = read_floats(s);
    } else if (kind == "stats") {
      auto v = read_floats(s);
      g.mean = v.at(0);
      g.std_dev = v.at(1);
    } else if (kind == "zscore") {
      g.zscore = read_floats(s);
    } else if (kind == "minmax") {
      g.minmax = read_floats(s);
    } else if (kind == "bigstats") {
      g.big_dims.resize(3);
      s >> g.big_dims[0] >> g.big_dims[1] >> g.big_dims[2];
      auto v = read_floats(s);
      g.big_mean = v.at(0);
      g.big_std = v.at(1);
    }
  }
  return g;
}

TEST(HyperspectralDataset, SplitEqualsNumpyOrder) {
  const Golden g = load_golden();
  ASSERT_EQ(g.maps.size(), 2u);
  int checked = 0;
  for (const auto& [name, map] : g.maps) {
    const auto [h, w] = std::pair{map.first[0], map.first[1]};
    TempDir dir;
    MatWriter(dir.file("d.mat")).numeric<float>("cube", {h, w, 2}, column_major<float>(h, w, 2, cube_value));
    MatWriter(dir.file("g.mat")).numeric<double>("labels", {h, w}, column_major<double>(h, w, 1, [&](size_t r, size_t c, size_t) { return map.second[r * w + c]; }));
    for (auto [seed, tr, va] : {std::tuple{42, 0.2, 0.1}, {7, 0.2, 0.1}, {42, 0.8, 0.5}, {42, 0.29, 0.1}}) {
      std::ostringstream key;
      key << name << " " << seed << " " << tr << " " << va << " ";
      HyperspectralDataset ds = quiet(dir.file("d.mat"), dir.file("g.mat"),
                                      HyperspectralDatasetOptions().seed(seed).train_ratio(tr).val_ratio(va));
      EXPECT_EQ(flat(ds.train_coords), g.splits.at(key.str() + "train")) << key.str();
      EXPECT_EQ(flat(ds.val_coords), g.splits.at(key.str() + "val")) << key.str();
      EXPECT_EQ(flat(ds.test_coords), g.splits.at(key.str() + "test")) << key.str();
      ++checked;
    }
  }
  EXPECT_EQ(checked, 8);
}

TEST(HyperspectralDataset, StatisticsEqualNumpyBitForBit) {
  const Golden g = load_golden();
  ASSERT_EQ(g.cube.size(), 7u * 9 * 6);
  TempDir dir;
  MatWriter(dir.file("d.mat")).numeric<float>("cube", {7, 9, 6}, g.cube);
  MatWriter(dir.file("g.mat")).numeric<double>("labels", {7, 9}, std::vector<double>(63, 1.0));
  for (bool min_max : {false, true}) {
    HyperspectralDataset ds = quiet(dir.file("d.mat"), dir.file("g.mat"), HyperspectralDatasetOptions().use_fp16(min_max));
    const std::vector<float>& want = min_max ? g.minmax : g.zscore;
    int differ = 0;
    for (size_t b = 0; b < 6; ++b)
      for (size_t r = 0; r < 7; ++r)
        for (size_t c = 0; c < 9; ++c) differ += ds.data[b][r][c].item<float>() != want[r + 7 * (c + 9 * b)];
    EXPECT_EQ(differ, 0) << (min_max ? "min-max" : "z-score");
  }
}

TEST(HyperspectralDataset, StatisticsOfALargeCubeEqualNumpy) {
  // More values than one reduction block of the numerical library (8192).
  const Golden g = load_golden();
  ASSERT_EQ(g.big_dims.size(), 3u);
  const size_t n = g.big_dims[0] * g.big_dims[1] * g.big_dims[2];
  std::vector<float> cube(n);
  for (size_t i = 0; i < n; ++i) cube[i] = static_cast<float>(static_cast<double>((i * 40503) % 65521) / 7.77);
  TempDir dir;
  MatWriter(dir.file("d.mat")).numeric<float>("cube", g.big_dims, cube);
  MatWriter(dir.file("g.mat")).numeric<double>("labels", {g.big_dims[0], g.big_dims[1]},
                                                std::vector<double>(g.big_dims[0] * g.big_dims[1], 1.0));
  HyperspectralDataset ds = quiet(dir.file("d.mat"), dir.file("g.mat"));
  const float scale = static_cast<float>(static_cast<double>(g.big_std) + 1e-8);
  const at::Tensor data = ds.data.contiguous();
  const float* got = data.data_ptr<float>();
  const size_t H = g.big_dims[0], W = g.big_dims[1], C = g.big_dims[2];
  int differ = 0;
  for (size_t b = 0; b < C; ++b)
    for (size_t r = 0; r < H; ++r)
      for (size_t c = 0; c < W; ++c) differ += got[(b * H + r) * W + c] != (cube[r + H * (c + W * b)] - g.big_mean) / scale;
  EXPECT_EQ(differ, 0);
}

// Values whose statistics overflow single precision are refused, naming the band of the largest
// value: a sum past the largest float, a square past it (one value of 2e19 among small ones), and a
// range past it in min-max scaling. Large values whose statistics fit still normalise.
TEST(HyperspectralDataset, StatisticsThatOverflowAreRefusedNamingTheBand) {
  using Values = std::function<double(size_t, size_t, size_t)>;
  struct Case {
    const char* name;
    Values value;
    bool min_max;
    std::string says;  // empty: the cube normalises
  };
  const Case cases[] = {
      {"a sum that overflows", [](size_t r, size_t, size_t b) { return 5e36 + 1e36 * static_cast<double>(r + b); },
       false, "mean and standard deviation overflow single precision (band 2 holds 1e+37 at row 3, column 0)"},
      {"a square that overflows", [](size_t r, size_t c, size_t b) { return r == 1 && c == 2 && b == 1 ? 2e19 : 1.0; },
       false, "mean and standard deviation overflow single precision (band 1 holds 2e+19 at row 1, column 2)"},
      {"a range that overflows", [](size_t r, size_t, size_t b) { return b == 0 && r == 0 ? -3e38 : b == 1 ? 3e38 : 0; },
       true, "range overflows single precision (band 0 holds -3e+38 at row 0, column 0)"},
      {"large values that fit", [](size_t r, size_t c, size_t b) { return 1e18 * static_cast<double>(1 + r + c + b); },
       false, ""},
      {"the same with min-max", [](size_t r, size_t c, size_t b) { return 1e37 * static_cast<double>(1 + r + c + b); },
       true, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    MatWriter(dir.file("d.mat")).numeric<float>("cube", {4, 3, 3}, column_major<float>(4, 3, 3, c.value));
    MatWriter(dir.file("g.mat")).numeric<double>("labels", {4, 3}, std::vector<double>(12, 1.0));
    const HyperspectralDatasetOptions options = HyperspectralDatasetOptions().use_fp16(c.min_max);
    const auto read = [&] { return quiet(dir.file("d.mat"), dir.file("g.mat"), options); };
    if (c.says.empty()) {
      EXPECT_TRUE(at::isfinite(read().data).all().item<bool>()) << c.name;
    } else {
      expect_error<ValueError>(
          read, {dir.file("d.mat") + ": the cube 'cube' holds values too large to normalise: their " + c.says});
    }
  }
}

// The other splits of a scene share the first's tensors, as read once: the same values as their
// own reading gives, and the summary line of each.
TEST(HyperspectralDataset, OtherSplitsShareTheSceneReadOnce) {
  Scene s(4, 5, 3, label_rows({{1, 1, 3, 3, 0}, {1, 3, 3, 2, 3}, {1, 1, 3, 1, 3}, {2, 3, 3, 1, 1}}));
  const HyperspectralDataset train = quiet(s.data, s.gt);
  for (const char* split : {"val", "test"}) {
    ::testing::internal::CaptureStdout();
    const HyperspectralDataset shared(train, split);
    const std::string line = ::testing::internal::GetCapturedStdout();
    const HyperspectralDataset own = quiet(s.data, s.gt, HyperspectralDatasetOptions().split(split));
    EXPECT_TRUE(shared.data.is_same(train.data) && shared.labels.is_same(train.labels)) << split;
    EXPECT_TRUE(shared.coords.equal(own.coords) && shared.split_mask.equal(own.split_mask)) << split;
    EXPECT_EQ(line, std::string(split) + ": " + std::to_string(own.coords.size(0)) + " pixels across 3 classes\n");
  }
}

// The sizes are handed over once the label map is read and before the cube is: a check that
// refuses them ends the reading before the cube's values (here a NaN) are looked at.
TEST(HyperspectralDataset, SizesAreCheckedBeforeTheCubeIsRead) {
  TempDir dir;
  std::vector<double> cube = column_major<double>(3, 4, 2, cube_value);
  cube[5] = NAN;
  MatWriter(dir.file("d.mat")).numeric<double>("cube", {3, 4, 2}, cube);
  MatWriter(dir.file("g.mat")).numeric<double>("labels", {3, 4}, {1, 2, 1, 1, 5, 1, 1, 1, 1, 1, 1, 1});
  std::vector<SceneSizes> seen;
  expect_error<ValueError>([&] {
    quiet(dir.file("d.mat"), dir.file("g.mat"), HyperspectralDatasetOptions().check_sizes([&](const SceneSizes& sizes) {
      seen.push_back(sizes);
      throw ValueError("too large");
    }));
  }, {"too large"});
  ASSERT_EQ(seen.size(), 1u);
  const SceneSizes& got = seen[0];
  EXPECT_EQ((std::vector<int64_t>{got.height, got.width, got.bands, got.num_classes, got.value_bytes}),
            (std::vector<int64_t>{3, 4, 2, 6, 8}));
}

// Per class: (train, val, test) counts of one instance.
std::map<int64_t, std::array<int64_t, 3>> counts(const HyperspectralDataset& ds) {
  std::map<int64_t, std::array<int64_t, 3>> out;
  const at::Tensor* parts[3] = {&ds.train_coords, &ds.val_coords, &ds.test_coords};
  for (int p = 0; p < 3; ++p) {
    auto xy = parts[p]->accessor<int64_t, 2>();
    for (int64_t i = 0; i < parts[p]->size(0); ++i) ++out[ds.labels[xy[i][0]][xy[i][1]].item<int64_t>()][p];
  }
  return out;
}

// A one-row map whose class k has sizes[k - 1] pixels (0 = none).
std::vector<double> classes_of_sizes(const std::vector<int>& sizes, size_t& width) {
  std::vector<double> v;
  for (size_t k = 0; k < sizes.size(); ++k) v.insert(v.end(), sizes[k], static_cast<double>(k + 1));
  v.push_back(0);
  width = v.size();
  return v;
}

TEST(HyperspectralDataset, SplitCountsPerClass) {
  struct Case {
    double train_ratio, val_ratio;
    std::vector<int> sizes;
    std::vector<std::array<int64_t, 3>> want;  // per class with pixels, ascending
  };
  const Case cases[] = {
      {0.2, 0.1, {1, 2, 3, 9, 10}, {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 1, 7}, {2, 1, 7}}},
      {0.29, 0.1, {100}, {{28, 10, 62}}},
      {0.8, 0.5, {10}, {{8, 2, 0}}},
      {0.0, -1.0, {5, 1}, {{1, 1, 3}, {1, 0, 0}}},
      {1.5, 0.1, {4}, {{4, 0, 0}}},
  };
  for (const Case& c : cases) {
    size_t w = 0;
    std::vector<double> map = classes_of_sizes(c.sizes, w);
    Scene s(1, w, 2, map);
    HyperspectralDataset ds = quiet(s.data, s.gt, HyperspectralDatasetOptions().train_ratio(c.train_ratio).val_ratio(c.val_ratio));
    std::vector<std::array<int64_t, 3>> got;
    for (auto& [id, n] : counts(ds)) got.push_back(n);
    EXPECT_EQ(got, c.want) << c.train_ratio << " " << c.val_ratio;
  }
}

TEST(HyperspectralDataset, ThreeSplitsAgreeAndCoverTheLabelledPixels) {
  const auto map = label_rows({{1, 1, 3, 3, 0}, {1, 3, 3, -1, 3}, {1, 1, 3, 1, 3}, {0, 3, 3, 1, 1}});
  Scene s(4, 5, 3, map);
  std::vector<HyperspectralDataset> all;
  for (const char* split : {"train", "val", "test"}) all.push_back(quiet(s.data, s.gt, HyperspectralDatasetOptions().split(split)));
  std::set<std::pair<int64_t, int64_t>> seen;
  size_t total = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const HyperspectralDataset& ds = all[i];
    EXPECT_TRUE(ds.train_coords.equal(all[0].train_coords));
    EXPECT_TRUE(ds.val_coords.equal(all[0].val_coords));
    EXPECT_TRUE(ds.test_coords.equal(all[0].test_coords));
    EXPECT_TRUE(ds.data.equal(all[0].data));
    EXPECT_TRUE(ds.labels.equal(all[0].labels));
    const at::Tensor& own = i == 0 ? ds.train_coords : i == 1 ? ds.val_coords : ds.test_coords;
    EXPECT_TRUE(ds.coords.is_same(own));
    // split_mask: the label at the split's pixels, 0 elsewhere.
    at::Tensor want = at::zeros_like(ds.labels);
    auto xy = ds.coords.accessor<int64_t, 2>();
    for (int64_t k = 0; k < ds.coords.size(0); ++k) {
      want[xy[k][0]][xy[k][1]] = ds.labels[xy[k][0]][xy[k][1]];
      seen.insert({xy[k][0], xy[k][1]});
      ++total;
    }
    EXPECT_TRUE(ds.split_mask.equal(want));
  }
  EXPECT_EQ(total, seen.size());  // disjoint
  EXPECT_EQ(static_cast<int64_t>(total), all[0].labels.gt(0).sum().item<int64_t>());  // covering

  // Class blocks in ascending order.
  auto xy = all[0].test_coords.accessor<int64_t, 2>();
  for (int64_t k = 1; k < all[0].test_coords.size(0); ++k)
    EXPECT_LE(all[0].labels[xy[k - 1][0]][xy[k - 1][1]].item<int64_t>(), all[0].labels[xy[k][0]][xy[k][1]].item<int64_t>());

  // One sample, whatever the index.
  HyperspectralDataset& ds = all[1];
  EXPECT_EQ(ds.size(), 1u);
  for (size_t index : {size_t{0}, size_t{5}, static_cast<size_t>(-1)}) {
    auto [x, y] = ds.get(index);
    EXPECT_TRUE(x.is_same(ds.data));
    EXPECT_TRUE(y.is_same(ds.split_mask));
  }
}

TEST(HyperspectralDataset, AnotherSeedKeepsTheBlockSizes) {
  const Golden g = load_golden();
  for (const char* part : {"train", "val", "test"}) {
    EXPECT_EQ(g.splits.at(std::string("random 42 0.2 0.1 ") + part).size(), g.splits.at(std::string("random 7 0.2 0.1 ") + part).size());
    EXPECT_NE(g.splits.at(std::string("random 42 0.2 0.1 ") + part), g.splits.at(std::string("random 7 0.2 0.1 ") + part));
  }
}

TEST(HyperspectralDataset, SummaryLineCountsEveryClassId) {
  // Largest id 16; ids 2 to 15 have no pixel. Class 1 has 4 pixels (2 test), class 16 has 3 (1 test).
  Scene s(2, 4, 2, label_rows({{1, 1, 16, 16}, {1, 16, 0, 1}}));
  ::testing::internal::CaptureStdout();
  HyperspectralDataset ds(s.data, s.gt, HyperspectralDatasetOptions().split("test"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "test: 3 pixels across 16 classes\n");
  EXPECT_EQ(ds.num_classes, 17);
}

TEST(HyperspectralDataset, BadSplitFailsAfterTheShufflesWithoutSummary) {
  Scene s(3, 4, 2, label_rows({{1, 1, 1, 2}, {2, 2, 1, 1}, {0, 2, 2, 1}}));
  quiet(s.data, s.gt);
  const uint32_t after_success = np_global().next_uint32();
  for (const std::string split : {"Train", "validation"}) {
    ::testing::internal::CaptureStdout();
    try {
      HyperspectralDataset(s.data, s.gt, HyperspectralDatasetOptions().split(split));
      ADD_FAILURE() << "no error for " << split;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "split must be 'train', 'val', or 'test'. Got: '" + split + "'");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(np_global().next_uint32(), after_success);
  }
}

TEST(HyperspectralDataset, MapWithoutPositiveLabelFails) {
  Scene s(2, 2, 2, {0, 0, -1, 0});
  ::testing::internal::CaptureStdout();
  expect_error<ValueError>([&] { HyperspectralDataset(s.data, s.gt); }, {s.gt, "no pixel with a label above 0"});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(HyperspectralDataset, SeedOutsideTheGeneratorsRangeFails) {
  Scene s(2, 2, 2, {1, 1, 2, 2});
  for (int64_t seed : {int64_t{-1}, int64_t{1} << 32})
    expect_error<ValueError>([&] { quiet(s.data, s.gt, HyperspectralDatasetOptions().seed(seed)); }, {"Seed must be between 0 and 2**32 - 1"});
  HyperspectralDataset top = quiet(s.data, s.gt, HyperspectralDatasetOptions().seed(0xffffffff));
  EXPECT_EQ(top.train_coords.size(0), 2);
}

// Writes a good pair and returns the bytes of the data file.
std::string file_bytes(const std::string& path) { return testing::read_text(path); }
void write_bytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(HyperspectralDataset, BadFilesEndWithAnErrorNamingTheFile) {
  TempDir dir;
  const std::string good_gt = dir.file("gt.mat");
  MatWriter(good_gt).numeric<double>("labels", {3, 4}, std::vector<double>(12, 1.0));
  auto fails = [&](const std::string& data, const std::vector<std::string>& parts, HyperspectralDatasetOptions o = {}) {
    expect_error<std::runtime_error>([&] { quiet(data, good_gt, o); }, parts);
  };
  fails(dir.file("missing.mat"), {dir.file("missing.mat"), "no such file"});
  fails(dir.path(), {dir.path(), "directory"});
  write_bytes(dir.file("empty.mat"), "");
  fails(dir.file("empty.mat"), {"empty.mat", "empty"});
  write_bytes(dir.file("text.mat"), std::string(300, 'x'));
  fails(dir.file("text.mat"), {"text.mat", "not a MAT-file"});
  // The labels file is not opened when the data file fails.
  expect_error<FileError>([&] { quiet(dir.file("missing.mat"), dir.file("missing_gt.mat")); }, {dir.file("missing.mat")});

  // Cut files of every version: each cut ends in an error (or, exactly at a variable boundary, a file
  // without the cube).
  for (MatVersion v : {MatVersion::v5, MatVersion::v5z, MatVersion::v73}) {
    const std::string whole = dir.file("whole.mat"), cut = dir.file("cut.mat");
    MatWriter(whole, v).numeric<float>("cube", {3, 4, 20}, column_major<float>(3, 4, 20, cube_value));
    const std::string bytes = file_bytes(whole);
    for (size_t at : {size_t{10}, size_t{127}, size_t{200}, bytes.size() / 2, bytes.size() - 1}) {
      write_bytes(cut, bytes.substr(0, at));
      fails(cut, {cut}, HyperspectralDatasetOptions().data_key("cube").labels_key("labels"));
    }
  }
}

TEST(HyperspectralDataset, VariablesOfTheWrongKindAreRefused) {
  TempDir dir;
  const std::string data = dir.file("d.mat"), gt = dir.file("g.mat");
  for (MatVersion v : {MatVersion::v5, MatVersion::v73}) {
    MatWriter(data, v)
        .numeric<float>("cube", {3, 4, 2}, column_major<float>(3, 4, 2, cube_value))
        .numeric<float>("flat", {3, 4}, std::vector<float>(12, 1.0f))
        .complex_values("cplx", {3, 4, 2})
        .text("txt", "abcdef")
        .cell("cel", {3, 4, 2})
        .structure("st", {3, 4, 2})
        .sparse("sp");
    MatWriter(gt, v)
        .numeric<double>("labels", {3, 4}, std::vector<double>(12, 1.0))
        .complex_values("cplx", {3, 4})
        .text("txt", "abcdefghijkl", 3)
        .cell("cel", {3, 4})
        .structure("st", {3, 4})
        .sparse("sp")
        .numeric<double>("nan", {3, 4}, {1, 2, NAN, 1, 1, 1, 1, 1, 1, 1, 1, 1})
        .numeric<double>("inf", {3, 4}, {1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, -INFINITY})
        .numeric<double>("huge", {3, 4}, {1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1e300})
        .numeric<uint64_t>("wide", {3, 4}, {1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, uint64_t{1} << 63});
    struct Case {
      std::string data_key, labels_key, file, problem;
    };
    const Case cases[] = {
        {"cplx", "labels", data, "complex"},   {"txt", "labels", data, "text"},
        {"cel", "labels", data, "cell"},       {"st", "labels", data, "structure"},
        {"sp", "labels", data, "sparse"},      {"flat", "labels", data, "three"},
        {"cube", "cplx", gt, "complex"},       {"cube", "txt", gt, "text"},
        {"cube", "cel", gt, "cell"},           {"cube", "st", gt, "structure"},
        {"cube", "sp", gt, "sparse"},          {"cube", "nan", gt, "not a finite number"},
        {"cube", "inf", gt, "not a finite number"}, {"cube", "huge", gt, "64-bit integer range"},
        {"cube", "wide", gt, "64-bit integer range"},
    };
    for (const Case& c : cases) {
      expect_error<ValueError>([&] { quiet(data, gt, HyperspectralDatasetOptions().data_key(c.data_key).labels_key(c.labels_key)); },
                               {c.file, c.problem, c.file == data ? c.data_key : c.labels_key});
    }
  }
}

TEST(HyperspectralDataset, SizesBeyondTheFileAreRefused) {
  // In an uncompressed version 5 file the dimensions of the first variable are int32 values at
  // byte 160 (header 128, matrix tag 8, array flags 16, dimensions tag 8).
  TempDir dir;
  const std::string data = dir.file("d.mat"), gt = dir.file("g.mat");
  MatWriter(gt).numeric<double>("labels", {3, 4}, std::vector<double>(12, 1.0));
  MatWriter(data).numeric<float>("cube", {3, 4, 2}, column_major<float>(3, 4, 2, cube_value));
  const std::string bytes = file_bytes(data);
  struct Case {
    int32_t d0, d1, d2;
    const char* problem;
  };
  for (const Case& c : {Case{0x7fffffff, 0x7fffffff, 0x7fffffff, "overflows"}, Case{100000, 100000, 2, "too small"}}) {
    std::string patched = bytes;
    int32_t dims[3] = {c.d0, c.d1, c.d2};
    std::memcpy(&patched[160], dims, sizeof dims);
    write_bytes(data, patched);
    expect_error<std::runtime_error>([&] { quiet(data, gt); }, {data, c.problem});
  }
}

TEST(HyperspectralDataset, MapOfAnotherSizeIsRefusedAtConstruction) {
  TempDir dir;
  MatWriter(dir.file("d.mat")).numeric<float>("cube", {3, 4, 2}, column_major<float>(3, 4, 2, cube_value));
  for (std::vector<size_t> dims : {std::vector<size_t>{4, 3}, {3, 5}, {3, 4, 1, 2}}) {
    size_t n = 1;
    for (size_t d : dims) n *= d;
    MatWriter(dir.file("g.mat")).numeric<double>("labels", dims, std::vector<double>(n, 1.0));
    expect_error<ValueError>([&] { quiet(dir.file("d.mat"), dir.file("g.mat"), HyperspectralDatasetOptions().data_key("cube").labels_key("labels")); },
                             {std::string("(").append(dims_text(dims)).append(")"), "(3 x 4 x 2)", dir.file("g.mat"), dir.file("d.mat")});
  }
}

// The listing gives both shapes: a map of another size is refused before the cube is read (the
// cube's NaN, found only by reading it, is never reached).
TEST(HyperspectralDataset, MapOfAnotherSizeIsRefusedBeforeTheCubeIsRead) {
  TempDir dir;
  std::vector<float> cube = column_major<float>(3, 4, 2, cube_value);
  cube[5] = NAN;
  MatWriter(dir.file("d.mat")).numeric<float>("cube", {3, 4, 2}, cube);
  MatWriter(dir.file("g.mat")).numeric<double>("labels", {4, 3}, std::vector<double>(12, 1.0));
  expect_error<ValueError>([&] { quiet(dir.file("d.mat"), dir.file("g.mat")); }, {"has shape (4 x 3)", "(3 x 4 x 2)"});
}

TEST(HyperspectralDataset, SalinasASummaryLines) {
  const std::string dir = testing::salinas_dir();
  if (dir.empty()) GTEST_SKIP() << "Salinas-A is not on this machine";
  std::string out;
  std::vector<HyperspectralDataset> all;
  for (const char* split : {"train", "val", "test"}) {
    ::testing::internal::CaptureStdout();
    all.emplace_back(dir + "/SalinasA_corrected.mat", dir + "/SalinasA_gt.mat", HyperspectralDatasetOptions().split(split));
    out += ::testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(out, "train: 1067 pixels across 14 classes\nval: 532 pixels across 14 classes\ntest: 3749 pixels across 14 classes\n");
  EXPECT_EQ(all[0].data.sizes(), (at::IntArrayRef{204, 83, 86}));
  EXPECT_EQ(flat(all[0].train_coords.slice(0, 0, 3)), (std::vector<int64_t>{0, 9, 1, 10, 1, 1}));
}

}  // namespace
}  // namespace orvane
