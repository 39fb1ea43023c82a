// Bad inputs to each command: every case ends with exit 1 (2 for an option error), a message naming
// the file or option, no C++ backtrace, and the files of an earlier run in the output folder, and
// the inputs kept in a folder of their own, byte for byte as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "datasets/h5_writer.h"
#include "datasets/mat5_bytes.h"
#include "datasets/mat_writer.h"
#include "orvane/io/archive.h"
#include "orvane/ruru/bundle.h"
#include "test_util.h"

namespace orvane {
namespace {

// The smallest networks and fewest epochs of each training command.
const char* kTrainTiny = "--epochs 1 --num_filters 1 --num_blocks 1 --base_filters 2";
const char* kGroveTiny =
    "--epochs 2 --forests 1 --leaf_forests 1 --val_interval 1 --min_epochs 0 --num_filters 1 --num_blocks 1 "
    "--base_filters 2 --d_model 4 --d_state 2 --ssm_epochs 1";

struct Case {
  const char* name;
  std::string options, says;
  // Every file the program writes is limited to 0 bytes, as on a full disk.
  bool full_disk = false;
  int exit_code = 1;
};

class BadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    for (const char* sub : {"scene", "small", "narrow", "out"}) std::filesystem::create_directories(file(sub));
    testing::make_scene(file("scene"), "--height 32 --width 32 --bands 8 --classes 3");
    testing::make_scene(file("small"), "--height 15 --width 40 --bands 8 --classes 3");
    testing::make_scene(file("narrow"), "--height 24 --width 24 --bands 8 --classes 3");
    // An earlier run of every command in one output folder.
    const std::string scene = data("scene/scene.mat") + " --out-dir " + file("out");
    for (const std::string& command : {"train " + scene + " " + kTrainTiny, "grovecmd " + scene + " " + kGroveTiny,
                                       "predict " + scene + " --model " + file("out/ruru_models.pkl")}) {
      const testing::RunResult r = testing::run_orvane(command, "");
      if (r.exit_code != 0) throw std::runtime_error("the earlier run failed: " + command + "\n" + r.err);
    }
    const size_t n = 32 * 32 * 8;
    std::vector<float> cube(n, 1.0f);
    for (size_t i = 0; i < n; ++i) cube[i] = static_cast<float>(i % 7);
    auto with = [&](size_t at, float value) {
      std::vector<float> v = cube;
      v[at] = value;
      return v;
    };
    testing::MatWriter(file("nan.mat")).numeric<float>("cube", {32, 32, 8}, with(32 * 32 * 2 + 5, NAN));
    testing::MatWriter(file("inf.mat")).numeric<float>("cube", {32, 32, 8}, with(0, -INFINITY));
    testing::MatWriter(file("flat.mat")).numeric<float>("cube", {32, 256}, cube);
    testing::MatWriter(file("complex.mat")).complex_values("cube", {32, 32, 8});
    testing::MatWriter(file("cells.mat")).cell("cube", {32, 32, 8});
    testing::MatWriter(file("unlabelled.mat")).numeric<double>("labels", {32, 32}, std::vector<double>(32 * 32, 0.0));
    const std::string mat = testing::read_text(file("scene/scene.mat"));
    write(file("cut.mat"), mat.substr(0, mat.size() / 2));
    write(file("junk.bin"), std::string(3000, '\x5a'));
    const std::string pkl = testing::read_text(file("out/ruru_models.pkl"));
    write(file("cut.pkl"), pkl.substr(0, pkl.size() / 2));
    const std::string pt = testing::read_text(file("out/encwarmed.pt"));
    write(file("cut.pt"), pt.substr(0, pt.size() - 30));
    // Forests that name a class id the class tree does not hold.
    ModelBundle b = read_bundle(file("out/ruru_models.pkl"));
    for (auto& [id, info] : b.trained_models) {
      for (ForestEntry& f : info.forests) {
        for (auto& lg : f.local_to_global) lg.second += 40;
        for (auto& gl : f.global_to_local) gl.first += 40;
      }
    }
    write_bundle(file("foreign.pkl"), b);
    // Inputs in a folder of their own, some under the names of outputs, and a link to that folder.
    std::filesystem::create_directories(file("own"));
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"scene/scene.mat", "scene.mat"}, {"scene/scene_gt.mat", "scene_gt.mat"},
             {"scene/scene_gt.mat", "training_history.csv"}, {"scene/scene_gt.mat", "test_results.csv"},
             {"out/ruru_models.pkl", "test_results_forest.csv"}, {"out/ruru_models.pkl", "ruru_models.pkl"},
             {"out/encwarmed.pt", "encwarmed.pt"}}) {
      std::filesystem::copy_file(file(from), file("own/" + to));
    }
    // A second name of the label map kept as the history: one file, two names.
    std::filesystem::create_hard_link(file("own/training_history.csv"), file("own/gt_hard_link.mat"));
    std::filesystem::create_directory_symlink(file("own"), file("own_link"));
    write(file("a_file"), "not a folder");
    std::filesystem::create_symlink(file("a_file"), file("link"));
    std::filesystem::create_symlink("nowhere/x", file("dangling"));
    // A history file planted as a link to a file that is not the run's.
    std::filesystem::create_directories(file("planted"));
    std::filesystem::create_symlink(file("a_file"), file("planted/training_history.csv"));
    make_hostile_files();
  }
  // Files that are well formed and hostile in what they ask for, one or two per kind.
  static void make_hostile_files() {
    // An encoder weights file whose directory names one record under two names.
    std::string twice = archive_bytes(param_map_value(load_param_map(file("out/encwarmed.pt"))));
    const size_t first = testing::zip_entry_at(twice, "archive/data/0"), second = testing::zip_entry_at(twice, "archive/data/1");
    twice.replace(second + 16, 12, twice, first + 16, 12);  // checksum and sizes
    twice.replace(second + 42, 4, twice, first + 42, 4);    // where the record lies
    write(file("twice.pt"), twice);
    ModelBundle good = read_bundle(file("out/ruru_models.pkl"));
    auto bundle_with = [&](const std::string& name, const std::function<void(ModelBundle&)>& change, bool archive) {
      ModelBundle b = good;
      change(b);
      archive ? write_archive(file(name), bundle_value(b)) : write_bundle(file(name), b);
    };
    auto forests = [](ModelBundle& b) -> std::vector<ForestEntry>& { return b.trained_models[0].second.forests; };
    // The archive writer keeps a storage shared, as Python's pickle memo does.
    bundle_with("shared.pkl", [&](ModelBundle& b) { forests(b).push_back(forests(b)[0]); }, true);
    bundle_with("misshapen.pkl", [&](ModelBundle& b) {
      ParamMap& state = forests(b)[0].state_dict;
      state[state.keys()[0]] = at::zeros({3});
    }, false);
    bundle_with("untrained.pkl", [](ModelBundle& b) { b.trained_models.clear(); }, false);
    bundle_with("nan.pkl", [&](ModelBundle& b) {
      ParamMap& state = forests(b)[0].state_dict;
      state[state.keys()[0]] = at::full(state[state.keys()[0]].sizes(), NAN);
    }, false);
    bundle_with("router_sizes.pkl", [](ModelBundle& b) { b.d_model = b.trained_models[0].second.d_model = -4; }, false);
    bundle_with("many_classes.pkl", [](ModelBundle& b) { b.tree.classes.push_back(100000); }, false);
    // The largest sizes allowed, whose network holds gigabytes, with the weights of a small one.
    bundle_with("largest_sizes.pkl", [&](ModelBundle& b) {
      ForestEntry& f = forests(b)[0];
      f.num_filters = 64;
      f.num_blocks = 16;
      f.base_filters = 256;
    }, false);
    bundle_with("escape.pkl", [](ModelBundle& b) { b.trained_models.emplace_back("root\x1b[2J", b.trained_models[0].second); },
                false);
    // Label maps whose values lie in other files: a FIFO, and /dev/zero through an external link.
    if (::mkfifo(file("fifo").c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO");
    for (const std::string name : {"gt_fifo.mat", "gt_link.mat"}) {
      testing::MatWriter(file(name), testing::MatVersion::v73).numeric<double>("a", {1, 1}, {1});
    }
    testing::add_h5_variable(file("gt_fifo.mat"), "labels", testing::H5Variable::external_storage, {32, 32}, file("fifo"));
    testing::add_h5_variable(file("gt_link.mat"), "labels", testing::H5Variable::external_link, {}, "/dev/zero");
    // A label map with one pixel of a class id no scene has.
    std::vector<double> labels(32 * 32, 1.0);
    labels[32 * 5 + 3] = 100000;
    testing::MatWriter(file("gt_huge_id.mat")).numeric<double>("labels", {32, 32}, labels);
    // A cube of 4 TB declared in a file of a few KB, and cubes written as h5py writes them.
    testing::MatWriter(file("unbacked.mat"), testing::MatVersion::v73).numeric<double>("a", {1, 1}, {1});
    testing::add_h5_variable(file("unbacked.mat"), "cube", testing::H5Variable::unbacked, {100000, 100000, 100});
    testing::MatWriter(file("h5py.mat"), testing::MatVersion::v73).numeric<double>("a", {1, 1}, {1});
    testing::add_h5_variable(file("h5py.mat"), "cube", testing::H5Variable::padded_class, {32, 32, 8});
    // Thousands of variables, and 50 MB of empty elements in a sparse file.
    {
      testing::MatWriter many(file("many.mat"));
      for (int i = 0; i < 2000; ++i) many.numeric<double>(std::to_string(i).insert(0, 1, 'v'), {1, 1}, {1.0});
    }
    testing::MatWriter(file("empty_elements.mat")).numeric<double>("a", {1, 1}, {1});
    std::filesystem::resize_file(file("empty_elements.mat"), 50 << 20);
    // Values whose mean and deviation overflow single precision.
    std::vector<float> huge(32 * 32 * 8);
    for (size_t i = 0; i < huge.size(); ++i) huge[i] = i % 7 == 6 ? 8e36f : 5e36f;
    testing::MatWriter(file("huge_values.mat")).numeric<float>("cube", {32, 32, 8}, huge);
    // A valid scene of 100,000 bands (deflated zeros), whose networks would hold terabytes.
    testing::MatWriter(file("wide.mat"), testing::MatVersion::v5z)
        .numeric<uint8_t>("cube", {16, 32, 100000}, std::vector<uint8_t>(16 * 32 * 100000));
    std::vector<double> wide_labels(16 * 32);
    for (size_t i = 0; i < wide_labels.size(); ++i) wide_labels[i] = static_cast<double>(i % 3 + 1);
    testing::MatWriter(file("wide_gt.mat")).numeric<double>("labels", {16, 32}, wide_labels);
    // Sparse files of 1 TiB: two whose first bytes refuse them (nothing, and a pickle stream's start
    // before zeros), and a pickle stream whose first bytes end inside a length.
    for (const auto& [name, head] : {std::pair<const char*, std::string>{"huge_zeros.pt", ""},
                                     {"huge.pkl", "\x80\x04\x95"}, {"huge_bytes.pkl", "\x80\x04" "B\xff\xff\xff\x7f"}}) {
      write(file(name), head);
      std::filesystem::resize_file(file(name), uint64_t{1} << 40);
    }
    make_damaged_elements();
  }
  // Version 5 files whose elements are damaged, written by hand: label maps of the scene's size
  // (32 x 32) and cubes.
  static void make_damaged_elements() {
    using namespace testing;
    const Mat5Bytes m;
    std::vector<uint16_t> labels(32 * 32);
    for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<uint16_t>(i % 3 + 1);
    const std::string header = m.matrix_header(mx_uint16, {32, 32}, "gt");
    // Three quarters of the values, behind a tag that gives them all; the next variable follows.
    const std::string short_values = bytes_of(std::vector<uint16_t>(labels.begin(), labels.begin() + 768));
    write(file("gt_short.mat"), m.file({m.matrix(header + m.element(mi_uint16, short_values, 2, 2048)),
                                        m.matrix(m.matrix_header(mx_char, {1, 4}, "note") + m.element(mi_utf8, "next"))}));
    write(file("gt_text.mat"), m.file({m.matrix(header + m.element(mi_utf8, std::string(2048, '1')))}));
    std::string corrupt = m.numeric<uint16_t>(mx_uint16, {32, 32}, "gt", mi_uint16, labels, true);
    corrupt.back() ^= 0x55;  // the stream's checksum
    write(file("gt_corrupt.mat"), m.file({corrupt}));
    // The first 4 bytes of a deflated stream, short of the variable's tag.
    write(file("gt_cut_tag.mat"), m.file({m.u32(mi_compressed) + m.u32(4) + corrupt.substr(8, 4)}));
    write(file("gt_range.mat"), m.file({m.numeric<int16_t>(mx_uint8, {32, 32}, "gt", mi_int16, std::vector<int16_t>(1024, 300))}));
    // A label map the run must not take, then an element that is no variable, then the label map.
    write(file("gt_mid.mat"), m.file({m.numeric<uint16_t>(mx_uint16, {32, 32}, "old", mi_uint16, std::vector<uint16_t>(1024, 1)),
                                      m.element(99, std::string(16, 'x')),
                                      m.numeric<uint16_t>(mx_uint16, {32, 32}, "labels", mi_uint16, labels)}));
    // A label file of an object alone: a string array, and the subsystem data MATLAB writes after it.
    write(file("gt_objects.mat"), m.file({m.string_array("names")}, m.subsystem()));
    write(file("gt_utf8_name.mat"), m.file({m.matrix(m.matrix_header(mx_uint16, {32, 32}, "gt\xc3\xa9", 0, mi_int32, mi_utf8) +
                                                     m.element(mi_uint16, bytes_of(labels), 2))}));
    write(file("million_dims.mat"), m.file({m.wide(1000000, "wide")}));
    write(file("too_many_dims.mat"), m.file({m.wide((size_t{1} << 24) + 1, "junk")}));
    testing::MatWriter(file("singl.mat"), testing::MatVersion::v73).numeric<double>("a", {1, 1}, {1});
    testing::add_h5_variable(file("singl.mat"), "cube", testing::H5Variable::unknown_class, {32, 32, 8});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }
  static std::string data(const std::string& cube, const std::string& gt = "scene/scene_gt.mat") {
    return "--data " + file(cube) + " --gt " + file(gt);
  }
  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> files;
    for (const char* folder : {"out", "own"}) {
      for (const auto& e : std::filesystem::directory_iterator(file(folder))) {
        files[folder + ("/" + e.path().filename().string())] = testing::read_text(e.path().string());
      }
    }
    return files;
  }
  // Runs each case against the earlier run's output folder (unless it names its own).
  static void expect_refused(const std::string& command, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const auto before = snapshot();
      const std::string out = c.options.find("--out-dir") == std::string::npos ? " --out-dir " + file("out") : "";
      const std::string program =
          "OMP_NUM_THREADS=1 " + std::string(ORVANE_BIN) + " " + command + " " + c.options + out;
      // The limit holds for the program alone: its messages reach the capture through a pipe. A
      // write past the limit fails as on a full disk, and the program reports it (no SIGXFSZ end).
      const std::string code = file("exit_code");
      const testing::RunResult r = testing::run(
          c.full_disk ? "{ { (ulimit -f 0; " + program + " 2>&3 >/dev/null); echo $? >" + code +
                            "; } 3>&1 | cat >&2; exit $(cat " + code + "); }"
                      : program);
      EXPECT_EQ(r.exit_code, c.exit_code) << command << ", " << c.name << ":\n" << r.out << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << command << ", " << c.name << ":\n" << r.err;
      if (c.full_disk) {
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << command << ":\n" << r.err;
      }
      for (const char* trace : {"terminate called", "what():", "Exception raised from", "frame #"}) {
        EXPECT_EQ((r.out + r.err).find(trace), std::string::npos) << command << ", " << c.name << ":\n" << r.err;
      }
      // No message replays a control character of a file.
      EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << command << ", " << c.name << ":\n" << r.err;
      const auto after = snapshot();
      for (const auto& [name, bytes] : before) {
        EXPECT_TRUE(after.count(name) && after.at(name) == bytes) << command << ", " << c.name << ": " << name;
      }
      EXPECT_EQ(after.size(), before.size()) << command << ", " << c.name;
    }
  }
  // The cases every command shares: the scene files.
  static std::vector<Case> scene_cases(bool training) {
    std::vector<Case> cases = {
        {"no data file", data("none.mat"), file("none.mat")},
        {"no label file", data("scene/scene.mat", "none_gt.mat"), file("none_gt.mat")},
        {"a truncated MAT-file", data("cut.mat"), file("cut.mat")},
        {"no MAT-file at all", data("junk.bin"), file("junk.bin")},
        // The text of this message names the variables; the lines after it say which file holds what.
        {"a 2-D cube", data("flat.mat"),
         "Could not auto-detect keys.\nAvailable: ['cube', 'labels']\nPass manually: HyperspectralDataset(..., "
         "data_key='...', labels_key='...')\n" + file("flat.mat") + " holds 'cube' (2-D single, 32 x 256)\n" +
             file("scene/scene_gt.mat") + " holds 'labels' ("},
        {"a complex cube", data("complex.mat"), file("complex.mat")},
        {"a cube of cells", data("cells.mat"), file("cells.mat")},
        {"labels of another shape", data("scene/scene.mat", "small/scene_gt.mat"), file("small/scene_gt.mat")},
        {"no labelled pixel", data("scene/scene.mat", "unlabelled.mat"), file("unlabelled.mat")},
        {"a NaN in the cube", data("nan.mat"),
         file("nan.mat") + ": the cube 'cube' holds a value that is not a finite number (nan at row 5, column 0, "
                           "band 2)"},
        {"an infinity in the cube", data("inf.mat"), file("inf.mat") + ": the cube 'cube' holds a value that is "
                                                                      "not a finite number (-inf at row 0"},
        {"the two files swapped", data("scene/scene_gt.mat", "scene/scene.mat"),
         "is not a variable of " + file("scene/scene_gt.mat") + ": the two files look swapped"},
        {"a FIFO for the cube", data("fifo"), file("fifo") + ": is a FIFO (named pipe), not a regular file"},
        {"label values kept in a FIFO", data("scene/scene.mat", "gt_fifo.mat"),
         file("gt_fifo.mat") + ": variable 'labels' keeps its values in another file ('" + file("fifo") +
             "'): a MAT-file is read from its own bytes only"},
        {"labels linked to another file", data("scene/scene.mat", "gt_link.mat"),
         file("gt_link.mat") + ": variable 'labels' is a link to the object '/data' of another file ('/dev/zero')"},
        {"a class id of 100000", data("scene/scene.mat", "gt_huge_id.mat"),
         file("gt_huge_id.mat") + ": the label map 'labels' holds the class id 100000 (at row 3, column 5), above the "
                                  "largest class id taken, 1000"},
        {"a cube of 4 TB in a few KB", data("unbacked.mat"),
         file("unbacked.mat") + ": variable 'cube' declares 100000 x 100000 x 100 values, 4000.0 GB as "
                                "single-precision numbers, more than this machine's memory"},
        {"2000 variables", data("many.mat"), file("many.mat") + ": holds more than 1000 variables"},
        {"50 MB of empty elements", data("empty_elements.mat"), file("empty_elements.mat") + ": holds more than 1000 variables"},
        // Damaged version 5 elements are errors, never data.
        {"a data element shorter than its sizes", data("scene/scene.mat", "gt_short.mat"),
         file("gt_short.mat") + ": variable 'gt' is damaged: its data element holds 1,536 bytes; 32 x 32 values stored as "
                                "uint16 need 2,048"},
        {"values stored as text", data("scene/scene.mat", "gt_text.mat"),
         file("gt_text.mat") + ": variable 'gt' is damaged: its values are stored as UTF-8 text (type 16), not as numbers"},
        {"a corrupt deflated stream", data("scene/scene.mat", "gt_corrupt.mat"),
         file("gt_corrupt.mat") + ": variable 'gt' is damaged: its deflated stream is corrupt (incorrect data check)"},
        {"a deflated element cut inside its tag", data("scene/scene.mat", "gt_cut_tag.mat"),
         file("gt_cut_tag.mat") + ": damaged MAT-file at byte 128 (its deflated stream is cut short)"},
        {"a stored value its class cannot hold", data("scene/scene.mat", "gt_range.mat"),
         file("gt_range.mat") + ": variable 'gt' is damaged: it holds the stored value 300, which its class cannot hold"},
        {"a damaged element before the label map", data("scene/scene.mat", "gt_mid.mat"),
         file("gt_mid.mat") + ": damaged MAT-file at byte 2,232 (an element of type 99, where a variable belongs)"},
        {"a label file of an object alone", data("scene/scene.mat", "gt_objects.mat"),
         file("gt_objects.mat") + " holds 'names' (an opaque value, which counts as no array), '__function_workspace__' "
                                  "(2-D uint8, 1 x 32)\n"},
        {"a name of UTF-8 text beyond ASCII", data("scene/scene.mat", "gt_utf8_name.mat"),
         file("gt_utf8_name.mat") + ": damaged MAT-file at byte 128 (its name is damaged: it is stored as UTF-8 text "
                                    "holding the byte 0xc3, and a variable's name is ASCII)"},
        {"a variable of a million dimensions", data("million_dims.mat"),
         file("million_dims.mat") + " holds 'wide' (1000000-D double, 1 x 1 x 1 x 1 x ... x 1 (1,000,000 dimensions))\n"},
        {"a variable of more dimensions than are listed", data("too_many_dims.mat"),
         file("too_many_dims.mat") + " holds 'junk' (an opaque value, which counts as no array; it declares 16,777,217 "
                                     "dimensions, more than are left of the 16,777,216 a file's listing holds)\n"},
        {"a MATLAB_class naming no class", data("singl.mat"),
         file("singl.mat") + ": variable 'cube' has the MATLAB_class 'singl', which names no class, where MATLAB writes"},
        {"a cube written by h5py", data("h5py.mat"),
         file("h5py.mat") + ": variable 'cube' has a MATLAB_class attribute padded with NUL bytes, where MATLAB writes"},
        {"values too large to normalise", data("huge_values.mat"),
         file("huge_values.mat") + ": the cube 'cube' holds values too large to normalise: their mean and standard "
                                   "deviation overflow single precision (band 0 holds 8e+36 at row 6, column 0)"},
        {"a scene below 16 x 16", data("small/scene.mat", "small/scene_gt.mat"),
         file("small/scene.mat") + ": the scene of 15 x 40 pixels is too small for the network, which needs at "
                                   "least 16 x 16 pixels"},
    };
    if (training) {
      cases.push_back({"a scene too small to train on", data("narrow/scene.mat", "narrow/scene_gt.mat"),
                       file("narrow/scene.mat") + ": the scene of 24 x 24 pixels is too small to train the network "
                                                  "on, which needs at least 16 x 32 or 32 x 16 pixels"});
      cases.push_back({"a scene whose networks need more than the machine has", data("wide.mat", "wide_gt.mat"),
                       file("wide.mat") + ": training the "});
    }
    return cases;
  }
  static inline testing::TempDir* dir_ = nullptr;
};

