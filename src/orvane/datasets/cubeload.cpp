#include "orvane/datasets/cubeload.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <tuple>

#include "orvane/core/errors.h"
#include "orvane/core/fmt.h"
#include "orvane/core/memory.h"
#include "orvane/core/nprandom.h"

namespace orvane {
namespace {

// Single-precision sum in the numerical library's pairwise order (blocks of up to 128 values summed
// in eight interleaved lanes).
float pairwise_sum(const float* a, int64_t n) {
  if (n < 8) {
    float res = 0.0f;
    for (int64_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    float r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    int64_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    float res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  int64_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// A whole-array single-precision sum as the library's reduction forms it: starting from 0, it adds
// the pairwise sum of each block of up to 8192 values (its buffer size) in turn.
float reduce_sum(const float* a, int64_t n) {
  constexpr int64_t kBlock = 8192;
  float total = 0.0f;
  for (int64_t start = 0; start < n; start += kBlock) total += pairwise_sum(a + start, std::min(kBlock, n - start));
  return total;
}

// A reduction's total divided by the element count as the library does for a single-precision
// scalar: in double precision, rounded back to single.
float per_element(float total, int64_t n) {
  return static_cast<float>(static_cast<double>(total) / static_cast<double>(n));
}

// The whole-cube statistics and scaling. The denominator (deviation or range, plus 1e-8) is
// formed in double precision and rounded to single precision before the single-precision division.
// False, with the values left as they were, when the statistics are not finite numbers (values
// whose sum, squares or range overflow single precision): scaled by them, every value would be
// NaN or 0.
bool normalise(std::vector<float>& v, bool min_max) {
  const int64_t n = static_cast<int64_t>(v.size());
  float shift, scale;
  if (min_max) {
    float lo = v[0], hi = v[0];
    for (float x : v) {
      // NaN wins, as in the library's minimum and maximum.
      if (std::isnan(x) || std::isnan(lo)) lo = std::isnan(lo) ? lo : x;
      else if (x < lo) lo = x;
      if (std::isnan(x) || std::isnan(hi)) hi = std::isnan(hi) ? hi : x;
      else if (x > hi) hi = x;
    }
    shift = lo;
    scale = static_cast<float>(static_cast<double>(hi - lo) + 1e-8);
  } else {
    const float total = reduce_sum(v.data(), n);
    const float mean = per_element(total, n);
    // The variance subtracts the mean divided in single precision.
    const float centre = total / static_cast<float>(n);
    std::vector<float> sq(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      float d = v[i] - centre;
      sq[i] = d * d;
    }
    const float var = per_element(reduce_sum(sq.data(), n), n);
    const float std_dev = std::sqrt(var);
    shift = mean;
    scale = static_cast<float>(static_cast<double>(std_dev) + 1e-8);
  }
  if (!std::isfinite(shift) || !std::isfinite(scale)) return false;
  for (float& x : v) x = (x - shift) / scale;
  return true;
}

// The shortest text that reads back as the single-precision value: "5e+36".
std::string float_text(float x) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, x).ptr);
}

at::Tensor coords_tensor(const std::vector<int64_t>& flat) {
  const auto n = static_cast<int64_t>(flat.size() / 2);
  at::Tensor t = at::empty({n, 2}, at::kLong);
  if (n > 0) std::copy(flat.begin(), flat.end(), t.data_ptr<int64_t>());
  return t;
}

void require_finite(double ratio, const char* name) {
  if (!std::isfinite(ratio)) {
    throw ValueError(std::string(name) + " must be a finite number, got " + std::to_string(ratio));
  }
}

// Rows [0, n_train) train, [n_train, n_train + n_val) validate, the rest test; each count is at least
// 1 and a range that reaches past n stops there.
std::pair<int64_t, int64_t> cut_points(int64_t n, double train_ratio, double val_ratio) {
  const double nd = static_cast<double>(n);
  const double n_train = std::max(1.0, std::trunc(nd * train_ratio));
  const double n_val = std::max(1.0, std::trunc(nd * val_ratio));
  const int64_t train_end = n_train >= nd ? n : static_cast<int64_t>(n_train);
  const int64_t val_end = n_train + n_val >= nd ? n : static_cast<int64_t>(n_train + n_val);
  return {train_end, val_end};
}

// "'cube' (3-D single, 32 x 32 x 16)": a variable as key detection sees it.
std::string variable_text(const MatVarInfo& v) {
  std::string what;
  switch (v.kind) {
    case MatKind::numeric: what = std::to_string(v.dims.size()) + "-D " + v.class_name + ", " + dims_text(v.dims); break;
    case MatKind::text: what = "text, " + dims_text(v.dims); break;
    case MatKind::cell: what = "a cell array, " + dims_text(v.dims); break;
    case MatKind::structure: what = "a structure, " + dims_text(v.dims); break;
    case MatKind::object: what = "an object, " + dims_text(v.dims); break;
    case MatKind::sparse: what = "a sparse matrix, which counts as no array"; break;
    case MatKind::function: what = "a function handle, which counts as no array"; break;
    case MatKind::opaque: what = "an opaque value, which counts as no array"; break;
    case MatKind::empty: what = "an empty value, " + dims_text(v.dims); break;
  }
  if (!v.note.empty()) what += "; it " + v.note;
  return "'" + shown_text(v.name) + "' (" + what + ")";
}

// Bytes of one value of a numeric class as the reader holds it before converting it.
int64_t value_bytes(const std::string& class_name) {
  for (const auto& [name, bytes] : {std::pair<const char*, int64_t>{"double", 8}, {"int64", 8}, {"uint64", 8},
                                    {"single", 4}, {"int32", 4}, {"uint32", 4}, {"int16", 2}, {"uint16", 2}}) {
    if (class_name == name) return bytes;
  }
  return 1;
}

// One line per file: what it holds (its first 20 variables), for a detection that found no cube or
// no label map.
std::string holdings(const std::string& path, const MatMapping& variables) {
  constexpr size_t kShown = 20;
  std::string out = "\n" + path + " holds ";
  if (variables.empty()) return out + "no variable";
  for (size_t i = 0; i < variables.size() && i < kShown; ++i) out += (i ? ", " : "") + variable_text(variables[i]);
  if (variables.size() > kShown) out += " and " + std::to_string(variables.size() - kShown) + " more";
  return out;
}

}  // namespace

int64_t detection_ndim(const MatVarInfo& var) {
  const auto rank = static_cast<int64_t>(var.dims.size());
  switch (var.kind) {
    case MatKind::text: return rank - 1;
    case MatKind::sparse:
    case MatKind::function:
    case MatKind::opaque: return 0;
    default: return rank;
  }
}

std::pair<std::string, std::string> _find_keys(const MatMapping& mapping) {
  std::vector<const MatVarInfo*> candidates;
  for (const MatVarInfo& v : mapping) {
    if (v.name.rfind("__", 0) != 0) candidates.push_back(&v);
  }
  std::optional<std::string> data_key, labels_key;
  for (const MatVarInfo* v : candidates) {
    const int64_t ndim = detection_ndim(*v);
    if (ndim == 3) data_key = v->name;
    else if (ndim == 2) labels_key = v->name;
  }
  if (!data_key || !labels_key) {
    std::string names;
    for (const MatVarInfo* v : candidates) names += (names.empty() ? "'" : ", '") + shown_text(v->name) + "'";
    throw ValueError("Could not auto-detect keys.\nAvailable: [" + names +
                     "]\nPass manually: HyperspectralDataset(..., data_key='...', labels_key='...')");
  }
  return {*data_key, *labels_key};
}

HyperspectralDataset::HyperspectralDataset(const std::string& data_path, const std::string& gt_path,
                                           const HyperspectralDatasetOptions& options) {
  const MatFile data_mat(data_path);
  const MatFile labels_mat(gt_path);

  std::string data_key, labels_key;
  if (!options.data_key() || !options.labels_key()) {
    MatMapping merged = data_mat.variables();
    for (const MatVarInfo& v : labels_mat.variables()) {
      auto same = std::find_if(merged.begin(), merged.end(), [&](const MatVarInfo& m) { return m.name == v.name; });
      if (same != merged.end()) *same = v;
      else merged.push_back(v);
    }
    try {
      std::tie(data_key, labels_key) = _find_keys(merged);
    } catch (const ValueError& e) {
      throw ValueError(e.what() + holdings(data_path, data_mat.variables()) + holdings(gt_path, labels_mat.variables()) +
                       "\nThe cube is a 3-D numeric variable (height x width x bands) of the first file, the label "
                       "map a 2-D one of the second.");
    }
  } else {
    data_key = *options.data_key();
    labels_key = *options.labels_key();
  }

  // Detection over both files can take each key from the other file: the files given the wrong way round.
  if (!data_mat.find(data_key) && labels_mat.find(data_key) && !labels_mat.find(labels_key) &&
      data_mat.find(labels_key)) {
    throw KeyError("'" + shown_text(data_key) + "' is not a variable of " + data_path + ": the two files look swapped, " +
                   gt_path + " holds the 3-D '" + shown_text(data_key) + "' and " + data_path + " the 2-D '" +
                   shown_text(labels_key) + "'; the cube's file comes first, the label map's second");
  }
  // The sizes are known from the listing: a label map of another size is refused before the cube is
  // read, after what the listing says of the cube itself.
  data_mat.check_float32(data_key);
  const MatVarInfo* cube_info = data_mat.find(data_key);
  const MatVarInfo* map_info = labels_mat.find(labels_key);
  const std::vector<size_t>& cube_dims = cube_info->dims;
  auto map_size_error = [&](const std::vector<size_t>& map_dims) {
    return ValueError("label map '" + shown_text(labels_key) + "' in " + gt_path + " has shape (" + dims_text(map_dims) +
                      "), but the cube '" + shown_text(data_key) + "' in " + data_path + " has shape (" +
                      dims_text(cube_dims) + "): the label map must be height x width of the cube");
  };
  const std::string cube_where = data_path + ": the cube '" + shown_text(data_key) + "'";
  if (cube_dims.size() != 3) {
    throw ValueError(cube_where + " has " + std::to_string(cube_dims.size()) + " dimensions (" + dims_text(cube_dims) +
                     "); it must have three (height x width x bands)");
  }
  if (cube_dims[0] * cube_dims[1] * cube_dims[2] == 0) {
    throw ValueError(cube_where + " is empty (" + dims_text(cube_dims) + ")");
  }
  const std::vector<size_t> map_dims{cube_dims[0], cube_dims[1]};
  if (map_info && map_info->kind == MatKind::numeric && map_info->note.empty() && map_info->dims != map_dims) {
    throw map_size_error(map_info->dims);
  }
  const auto H = static_cast<int64_t>(cube_dims[0]);
  const auto W = static_cast<int64_t>(cube_dims[1]);
  const auto C = static_cast<int64_t>(cube_dims[2]);

  // The label map is read first: with the classes known, what the scene asks for is checked before
  // the cube, its largest allocation, is read.
  MatArray<int64_t> label_map = labels_mat.read_int64(labels_key);
  // A map of another size would index the cube wrongly or fail far from its cause.
  if (label_map.dims != map_dims) throw map_size_error(label_map.dims);
  const auto largest_at = std::max_element(label_map.values.begin(), label_map.values.end());
  const int64_t largest = *largest_at;
  if (largest > kMaxClassId) {
    const auto at = static_cast<int64_t>(largest_at - label_map.values.begin());
    throw ValueError(gt_path + ": the label map '" + shown_text(labels_key) + "' holds the class id " +
                     std::to_string(largest) + " (at row " + std::to_string(at % H) + ", column " +
                     std::to_string(at / H) + "), above the largest class id taken, " + std::to_string(kMaxClassId));
  }
  num_classes = largest + 1;
  num_bands = C;
  if (options.check_sizes()) {
    options.check_sizes()(SceneSizes{H, W, C, num_classes, value_bytes(cube_info->class_name)});
  }

  // The cube's values, checked, normalised and laid out as the network takes them; an allocation
  // that fails on the way names the cube.
  data = naming_memory("reading the cube '" + shown_text(data_key) + "' of " + data_path, [&] {
    MatArray<float> cube = data_mat.read_float32(data_key);
    // One NaN or infinity turns the whole-cube statistics, and so every scaled value, into NaN.
    const auto bad = std::find_if(cube.values.begin(), cube.values.end(), [](float x) { return !std::isfinite(x); });
    if (bad != cube.values.end()) {
      const auto at = static_cast<int64_t>(bad - cube.values.begin());
      throw ValueError(cube_where + " holds a value that is not a finite number (" + std::to_string(*bad) +
                       " at row " + std::to_string(at % H) + ", column " + std::to_string(at / H % W) + ", band " +
                       std::to_string(at / (H * W)) + "); the cube must hold finite numbers only");
    }
    if (!normalise(cube.values, options.use_fp16())) {
      // The value of largest magnitude (the first of them) stands for the values that overflow.
      const auto top = std::max_element(cube.values.begin(), cube.values.end(),
                                        [](float a, float b) { return std::fabs(a) < std::fabs(b); });
      const auto at = static_cast<int64_t>(top - cube.values.begin());
      throw ValueError(cube_where + " holds values too large to normalise: their " +
                       (options.use_fp16() ? "range overflows" : "mean and standard deviation overflow") +
                       " single precision (band " + std::to_string(at / (H * W)) + " holds " + float_text(*top) +
                       " at row " + std::to_string(at % H) + ", column " + std::to_string(at / H % W) + ")");
    }
    // Column-major H x W x C storage is the row-major layout of C x W x H.
    return at::from_blob(cube.values.data(), {C, W, H}, at::kFloat)
        .permute({0, 2, 1})
        .clone(at::MemoryFormat::Contiguous);
  });
  labels = at::from_blob(label_map.values.data(), {W, H}, at::kLong).t().clone(at::MemoryFormat::Contiguous);

  // Labelled pixels in row-major order, gathered per class id in ascending order. Ids without
  // pixels are left out: their shuffle draws nothing and their blocks are empty.
  std::map<int64_t, std::vector<int64_t>> class_coords;
  for (int64_t r = 0; r < H; ++r) {
    for (int64_t c = 0; c < W; ++c) {
      const int64_t id = label_map.values[static_cast<size_t>(r + H * c)];
      if (id > 0) class_coords[id].insert(class_coords[id].end(), {r, c});
    }
  }

  NpRandom& rng = np_global();
  rng.seed(checked_seed(options.seed()));
  if (num_classes <= 1) {
    throw ValueError(gt_path + ": the label map '" + shown_text(labels_key) + "' has no pixel with a label above 0");
  }
  require_finite(options.train_ratio(), "train_ratio");
  require_finite(options.val_ratio(), "val_ratio");

  std::vector<int64_t> train, val, test;
  for (auto& [id, rows] : class_coords) {
    const auto n = static_cast<int64_t>(rows.size() / 2);
    rng.shuffle_rows(rows.data(), n, 2);
    const auto [train_end, val_end] = cut_points(n, options.train_ratio(), options.val_ratio());
    train.insert(train.end(), rows.begin(), rows.begin() + 2 * train_end);
    val.insert(val.end(), rows.begin() + 2 * train_end, rows.begin() + 2 * val_end);
    test.insert(test.end(), rows.begin() + 2 * val_end, rows.end());
  }
  train_coords = coords_tensor(train);
  val_coords = coords_tensor(val);
  test_coords = coords_tensor(test);

  choose_split(options.split());
}

HyperspectralDataset::HyperspectralDataset(const HyperspectralDataset& scene, const std::string& split)
    : num_bands(scene.num_bands),
      num_classes(scene.num_classes),
      data(scene.data),
      labels(scene.labels),
      train_coords(scene.train_coords),
      val_coords(scene.val_coords),
      test_coords(scene.test_coords) {
  choose_split(split);
}

void HyperspectralDataset::choose_split(const std::string& split) {
  if (split == "train") coords = train_coords;
  else if (split == "val") coords = val_coords;
  else if (split == "test") coords = test_coords;
  else throw ValueError("split must be 'train', 'val', or 'test'. Got: '" + split + "'");

  split_mask = at::zeros_like(labels);
  auto mask = split_mask.accessor<int64_t, 2>();
  auto lab = labels.accessor<int64_t, 2>();
  auto xy = coords.accessor<int64_t, 2>();
  for (int64_t i = 0; i < coords.size(0); ++i) mask[xy[i][0]][xy[i][1]] = lab[xy[i][0]][xy[i][1]];

  std::cout << split << ": " << coords.size(0) << " pixels across " << num_classes - 1 << " classes\n";
}

std::pair<at::Tensor, at::Tensor> HyperspectralDataset::get(size_t /*index*/) { return {data, split_mask}; }

}  // namespace orvane
