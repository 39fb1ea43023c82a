// Whole runs of `orvane grovecmd` on a tiny synthetic scene: every file, the console in its order,
// the model bundle read back by our reader and by Python, and the reports recomputed from it.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "orvane/io/archive.h"
#include "orvane/core/params.h"
#include "orvane/datasets/cubeload.h"
#include "orvane/ruru/bundle.h"
#include "orvane/ruru/treeseed.h"
#include "orvane/ruru/treewalk.h"
#include "orvane/utils/reports.h"
#include "one_thread.h"
#include "test_util.h"

namespace orvane {
namespace {

// 32 x 32 pixels, 8 bands, labels 0..3; the smallest networks and a few epochs.
const char* kTiny =
    "--epochs 4 --forests 1 --leaf_forests 1 --val_interval 2 --min_epochs 0 --num_filters 2 --num_blocks 2 "
    "--base_filters 4 --d_model 8 --d_state 4 --ssm_epochs 10 --lr 0.01";

class GrovecmdRun : public testing::OneThreadTest {
 protected:
  static void SetUpTestSuite() {
    scene_ = new testing::TempDir();
    testing::make_scene(scene_->path(), "--height 32 --width 32 --bands 8 --classes 3");
    first_ = new testing::TempDir();
    first_run_ = new testing::RunResult(grovecmd(std::string(kTiny) + " --out-dir " + first_->path()));
  }
  static void TearDownTestSuite() {
    delete first_run_;
    delete first_;
    delete scene_;
  }
  static std::string files() {
    return "--data " + scene_->file("scene.mat") + " --gt " + scene_->file("scene_gt.mat");
  }
  static testing::RunResult grovecmd(const std::string& options) {
    return testing::run_orvane("grovecmd", files() + " " + options);
  }
  static HyperspectralDataset test_split(double train_ratio = 0.2, double val_ratio = 0.1) {
    return HyperspectralDataset(scene_->file("scene.mat"), scene_->file("scene_gt.mat"),
                                HyperspectralDatasetOptions().split("test").train_ratio(train_ratio).val_ratio(val_ratio));
  }
  static inline testing::TempDir* scene_ = nullptr;
  static inline testing::TempDir* first_ = nullptr;
  static inline testing::RunResult* first_run_ = nullptr;
};

// Each marker is found after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& markers) {
  size_t at = 0;
  for (const std::string& m : markers) {
    const size_t pos = text.find(m, at);
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << m << "\n--- output ---\n" << text;
    at = pos + m.size();
  }
}

std::string tree_lines(const TreeNode& tree) {
  std::ostringstream out;
  print_tree(tree, out);
  return out.str();
}

TEST_F(GrovecmdRun, WritesEveryFileAndReportsInOrder) {
  const testing::RunResult& r = *first_run_;
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string out = first_->path();
  for (const char* name : {"encwarmed.pt", "training_history.csv", "ruru_models.pkl", "test_results.csv",
                           "class_report_hybrid.csv"}) {
    EXPECT_TRUE(testing::exists(first_->file(name))) << name;
  }
  const ModelBundle bundle = read_bundle(first_->file("ruru_models.pkl"));
  expect_in_order(r.out, {"train: 129 pixels across 3 classes\n", "val: 64 pixels across 3 classes\n",
                          "test: 452 pixels across 3 classes\n", "ORVANE RURU Training", "  Device        : cpu\n",
                          "  Loss          : ce\n", "  Routing       : hybrid\n",
                          "  Train pixels  : 129 (3 classes)\n", "  Val pixels    : 64\n", "  Test pixels   : 452\n",
                          "  Output        : " + out + "\n", "\n=== SSM Encoder ===\n",
                          "  \x1b[93m⚠ SSM Encoder is experimental — results may vary\x1b[0m\n",
                          "SSM will be saved to: " + out + "/encwarmed.pt\n", "\nPre-computing fingerprint map ...\n",
                          "Fingerprint map shape: (32, 32, 8)\n", "\n=== Building RURU Tree ===\n",
                          tree_lines(bundle.tree), "\n=== Training RURU Forest + RUZI Routers (loss=ce) ===\n",
                          "Training complete!", "\n=== Running Cascade Inference (routing=hybrid) ===\n",
                          "Test Results", saved_line(out + "/test_results.csv") + "\n", "Per-class IoU:",
                          saved_line(out + "/class_report_hybrid.csv") + "\n", out + "/ruru_models.pkl",
                          "orvane predict"});
  EXPECT_EQ(r.out.find("Forest-only routing"), std::string::npos);
  EXPECT_EQ(r.out.find("⚠ The test split"), std::string::npos);

  // The bundle: five keys in order, the encoder of the weights file, a record for every trained node.
  const Value raw = read_file(first_->file("ruru_models.pkl"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : raw.as_map()) keys.push_back(std::get<std::string>(k));
  EXPECT_EQ(keys, (std::vector<std::string>{"trained_models", "tree", "ssm_state", "d_model", "d_state"}));
  EXPECT_EQ(bundle.d_model, 8);
  EXPECT_EQ(bundle.d_state, 4);
  EXPECT_NO_THROW(check_tree(bundle.tree, 4));
  std::vector<std::string> ids;
  for (const auto& [id, info] : bundle.trained_models) ids.push_back(id);
  EXPECT_EQ(ids, trained_node_ids(bundle.tree));
  const ParamMap weights = load_param_map(first_->file("encwarmed.pt"));
  ASSERT_TRUE(bundle.ssm_state);
  ASSERT_EQ(bundle.ssm_state->keys(), weights.keys());
  for (const auto& item : weights) EXPECT_TRUE(at::equal((*bundle.ssm_state)[item.key()], item.value())) << item.key();

  // The result file and the class report are those of the bundle's cascade on the test pixels.
  HyperspectralDataset test_ds = test_split();
  SpectralSSMEncoder encoder(SpectralSSMEncoderOptions().d_model(8).d_state(4));
  load_state_dict(*encoder, *bundle.ssm_state);
  encoder->eval();
  const at::Tensor final_pred = run_inference(bundle.tree, bundle.trained_models, test_ds.data, encoder,
                                              at::Device(at::kCPU), test_ds.num_classes, "hybrid");
  const at::Tensor eval_labels = make_eval_labels(test_ds.labels, test_ds.split_mask);
  const Scores scores = compute_ruru_metrics(final_pred, eval_labels, test_ds.num_classes);
  EXPECT_EQ(testing::read_text(first_->file("test_results.csv")),
            routing_result_rows(TREE_RESULT_COLUMNS, "hybrid", scores.metrics, 6));
  EXPECT_EQ(testing::read_text(first_->file("class_report_hybrid.csv")),
            class_report_rows(scores.class_ious, final_pred, eval_labels));
  EXPECT_TRUE(std::regex_match(testing::read_text(first_->file("test_results.csv")),
                               std::regex("routing,OA,mIoU,Dice,Precision,Recall,AA,kappa\r\n"
                                          "hybrid(,-?[0-9]\\.[0-9]{6}){7}\r\n")));
}

TEST_F(GrovecmdRun, PythonPickleLoadReadsTheBundle) {
  ASSERT_EQ(first_run_->exit_code, 0) << first_run_->err;
  if (!testing::python_with_torch()) GTEST_SKIP() << "no /usr/bin/python3 with torch";
  testing::TempDir dir;
  std::ofstream(dir.file("check.py"))
      << "import pickle, sys, torch\n"
         "d = pickle.load(open(sys.argv[1] + '/ruru_models.pkl', 'rb'))\n"
         "assert list(d) == ['trained_models', 'tree', 'ssm_state', 'd_model', 'd_state'], list(d)\n"
         "def kinds(v):\n"
         "    assert type(v) in (dict, list, str, int, type(None), torch.Tensor), type(v)\n"
         "    if type(v) is torch.Tensor: assert v.device.type == 'cpu'\n"
         "    for x in (v.values() if type(v) is dict else v if type(v) is list else []): kinds(x)\n"
         "kinds(d)\n"
         "assert (d['d_model'], d['d_state']) == (8, 4)\n"
         "assert list(d['trained_models'])[0] == 'root'\n"
         "assert sorted(d['tree']['classes']) == [1, 2, 3] and list(d['tree']) == ['classes', 'left', 'right']\n"
         "w = torch.load(sys.argv[1] + '/encwarmed.pt', weights_only=True)\n"
         "assert list(w) == list(d['ssm_state'])\n"
         "assert all(torch.equal(w[k], d['ssm_state'][k]) for k in w)\n"
         "f = d['trained_models']['root']['forests'][0]\n"
         "assert sorted(f['local_to_global']) == list(range(1, f['num_classes']))\n"
         "print('ok')\n";
  auto r = testing::run("/usr/bin/python3 " + dir.file("check.py") + " " + first_->path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

// A loaded encoder under forest routing, with ratios that leave no test pixel: no weights file is
// written, the bundle holds the loaded weights, and the empty test split scores 0 with a warning.
TEST_F(GrovecmdRun, LoadedEncoderAndNoTestPixel) {
  ASSERT_EQ(first_run_->exit_code, 0) << first_run_->err;
  testing::TempDir second;
  const std::string weights = first_->file("encwarmed.pt");
  auto r = grovecmd(std::string(kTiny) + " --ssm_load " + weights +
                    " --routing forest --train_ratio 0.5 --val_ratio 0.6 --out-dir " + second.path());
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string forest_line =
      "Forest-only routing selected — skipping SSM pretraining (set --ssm_epochs manually to override)\n";
  EXPECT_EQ(r.out.substr(0, forest_line.size()), forest_line);
  EXPECT_EQ(r.out.find(forest_line, 1), std::string::npos);
  expect_in_order(r.out, {"test: 0 pixels across 3 classes\n", "  Test pixels   : 0\n",
                          "  \x1b[93m⚠ The test split holds no labelled pixel: every test score will be 0\x1b[0m\n",
                          "\n=== SSM Encoder ===\n", "Loading SSM weights from " + weights + "\n",
                          "Fingerprint map shape: (32, 32, 8)\n",
                          "\n=== Running Cascade Inference (routing=forest) ===\n",
                          saved_line(second.path() + "/class_report_forest.csv")});
  EXPECT_EQ(r.out.find("SSM will be saved to"), std::string::npos);
  EXPECT_FALSE(testing::exists(second.file("encwarmed.pt")));
  EXPECT_EQ(testing::read_text(second.file("test_results.csv")),
            "routing,OA,mIoU,Dice,Precision,Recall,AA,kappa\r\n"
            "forest,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000\r\n");
  EXPECT_EQ(testing::read_text(second.file("class_report_forest.csv")),
            "class_id,total_test_pixels,correct_pixels,IoU,Precision,Recall\r\n");
  const ModelBundle bundle = read_bundle(second.file("ruru_models.pkl"));
  const ParamMap loaded = load_param_map(weights);
  ASSERT_TRUE(bundle.ssm_state);
  ASSERT_EQ(bundle.ssm_state->keys(), loaded.keys());
  for (const auto& item : loaded) EXPECT_TRUE(at::equal((*bundle.ssm_state)[item.key()], item.value()));
}

TEST_F(GrovecmdRun, EncoderOfAnotherWidthEndsTheRunAtTheLoad) {
  ASSERT_EQ(first_run_->exit_code, 0) << first_run_->err;
  testing::TempDir out;
  auto r = grovecmd("--d_model 16 --d_state 4 --ssm_load " + first_->file("encwarmed.pt") + " --out-dir " + out.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_NE(r.out.find("Loading SSM weights from "), std::string::npos);
  EXPECT_EQ(r.out.find("Fingerprint map shape"), std::string::npos);
  EXPECT_FALSE(testing::exists(out.file("ruru_models.pkl")));
}

TEST_F(GrovecmdRun, OptionErrorsAndHelpTouchNothing) {
  testing::TempDir tmp;
  for (const std::string bad : {"--forests 0", "--routing all", "--train_ratio 2"}) {
    auto r = grovecmd(bad + " --out-dir " + tmp.file("out"));
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_TRUE(r.out.empty()) << bad << ": " << r.out;
    EXPECT_NE(r.err.find("--data"), std::string::npos) << r.err;
    EXPECT_FALSE(testing::exists(tmp.file("out"))) << bad;
  }
  // An empty output directory is refused before the scene is read.
  auto e = testing::run(std::string(ORVANE_BIN) + " grovecmd --data " + tmp.file("none.mat") + " --gt " +
                        tmp.file("none_gt.mat") + " --out-dir ''");
  EXPECT_EQ(e.exit_code, 1);
  EXPECT_NE(e.err.find("cannot create the output directory ''"), std::string::npos) << e.err;
  EXPECT_TRUE(e.out.empty()) << e.out;
  auto h = testing::run(std::string(ORVANE_BIN) + " grovecmd --help");
  EXPECT_EQ(h.exit_code, 0);
  expect_in_order(h.out, {"ORVANE RURU + RUZI Training", "--data", "--gt", "--train_ratio", "--val_ratio",
                          "--depth", "auto | full | integer", "--forests", "--base_filters", "--num_filters",
                          "--num_blocks", "--epochs", "--lr", "--loss", "Loss function (default: ce).", "--focal_gamma",
                          "Focal loss gamma (default: 2.0)", "--patience", "--min_epochs", "--leaf_forests",
                          "Number of forests for leaf nodes with ≤ 2 classes (default: 3)", "--warmup_epochs",
                          "Linear LR warmup epochs from lr/10 → lr (default: 0 = disabled)", "--val_interval",
                          "Validate every N epochs (default: 20). Lower = finer checkpointing but slower.",
                          "--d_model", "--d_state", "--ssm_epochs", "--ssm_lr", "--ssm_save", "--ssm_load",
                          "--routing", "--seed", "--save", "--out-dir"});
}

}  // namespace
}  // namespace orvane