TEST_F(BadInput, Train) {
  std::vector<Case> cases = scene_cases(true);
  for (Case& c : cases) c.options += std::string(" ") + kTrainTiny;
  expect_refused("train", cases);
}

TEST_F(BadInput, Grovecmd) {
  std::vector<Case> cases = scene_cases(true);
  // The bundle as the encoder weights: a copy, as the run's own bundle would be written over it.
  for (const char* name : {"none.pt", "cut.pt", "junk.bin", "cut.pkl", "own/ruru_models.pkl", "fifo", "twice.pt"}) {
    cases.push_back({name, data("scene/scene.mat") + " --ssm_load " + file(name), file(name)});
  }
  cases.push_back({"a sparse terabyte refused by its first bytes",
                   data("scene/scene.mat") + " --ssm_load " + file("huge_zeros.pt"),
                   "cannot read '" + file("huge_zeros.pt") + "': neither a tensor archive nor a pickle stream"});
  for (Case& c : cases) c.options += std::string(" ") + kGroveTiny;
  expect_refused("grovecmd", cases);
}

TEST_F(BadInput, Predict) {
  const std::string model = " --model " + file("out/ruru_models.pkl");
  std::vector<Case> cases = scene_cases(false);
  for (Case& c : cases) c.options += model;
  for (const char* name : {"none.pkl", "cut.pkl", "junk.bin", "out/best_model.pth"}) {
    cases.push_back({name, data("scene/scene.mat") + " --model " + file(name), file(name)});
  }
  for (const char* name : {"none.pt", "cut.pt", "junk.bin", "out/ruru_models.pkl"}) {
    cases.push_back({name, data("scene/scene.mat") + model + " --ssm_load " + file(name), file(name)});
  }
  cases.push_back({"class ids beyond the tree", data("scene/scene.mat") + " --model " + file("foreign.pkl"),
                   file("foreign.pkl")});
  const std::string scene = data("scene/scene.mat");
  auto bundle = [&](const char* name, const std::string& says) {
    return Case{name, scene + " --model " + file(name), "cannot use the model bundle '" + file(name) + "': " + says};
  };
  const std::vector<Case> hostile = {
      {"the encoder weights as the bundle", scene + " --model " + file("out/encwarmed.pt"),
       file("out/encwarmed.pt") + "': this file is an encoder weights file"},
      {"one record under two names", scene + model + " --ssm_load " + file("twice.pt"),
       "cannot read '" + file("twice.pt") +
           "': damaged archive: records 'archive/data/0' and 'archive/data/1' are one record under two names"},
      {"a forest listed twice", scene + " --model " + file("shared.pkl"),
       "cannot read '" + file("shared.pkl") + "': trained_models['root']['forests'][1]['state_dict']['"},
      bundle("misshapen.pkl", "trained_models['root']['forests'][0]['state_dict']: the parameters do not fit the "
                              "HyperspectralNet of the entry's sizes; size mismatch for \""),
      bundle("untrained.pkl", "trained_models: the map is empty"),
      bundle("nan.pkl", "trained_models['root']['forests'][0]['state_dict']['spectral_3d.stack.0.block.0.weight']: holds "
                        "a value that is not a finite number, which no HyperspectralNet of the entry's sizes"),
      {"routers of a negative width, forest mode", scene + " --routing forest --model " + file("router_sizes.pkl"),
       "cannot use the model bundle '" + file("router_sizes.pkl") + "': trained_models['root']['d_model']: -4 lies "
       "outside 1 .. 1024"},
      bundle("many_classes.pkl", "root: class id 100000 is above the largest class id taken, 1000"),
      bundle("largest_sizes.pkl", "trained_models['root']['forests'][0]['state_dict']: the parameters do not fit the "
                                  "HyperspectralNet of the entry's sizes; missing key(s)"),
      {"a sparse terabyte as the bundle", scene + " --model " + file("huge_bytes.pkl"),
       "cannot read '" + file("huge_bytes.pkl") + "': the file holds 1099.5 GB, more than this machine's memory"},
      {"a sparse terabyte refused by the opcodes of its first bytes", scene + " --model " + file("huge.pkl"),
       "cannot read '" + file("huge.pkl") + "': refused opcode 0x00 at byte 11 of the pickle stream"},
      bundle("escape.pkl", "trained_models: 'root\\x1b[2J' is no node id"),
      {"a FIFO as the bundle", scene + " --model " + file("fifo"),
       "cannot open '" + file("fifo") + "': it is a FIFO (named pipe), not a regular file"},
      {"a device as the bundle", scene + " --model /dev/zero",
       "cannot open '/dev/zero': it is a character device, not a regular file"},
      {"a FIFO as the encoder weights", scene + model + " --ssm_load " + file("fifo"),
       "cannot open '" + file("fifo") + "': it is a FIFO (named pipe), not a regular file"},
  };
  cases.insert(cases.end(), hostile.begin(), hostile.end());
  expect_refused("predict", cases);
}

