// Bad inputs to each command: every case ends with exit 1, a message naming the file or option,
// no C++ backtrace, and the files of an earlier run in the output folder byte for byte as they were.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "datasets/mat_writer.h"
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
    write(file("a_file"), "not a folder");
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
    for (const auto& e : std::filesystem::directory_iterator(file("out"))) {
      files[e.path().filename().string()] = testing::read_text(e.path().string());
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
      // The limit holds for the program alone: its messages reach the capture through a pipe,
      // and the signal a write past the limit raises is ignored, so the write fails as on a full disk.
      const std::string code = file("exit_code");
      const testing::RunResult r = testing::run(
          c.full_disk ? "{ { (trap '' XFSZ; ulimit -f 0; " + program + " 2>&3 >/dev/null); echo $? >" + code +
                            "; } 3>&1 | cat >&2; exit $(cat " + code + "); }"
                      : program);
      EXPECT_EQ(r.exit_code, 1) << command << ", " << c.name << ":\n" << r.out << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << command << ", " << c.name << ":\n" << r.err;
      for (const char* trace : {"terminate called", "what():", "Exception raised from", "frame #"}) {
        EXPECT_EQ((r.out + r.err).find(trace), std::string::npos) << command << ", " << c.name << ":\n" << r.err;
      }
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
        // The text of this message names the variables, not the files.
        {"a 2-D cube", data("flat.mat"), "Could not auto-detect keys.\nAvailable: ['cube', 'labels']"},
        {"a complex cube", data("complex.mat"), file("complex.mat")},
        {"a cube of cells", data("cells.mat"), file("cells.mat")},
        {"labels of another shape", data("scene/scene.mat", "small/scene_gt.mat"), file("small/scene_gt.mat")},
        {"no labelled pixel", data("scene/scene.mat", "unlabelled.mat"), file("unlabelled.mat")},
        {"a NaN in the cube", data("nan.mat"),
         file("nan.mat") + ": the cube 'cube' holds a value that is not a finite number (nan at row 5, column 0, "
                           "band 2)"},
        {"an infinity in the cube", data("inf.mat"), file("inf.mat") + ": the cube 'cube' holds a value that is "
                                                                      "not a finite number (-inf at row 0"},
        {"a scene below 16 x 16", data("small/scene.mat", "small/scene_gt.mat"),
         file("small/scene.mat") + ": the scene of 15 x 40 pixels is too small for the network, which needs at "
                                   "least 16 x 16 pixels"},
    };
    if (training) {
      cases.push_back({"a scene too small to train on", data("narrow/scene.mat", "narrow/scene_gt.mat"),
                       file("narrow/scene.mat") + ": the scene of 24 x 24 pixels is too small to train the network "
                                                  "on, which needs at least 16 x 32 or 32 x 16 pixels"});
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
  for (const char* name : {"none.pt", "cut.pt", "junk.bin", "cut.pkl", "out/ruru_models.pkl"}) {
    cases.push_back({name, data("scene/scene.mat") + " --ssm_load " + file(name), file(name)});
  }
  for (Case& c : cases) c.options += std::string(" ") + kGroveTiny;
  expect_refused("grovecmd", cases);
}

TEST_F(BadInput, Predict) {
  const std::string model = " --model " + file("out/ruru_models.pkl");
  std::vector<Case> cases = scene_cases(false);
  for (Case& c : cases) c.options += model;
  for (const char* name : {"none.pkl", "cut.pkl", "junk.bin", "out/encwarmed.pt", "out/best_model.pth"}) {
    cases.push_back({name, data("scene/scene.mat") + " --model " + file(name), file(name)});
  }
  for (const char* name : {"none.pt", "cut.pt", "junk.bin", "out/ruru_models.pkl"}) {
    cases.push_back({name, data("scene/scene.mat") + model + " --ssm_load " + file(name), file(name)});
  }
  cases.push_back({"class ids beyond the tree", data("scene/scene.mat") + " --model " + file("foreign.pkl"),
                   file("foreign.pkl")});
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

}  // namespace
}  // namespace orvane
