// Whole runs of `orvane train` on a tiny synthetic scene, against reference files recorded with a
// PyTorch rendering of the same command (tests/fixtures/gen/flat_train_golden.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace orvane {
namespace {

// The scene of the reference files: 32 x 32 pixels, 8 bands, 3 classes (labels 0..3).
class TrainRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene_ = new testing::TempDir();
    testing::make_scene(scene_->path(), "--height 32 --width 32 --bands 8 --classes 3");
  }
  static void TearDownTestSuite() {
    delete scene_;
    scene_ = nullptr;
  }
  static std::string files() {
    return "--data " + scene_->file("scene.mat") + " --gt " + scene_->file("scene_gt.mat");
  }
  static testing::RunResult train(const std::string& options) {
    return testing::run_orvane("train", files() + " " + options);
  }
  static inline testing::TempDir* scene_ = nullptr;
};

const char* kTiny = "--num_filters 2 --num_blocks 2 --base_filters 4";

// The cells of a CSV file written by the command (no quoted cells), row by row.
std::vector<std::vector<std::string>> read_cells(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(testing::read_text(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// Trained losses follow the summation order of the library's kernels, which differs between
// processors and thread counts. At the reference settings (learning rate 1e-4) the loss columns
// were measured to spread by at most 1.8e-4 across 1, 2, 4 and 8 threads and two kernel sets, so
// they agree to 5e-4 as printed (at 1e-2 training is chaotic: losses spread by 1e-2 and predictions
// change within 20 epochs). The predictions keep margins of at least 0.23 between the two largest
// class scores there, so every score, epoch and header cell is compared exactly.
constexpr double kLossTolerance = 5e-4;

void expect_same_cells(const std::string& got_path, const std::string& want_path) {
  const auto got = read_cells(got_path), want = read_cells(want_path);
  ASSERT_EQ(got.size(), want.size()) << testing::read_text(got_path);
  for (size_t r = 0; r < want.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size()) << "row " << r;
    for (size_t c = 0; c < want[r].size(); ++c) {
      const std::string& column = want[0][c];
      if (r > 0 && column.ends_with("_loss")) {
        EXPECT_NEAR(std::stod(got[r][c]), std::stod(want[r][c]), kLossTolerance) << column << " row " << r;
      } else {
        EXPECT_EQ(got[r][c], want[r][c]) << column << " row " << r;
      }
    }
  }
}

TEST_F(TrainRun, LogAndResultFilesMatchTheReference) {
  struct Case {
    const char* name;
    std::string options;
    const char* loss_line;
    const char* best_epoch;
  };
  // An untrained network (no epoch) scores the same on every machine: byte for byte.
  const std::vector<Case> cases = {
      // The learning rate halves after epochs 17 and 28; the weights of epoch 30 score best.
      {"seed11", "--epochs 30 --seed 11", "Loss: ce\n\n", "30"},
      {"epochs5", "--epochs 5", "Loss: ce\n\n", "0"},
      {"epochs0", "--epochs 0", "Loss: ce\n\n", "0"},
      {"focal_seed11", "--epochs 20 --loss focal --focal_gamma 0.5 --seed 11", "Loss: focal | gamma=0.5\n\n", "10"},
      // Without a GPU mixed precision is off, but the scene is scaled min-max.
      {"fp16", "--epochs 12 --fp16", "Loss: ce\n\n", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir out;
    auto r = train(std::string(kTiny) + " " + c.options + " --out-dir " + out.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string ref = testing::fixture(std::string("flat_train/") + c.name + "/");
    for (const char* f : {"training_log.csv", "test_results.csv"}) {
      if (c.options == "--epochs 0") {
        EXPECT_EQ(testing::read_text(out.file(f)), testing::read_text(ref + f)) << f;
      } else {
        expect_same_cells(out.file(f), ref + f);
      }
    }
    EXPECT_TRUE(testing::exists(out.file("best_model.pth")));
    // Without a GPU the two parts of mixed precision say that they are off, as the program's own lines.
    EXPECT_EQ(r.err, c.options.find("--fp16") == std::string::npos
                         ? ""
                         : "WARNING: torch.cuda.amp.GradScaler is enabled, but CUDA is not available.  Disabling.\n"
                           "WARNING: User provided device_type of 'cuda', but CUDA is not available. Disabling\n");

    const std::string start = std::string("train: 129 pixels across 3 classes\n"
                                          "val: 64 pixels across 3 classes\n"
                                          "test: 452 pixels across 3 classes\n"
                                          "Training on cpu | ") +
                              (c.options.find("--fp16") != std::string::npos ? "fp16 (mixed precision)"
                                                                              : "fp32 (full precision)") +
                              "\nBands: 8 | Classes: 4 | Parameters: 123,383\n" + c.loss_line;
    EXPECT_EQ(r.out.substr(0, start.size()), start);
    EXPECT_NE(r.out.find(std::string("  \x1b[1mBest epoch:\x1b[0m ") + c.best_epoch +
                         "  |  Logs: training_log.csv  |  Test results: test_results.csv\n"),
              std::string::npos)
        << r.out;
  }
}

// The loss line names the gamma only for the focal loss, in Python's shortest float form.
TEST_F(TrainRun, LossLineShowsGammaOnlyForFocal) {
  struct Case {
    const char* options;
    const char* line;
  };
  for (const Case& c : {Case{"--loss focal", "\nLoss: focal | gamma=2.0\n\n"},
                        Case{"--loss focal --focal_gamma 3", "\nLoss: focal | gamma=3.0\n\n"},
                        Case{"--loss squared_ce --focal_gamma 5", "\nLoss: squared_ce\n\n"},
                        Case{"--loss dice", "\nLoss: dice\n\n"}}) {
    testing::TempDir out;
    auto r = train(std::string(kTiny) + " --epochs 0 --out-dir " + out.path() + " " + c.options);
    EXPECT_EQ(r.exit_code, 0) << c.options << ": " << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.options << ": " << r.out.substr(0, 300);
  }
}

// The default network (several million parameters) and file names given as absolute paths: the
// log and the weights go where they say, the result file to the output directory, and a weights
// file left by an earlier run is replaced, never read.
TEST_F(TrainRun, AbsolutePathsAndDefaultNetwork) {
  testing::TempDir tmp;
  const std::string elsewhere = tmp.file("elsewhere");
  std::string mkdir = "mkdir -p " + elsewhere;
  ASSERT_EQ(std::system(mkdir.c_str()), 0);
  std::ofstream(elsewhere + "/w.pth") << "left by an earlier run";
  auto r = train("--epochs 0 --out-dir " + tmp.file("runs/a") + " --log " + elsewhere + "/log.csv --save " +
                 elsewhere + "/w.pth");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Bands: 8 | Classes: 4 | Parameters: 7,792,872\n"), std::string::npos) << r.out;
  EXPECT_EQ(testing::read_text(elsewhere + "/log.csv"),
            testing::read_text(testing::fixture("flat_train/epochs0/training_log.csv")));
  EXPECT_NE(testing::read_text(elsewhere + "/w.pth"), "left by an earlier run");
  EXPECT_TRUE(testing::exists(tmp.file("runs/a/test_results.csv")));
  EXPECT_FALSE(testing::exists(tmp.file("runs/a/training_log.csv")));
  EXPECT_FALSE(testing::exists(tmp.file("runs/a/best_model.pth")));
  EXPECT_NE(r.out.find("  |  Logs: " + elsewhere + "/log.csv  |  Test results: test_results.csv\n"),
            std::string::npos);
}

// At a learning rate where training is chaotic any difference between two runs would grow.
TEST_F(TrainRun, SameSeedWritesIdenticalFiles) {
  testing::TempDir a, b;
  for (const testing::TempDir* d : {&a, &b}) {
    auto r = train(std::string(kTiny) + " --lr 0.01 --epochs 10 --out-dir " + d->path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  for (const char* f : {"training_log.csv", "test_results.csv", "best_model.pth"}) {
    EXPECT_EQ(testing::read_text(a.file(f)), testing::read_text(b.file(f))) << f;
  }
}

// The weights file is a tensor archive that PyTorch's torch.load(weights_only=True) opens.
TEST_F(TrainRun, WeightsFileOpensInPython) {
  testing::TempDir out;
  auto r = train(std::string(kTiny) + " --epochs 0 --out-dir " + out.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto py = testing::run("/usr/bin/python3 -c \"import torch; m = torch.load('" + out.file("best_model.pth") +
                         "', weights_only=True); print(len(m), sum(v.numel() for k, v in m.items() "
                         "if 'running' not in k and 'num_batches' not in k), list(m)[0])\"");
  if (py.exit_code == 127 || py.err.find("No module named") != std::string::npos) GTEST_SKIP() << "no Python torch";
  EXPECT_EQ(py.exit_code, 0) << py.err;
  // Every parameter and buffer; the parameters alone add up to the start-up line's count.
  EXPECT_EQ(py.out, "154 123383 spectral_3d.stack.0.block.0.weight\n");
}

TEST_F(TrainRun, UnreadableSceneEndsBeforeAnythingIsWritten) {
  testing::TempDir tmp;
  auto r = testing::run(std::string(ORVANE_BIN) + " train --data " + tmp.file("missing.mat") + " --gt " +
                        tmp.file("missing_gt.mat") + " --out-dir " + tmp.file("out"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("missing.mat"), std::string::npos) << r.err;
  EXPECT_FALSE(testing::exists(tmp.file("out")));
}

// The real scene, a few epochs end to end (skipped where the scene is not on the machine).
TEST(TrainSalinas, FewEpochsEndToEnd) {
  const std::string dir = testing::salinas_dir();
  if (dir.empty()) GTEST_SKIP() << "Salinas-A not present";
  testing::TempDir out;
  // A narrow network on four threads keeps the run within seconds; the benchmark times the default one.
  auto r = testing::run("OMP_NUM_THREADS=4 " + std::string(ORVANE_BIN) + " train --data " + dir +
                        "/SalinasA_corrected.mat --gt " + dir +
                        "/SalinasA_gt.mat --epochs 3 --num_filters 2 --base_filters 8 --out-dir " + out.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Bands: 204 | Classes: 15 | Parameters: "), std::string::npos) << r.out;
  const std::string results = testing::read_text(out.file("test_results.csv"));
  EXPECT_EQ(results.rfind("best_epoch,test_oa,", 0), 0u);
  EXPECT_NE(results.find("\r\n0,"), std::string::npos) << results;
}

}  // namespace
}  // namespace orvane