// A folder that cannot be made (a path under a regular file), and a full disk: the file-size limit
// makes every write past it fail as a full disk does (the signal it would raise is ignored).
TEST_F(BadInput, OutputFolderUnwritableOrFull) {
  const std::string under_file = " --out-dir " + file("a_file/out");
  const std::string scene = data("scene/scene.mat");
  expect_refused("train", {{"out-dir under a file", scene + under_file + " " + kTrainTiny, file("a_file/out")},
                           {"a full disk", scene + " " + kTrainTiny, file("out/"), true}});
  expect_refused("grovecmd", {{"out-dir under a file", scene + under_file + " " + kGroveTiny, file("a_file/out")},
                              {"a full disk", scene + " " + kGroveTiny, file("out/"), true}});
  const std::string model = " --model " + file("out/ruru_models.pkl");
  expect_refused("predict", {{"out-dir under a file", scene + model + under_file, file("a_file/out")},
                             {"a full disk", scene + model, file("out/"), true}});
}

// Outputs are checked before the scene is read: what cannot be written, or would replace what is
// not a regular file, or would be written twice, ends the run at once and changes nothing.
TEST_F(BadInput, OutputsRefusedBeforeTheWork) {
  const std::string scene = data("scene/scene.mat");
  const std::string not_regular = "; only a regular file is replaced or appended to";
  std::vector<Case> train = {
      {"--log a FIFO", scene + " --log " + file("fifo"), file("fifo") + "' (--log): it is a FIFO (named pipe)" + not_regular},
      {"--save a link", scene + " --save " + file("link"), file("link") + "' (--save): it is a symbolic link"},
      {"--save a folder", scene + " --save " + file("scene"), file("scene") + "' (--save): it is a folder"},
      {"--save and --log one file", scene + " --save x.csv --log x.csv",
       file("out/x.csv") + "': --save and --log name the same file"},
      {"an empty --out-dir", scene + " --out-dir ''", "cannot create the output directory '': the path is empty"},
  };
  // A device node (where the machine lets us make one): never replaced.
  if (::mknod(file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    train.push_back({"--log a device", scene + " --log " + file("null"), file("null") + "' (--log): it is a character device"});
  }
  // Through a link to nothing no folder can be made. A scene that cannot be read shows the refusal
  // comes before it.
  const std::string unread = data("none.mat");
  const std::string dangling = "cannot create the folder '" + file("dangling") + "': '" + file("dangling") +
                               "' is a symbolic link to 'nowhere/x', which does not exist";
  train.push_back({"a dangling --out-dir", unread + " --out-dir " + file("dangling"), dangling});
  train.push_back({"--save below a dangling link", unread + " --save " + file("dangling/weights/best.pth"),
                   "cannot create the folder '" + file("dangling/weights") + "': '" + file("dangling") +
                       "' is a symbolic link to 'nowhere/x', which does not exist"});
  for (Case& c : train) c.options += std::string(" ") + kTrainTiny;
  expect_refused("train", train);
  std::vector<Case> grove = {
      {"--save the test results", scene + " --save test_results.csv",
       file("out/test_results.csv") + "': --save and the test results name the same file"},
      {"--ssm_save the bundle", scene + " --ssm_save ruru_models.pkl",
       file("out/ruru_models.pkl") + "': --save and --ssm_save name the same file"},
      {"a history planted as a link", scene + " --out-dir " + file("planted"),
       file("planted/training_history.csv") + "' (the training history): it is a symbolic link"},
      {"a dangling --out-dir", unread + " --out-dir " + file("dangling"), dangling},
  };
  for (Case& c : grove) c.options += std::string(" ") + kGroveTiny;
  expect_refused("grovecmd", grove);
  // A folder no file can be made in: as root every permission passes, but sysfs takes no new file.
  testing::TempDir ro;
  std::string read_only = ro.file("ro");
  if (::geteuid() == 0) {
    read_only = "/sys/orvane-out";
  } else {
    std::filesystem::create_directories(read_only);
    ::chmod(read_only.c_str(), 0555);
  }
  const std::string model = " --model " + file("out/ruru_models.pkl");
  expect_refused("predict", {{"an empty --out-dir", scene + model + " --out-dir ''", "the path is empty"},
                             {"a read-only --out-dir", scene + model + " --out-dir " + read_only + "/run",
                              "cannot write in the folder"},
                             {"a dangling --out-dir", unread + model + " --out-dir " + file("dangling"), dangling}});
  EXPECT_EQ(testing::read_text(file("a_file")), "not a folder");
  EXPECT_FALSE(testing::exists(file("nowhere")));
}

// An output that is one of the run's inputs, under any name, is an option error before any work:
// replaced or appended to, the input would be lost.
TEST_F(BadInput, OutputsThatAreInputs) {
  const std::string own = data("own/scene.mat", "own/scene_gt.mat");
  auto over = [](const std::string& output, const std::string& what, const std::string& input,
                 const std::string& input_path) {
    return ": error: cannot write '" + output + "' (" + what + "): it is the " + input + " file '" + input_path +
           "', and a run never writes over its own inputs";
  };
  auto option_errors = [](std::vector<Case> cases, const char* tiny) {
    for (Case& c : cases) {
      c.options += std::string(" ") + tiny;
      c.exit_code = 2;
    }
    return cases;
  };
  expect_refused(
      "train",
      option_errors(
          {{"--save the cube", own + " --save " + file("own/scene.mat"),
            over(file("own/scene.mat"), "--save", "--data", file("own/scene.mat"))},
           {"--log the label map, spelled otherwise", own + " --log ../own/./scene_gt.mat",
            over(file("out/../own/./scene_gt.mat"), "--log", "--gt", file("own/scene_gt.mat"))},
           {"the test results over a label map of that name",
            data("own/scene.mat", "own/test_results.csv") + " --out-dir " + file("own"),
            over(file("own/test_results.csv"), "the test results", "--gt", file("own/test_results.csv"))}},
          kTrainTiny));
  expect_refused(
      "grovecmd",
      option_errors(
          {{"--ssm_save the cube", own + " --ssm_save " + file("own/scene.mat"),
            over(file("own/scene.mat"), "--ssm_save", "--data", file("own/scene.mat"))},
           {"--save the encoder weights loaded", own + " --ssm_load " + file("own/encwarmed.pt") + " --save " +
                                                     file("own/encwarmed.pt"),
            over(file("own/encwarmed.pt"), "--save", "--ssm_load", file("own/encwarmed.pt"))},
           {"the history appended to a label map of that name",
            data("own/scene.mat", "own/training_history.csv") + " --out-dir " + file("own"),
            over(file("own/training_history.csv"), "the training history", "--gt", file("own/training_history.csv"))},
           {"the history appended to another name of the label map",
            data("own/scene.mat", "own/gt_hard_link.mat") + " --out-dir " + file("own"),
            over(file("own/training_history.csv"), "the training history", "--gt", file("own/gt_hard_link.mat"))},
           {"--save the label map through a linked --out-dir", own + " --save scene_gt.mat --out-dir " + file("own_link"),
            over(file("own_link/scene_gt.mat"), "--save", "--gt", file("own/scene_gt.mat"))}},
          kGroveTiny));
  expect_refused("predict", {{"the results over the bundle",
                              data("scene/scene.mat") + " --model " + file("own/test_results_forest.csv") +
                                  " --routing forest --out-dir " + file("own"),
                              over(file("own/test_results_forest.csv"), "the forest results", "--model",
                                   file("own/test_results_forest.csv")),
                              false, 2}});
}

// Option values the later steps cannot run with are option errors: usage and exit 2.
TEST_F(BadInput, OptionsRefusedAtParseTime) {
  const std::string scene = data("scene/scene.mat");
  std::vector<Case> train = {
      {"--base_filters 0", "--base_filters 0", "--base_filters: Value 0 lies outside 1 .. 256"},
      {"--base_filters +0", "--base_filters +0", "--base_filters: Value 0 lies outside 1 .. 256"},
      {"--num_blocks 17", "--num_blocks 17", "Value 17 lies outside 1 .. 16"},
      {"--num_filters 65", "--num_filters 65", "Value 65 lies outside 1 .. 64"},
      {"--lr inf", "--lr inf", "--lr: Value inf is not a finite number above 0"},
      {"--lr nan", "--lr nan", "Value nan is not a finite number above 0"},
      {"--lr 0", "--lr 0", "Value 0 is not a finite number above 0"},
      {"--epochs -1", "--epochs -1", "--epochs: Value -1 is below 0"},
      {"--epochs too large", "--epochs 99999999999999999999", "Value 99999999999999999999 does not fit"},
      {"--train_ratio -0.1", "--train_ratio -0.1", "Value -0.1 is not a ratio between 0 and 1"},
      {"--val_ratio 1.5", "--val_ratio 1.5", "Value 1.5 is not a ratio"},
      {"unexpected arguments in order", "-- b a c", "The following arguments were not expected: -- b a c"},
  };
  auto option_errors = [&](std::vector<Case>& cases) {
    for (Case& c : cases) {
      c.options = scene + " " + c.options;
      c.exit_code = 2;
    }
  };
  option_errors(train);
  train.push_back({"no --data, no --gt", "--epochs 1", "--data and --gt are required", false, 2});
  expect_refused("train", train);
  std::vector<Case> grove = {
      {"--num_blocks 17", "--num_blocks 17", "Value 17 lies outside 1 .. 16"},
      {"--d_state 257", "--d_state 257", "Value 257 lies outside 1 .. 256"},
      {"--d_model 2048", "--d_model 2048", "Value 2048 lies outside 1 .. 1024"},
      {"--d_model 0", "--d_model 0", "Value 0 lies outside 1 .. 1024"},
      {"--ssm_lr -1", "--ssm_lr -1", "Value -1 is not a finite number above 0"},
      {"--ssm_epochs -2", "--ssm_epochs -2", "Value -2 is below 0"},
      {"--forests +0", "--forests +0", "--forests: Value 0 is below 1"},
      {"--depth unknown", "--depth deep", "--depth: Unknown tree depth 'deep': use auto, full or a whole number"},
      {"--depth negative", "--depth -2", "Unknown tree depth '-2'"},
  };
  option_errors(grove);
  expect_refused("grovecmd", grove);
  expect_refused("predict", {{"no option at all", "", "--data, --gt and --model are required", false, 2},
                             {"--seed too large", scene + " --model m.pkl --seed 9223372036854775808",
                              "does not fit a 64-bit integer", false, 2}});
}

// A run holds the folder of every file it writes: a second run writing into one is refused at once,
// whether it is its output folder or the folder of a file named there from another --out-dir.
TEST_F(BadInput, OutputFolderHeldByAnotherRun) {
  const int held = ::open(file("out").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const std::string says = "the output folder '" + file("out") + "' is in use";
  const std::string scene = data("scene/scene.mat");
  const std::string elsewhere = " --out-dir " + file("elsewhere");
  auto in_held = [&](const std::string& what, const std::string& name) {
    return "the folder '" + file("out") + "' of " + what + " '" + file("out/" + name) + "' is in use";
  };
  expect_refused("train", {{"held", scene + " " + kTrainTiny, says},
                           {"--log in a held folder", scene + elsewhere + " --log " + file("out/training_log.csv") + " " +
                                                          kTrainTiny,
                            in_held("--log", "training_log.csv")}});
  expect_refused("grovecmd", {{"held", scene + " " + kGroveTiny, says},
                              {"--ssm_save in a held folder",
                               scene + elsewhere + " --ssm_save " + file("out/encwarmed.pt") + " " + kGroveTiny,
                               in_held("--ssm_save", "encwarmed.pt")}});
  expect_refused("predict", {{"held", scene + " --model " + file("out/ruru_models.pkl"), says}});
  ::close(held);
  EXPECT_FALSE(testing::exists(file("elsewhere")));
}

// A run that fails before its results removes the output folders it made, and keeps what was there.
TEST_F(BadInput, RefusedRunLeavesNoFolder) {
  const std::string scene = data("scene/scene.mat", "small/scene_gt.mat") + " --out-dir " + file("made/run");
  const std::string says = file("small/scene_gt.mat");
  expect_refused("train", {{"labels of another shape", scene + " --save weights/best.pth " + kTrainTiny, says}});
  expect_refused("grovecmd", {{"labels of another shape", scene + " " + kGroveTiny, says}});
  expect_refused("predict", {{"labels of another shape", scene + " --model " + file("out/ruru_models.pkl"), says}});
  EXPECT_FALSE(testing::exists(file("made")));
}

// Runs that leave nothing to score go on, and say so.
TEST_F(BadInput, RunsThatCannotScoreWarn) {
  // The scene's labels with a class the bundle never learned.
  std::vector<double> labels(32 * 32);
  for (size_t i = 0; i < labels.size(); ++i) labels[i] = i % 50 == 0 ? 9.0 : static_cast<double>(i % 3 + 1);
  testing::MatWriter(file("extra_gt.mat")).numeric<double>("labels", {32, 32}, labels);
  struct Warned {
    std::string command, says;
  };
  const std::string into = " --out-dir " + file("warned");
  for (const Warned& w : {Warned{"train " + data("scene/scene.mat") + " --train_ratio 0.9 --val_ratio 0.3 " +
                                     kTrainTiny,
                                 "The test split holds no labelled pixel: every test score will be 0"},
                          Warned{"predict " + data("scene/scene.mat", "extra_gt.mat") + " --routing forest --model " +
                                     file("out/ruru_models.pkl"),
                                 "WARNING: the scene has labelled pixels of class 9, which the bundle never learned"}}) {
    const testing::RunResult r = testing::run_orvane(w.command + into, "");
    EXPECT_EQ(r.exit_code, 0) << w.command << "\n" << r.err;
    EXPECT_NE(r.out.find(w.says), std::string::npos) << w.command << "\n" << r.out;
  }
}

}  // namespace
}  // namespace orvane
