// `orvane predict` on tiny scenes with a bundle of seeded networks whose last layers are set so
// that each predicts one class everywhere: the root says class 2 and its router sends every pixel
// to its right child [1, 3], whose forest says class 3. Forest routing therefore gives class 2 at
// every pixel, hybrid and soft routing class 3, on any machine (tests/fixtures/gen/predict_bundle.py
// writes the same bundle with Python's pickle.dump).
#include "orvane/predict.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <torch/csrc/autograd/grad_mode.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "datasets/mat_writer.h"
#include "orvane/io/archive.h"
#include "orvane/core/params.h"
#include "orvane/models/bandprint.h"
#include "orvane/models/fullseg.h"
#include "orvane/ruru/bundle.h"
#include "orvane/ruru/gatehead.h"
#include "test_util.h"

namespace orvane {
namespace {

// The scene, the forests and the node records share this band count. The one deliberate exception
// is the 6-band folder "scene6", which exists to be refused.
constexpr int64_t kBands = 8;

// 16 x 16 pixels; rows 0-3 class 1, rows 4-8 class 2, rows 9-15 class 3 (or class 2 with
// `classes` 2). With the default split 46, 56 and 79 of them are test pixels.
void write_scene(const std::string& dir, int64_t bands, int64_t classes) {
  // Sizes are size_t so that they can index the vectors and serve as array dimensions directly.
  // The band count is a parameter because one scene must disagree with kBands.
  const size_t H = 16, W = 16, C = static_cast<size_t>(bands);
  std::vector<double> labels(H * W), cube(H * W * C);
  for (size_t w = 0; w < W; ++w) {
    for (size_t h = 0; h < H; ++h) {
      // With `classes` 2 the cap turns rows 9-15 into class 2, so the ground truth holds no 3 at
      // all while the image keeps its size.
      const int64_t c = h < 4 ? 1 : h < 9 ? 2 : std::min<int64_t>(3, classes);
      // Column-major order, as MAT files store arrays: the row index runs fastest. Row 4, column 2
      // lands at 4 + 16 * 2 = 36. Swapping h and w would turn the horizontal class bands into
      // vertical ones.
      labels[h + H * w] = static_cast<double>(c);
      for (size_t b = 0; b < C; ++b) {
        // Each class gets its own spectral slope plus a small repeating ripple of 0 to 0.04. Row
        // 4, column 0 (class 2) in band 3 gives 1.0 + 0.3 * 2 * 3 + 0.01 * (31 % 5) = 2.81. In
        // band 0 the class term vanishes, so only the ripple differs there.
        cube[h + H * (w + W * b)] = 1.0 + 0.3 * c * b + 0.01 * static_cast<double>((h * 7 + w * 3 + b) % 5);
      }
    }
  }
  testing::MatWriter(dir + "/scene.mat").numeric<double>("cube", {H, W, C}, cube);
  testing::MatWriter(dir + "/scene_gt.mat").numeric<double>("labels", {H, W}, labels);
}

// Builds a forest record whose network gives the same scores at each pixel: the last layer's
// weights are zero, so its input no longer matters and only the bias is left. `winner` is a local
// class index, not a scene class. With {{1, 1}, {2, 3}} and winner 2, the prediction is scene
// class 3.
ForestEntry forest(uint64_t seed, IdMap local_to_global, int64_t winner) {
  // Taken before the map is moved into the record below. The network gets k + 1 outputs because
  // local ids start at 1 and index 0 has no entry in the map; two classes therefore need three
  // outputs.
  const int64_t k = static_cast<int64_t>(local_to_global.size());
  // Seeding must come right before the network is built, since construction draws the initial
  // weights. The Python generator has to use the same seeds for the tensors to match bit for bit.
  torch::manual_seed(seed);
  HyperspectralNet net(HyperspectralNetOptions(kBands, k + 1).num_filters(1).num_blocks(1).base_filters(2));
  {
    // In-place writes to parameters that require gradients throw in autograd mode, so the edits
    // run under this guard.
    torch::NoGradGuard no_grad;
    net->decoder->final->weight.zero_();
    net->decoder->final->bias.zero_();
    // Indexing yields a view, so the fill reaches the bias itself. The winner scores 10 and the
    // other outputs stay at 0.
    net->decoder->final->bias[winner].fill_(10.0);
  }
  ForestEntry f;
  // Read only after the edits above, so that the record holds the constant last layer and not the
  // random one.
  f.state_dict = cpu_copy(state_dict(*net));
  // The inverse map has to be filled before local_to_global is moved from on the next line;
  // afterwards there would be nothing dependable to loop over.
  for (auto [l, g] : local_to_global) f.global_to_local.emplace_back(g, l);
  f.local_to_global = std::move(local_to_global);
  f.num_classes = k + 1;
  f.num_bands = kBands;
  f.num_filters = 1;
  f.num_blocks = 1;
  f.base_filters = 2;
  return f;
}

// Wraps forests and an optional router into one node record. The size settings repeat those used
// in forest(), because the record describes networks that must be rebuilt in the same shape before
// their weights fit.
NodeInfo node_info(std::vector<ForestEntry> forests, std::optional<ParamMap> router, std::vector<int64_t> classes) {
  NodeInfo info;
  info.forests = std::move(forests);
  info.router_state = std::move(router);
  // Computed before `classes` is moved away. The extra one matches the k + 1 outputs of the
  // forests: node classes {1, 3} give 3.
  info.num_classes = static_cast<int64_t>(classes.size()) + 1;
  info.node_classes = std::move(classes);
  info.num_bands = kBands;
  info.num_filters = 1;
  info.num_blocks = 1;
  info.base_filters = 2;
  info.d_model = 4;
  return info;
}

// Leaving out both children makes a leaf. Children are shared pointers, so a copied node still
// refers to the same subtrees.
std::shared_ptr<TreeNode> node(std::vector<int64_t> classes, std::shared_ptr<TreeNode> l = nullptr,
                               std::shared_ptr<TreeNode> r = nullptr) {
  return std::make_shared<TreeNode>(TreeNode{std::move(classes), std::move(l), std::move(r)});
}

// The bundle of the Python generator, built from the same seeds.
ModelBundle seeded_bundle() {
  // Router and encoder each get their own seed just before construction, so that a change in how
  // many random numbers one of them draws cannot shift the weights of the other.
  torch::manual_seed(3);
  RUZIRouter router(RUZIRouterOptions(4));
  {
    torch::NoGradGuard no_grad;
    // With zero weights and a bias of -10 the router's last layer outputs -10 for any pixel, which
    // is what makes its decision independent of the scene and of the encoder's features.
    router->head[2]->as<torch::nn::Linear>()->weight.zero_();
    router->head[2]->as<torch::nn::Linear>()->bias.fill_(-10.0);
  }
  torch::manual_seed(4);
  SpectralSSMEncoder encoder(SpectralSSMEncoderOptions().d_model(4).d_state(2));
  ModelBundle b;
  // The order matters: one test drops the second entry by position, and the comparison with the
  // Python bundle walks both lists by index. The left leaf {2} has no record, as a single class
  // leaves nothing to decide there.
  b.trained_models = {
      {"root", node_info({forest(1, {{1, 1}, {2, 2}, {3, 3}}, 2), forest(2, {{1, 1}, {2, 2}, {3, 3}}, 2)},
                         cpu_copy(state_dict(*router)), {1, 2, 3})},
      {"root_R", node_info({forest(5, {{1, 1}, {2, 3}}, 2)}, std::nullopt, {1, 3})},
  };
  // The root is copied by value out of a temporary pointer. Its children survive because the copy
  // holds its own shared references to them.
  b.tree = *node({1, 2, 3}, node({2}), node({1, 3}));
  b.ssm_state = cpu_copy(state_dict(*encoder));
  b.d_model = 4;
  b.d_state = 2;
  return b;
}

// Counts occurrences of `part`, stepping on by one character after each match, so overlapping
// matches would count too. The tests use it to prove both that a line appears an exact number of
// times and that it is missing (0).
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Scenes and bundles are written once and shared by the tests of this suite, which then run the
// program as a separate command. Tests put their output in the same directory, so each must choose
// a folder name that no other test uses, such as "exact" or "python".
class PredictRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    // One folder per scene, because write_scene uses fixed file names and a second scene in the
    // same folder would replace the first.
    for (const char* name : {"scene", "scene2", "scene6"}) std::filesystem::create_directories(file(name));
    write_scene(file("scene"), kBands, 3);
    write_scene(file("scene2"), kBands, 2);
    write_scene(file("scene6"), 6, 3);
    // This one bundle is altered step by step to produce the variants, so the order of the writes
    // counts: the good bundle and encoder.pt must be saved before ssm_state is replaced, and the
    // variant without it comes last.
    ModelBundle b = seeded_bundle();
    write_bundle(file("bundle.pkl"), b);
    save_param_map(file("encoder.pt"), *b.ssm_state);
    // Weights of the right names in the wrong shapes: loading them fails.
    ParamMap wrong;
    // Keys, dtype and device stay as they were and only the shape changes, so a load cannot fail
    // for a missing name.
    for (const auto& item : *b.ssm_state) wrong.insert(item.key(), at::zeros({1}, item.value().options()));
    b.ssm_state = wrong;
    write_bundle(file("wrong_ssm.pkl"), b);
    b.ssm_state.reset();
    write_bundle(file("no_ssm.pkl"), b);
    torch::manual_seed(4);
    // A well-formed encoder file that merely has another width: d_model is 8 here, while the
    // bundles record 4.
    save_param_map(file("encoder_d8.pt"), state_dict(*SpectralSSMEncoder(SpectralSSMEncoderOptions().d_model(8))));
  }
  // The directory is held by a raw pointer, so it has to be released here, once the last test of
  // the suite has finished.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Usable only between SetUpTestSuite and TearDownTestSuite, since dir_ is null outside that
  // span. For this reason the case tables that call it are built inside the test bodies.
  static std::string file(const std::string& name) { return dir_->file(name); }
  // `scene` names a folder made in SetUpTestSuite. The caller supplies --model and --out-dir
  // through `options`.
  static testing::RunResult predict(const std::string& options, const std::string& scene = "scene") {
    return testing::run_orvane("predict", "--data " + file(scene) + "/scene.mat --gt " + file(scene) +
                                              "/scene_gt.mat " + options);
  }
  // Static because SetUpTestSuite runs before any fixture object exists, and because gtest creates
  // a new object for each test.
  static inline testing::TempDir* dir_ = nullptr;
};

std::string predict_cmd(const std::string& options) { return std::string(ORVANE_BIN) + " predict " + options; }

// Order is checked by starting each search at the position of the previous match. The trailing
// space keeps a name from matching the beginning of a longer one. The assertion stops the loop on
// a miss, since npos would be useless as the next starting point.
TEST(PredictOptions, HelpListsTheOptionsInOrder) {
  auto r = testing::run(predict_cmd("--help"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("ORVANE — Standalone Inference"), std::string::npos);
  EXPECT_NE(r.out.find("Path to ruru_models.pkl"), std::string::npos);
  size_t at = 0;
  for (const char* name : {"--data", "--gt", "--model", "--ssm_load", "--train_ratio", "--val_ratio", "--seed",
                           "--routing", "--out-dir"}) {
    size_t pos = r.out.find(std::string(name) + " ", at);
    ASSERT_NE(pos, std::string::npos) << name << " missing or out of order";
    at = pos;
  }
}

// Option errors end with exit code 2, whereas failures while loading end with 1. That difference
// shows that the bad option was rejected while parsing, not because a.mat or m.pkl could not be
// opened.
TEST(PredictOptions, ErrorsPrintUsageExitTwoAndTouchNothing) {
  testing::TempDir tmp;
  const std::string files = "--data a.mat --gt b.mat --model m.pkl --out-dir " + tmp.file("out");
  struct Case {
    std::string options, says;
  };
  // Among the cases: when several required options are missing the message names --data; routing
  // names are case-sensitive; a seed in hexadecimal notation is refused; and -m is not accepted as
  // a short form of --model.
  for (const Case& c : std::vector<Case>{{"--out-dir " + tmp.file("out"), "--data"},
                                         {"--data a.mat --gt b.mat --out-dir " + tmp.file("out"), "--model"},
                                         {files + " --routing Hybrid", "Hybrid"},
                                         {files + " --seed 0x10", "0x10"},
                                         {files + " --val_ratio much", "much"},
                                         {files + " -m x", "-m"}}) {
    auto r = testing::run(predict_cmd(c.options));
    // The cases share one output path, so a folder left behind by one of them would also fail
    // those after it.
    EXPECT_EQ(r.exit_code, 2) << c.options;
    EXPECT_NE(r.err.find("--model"), std::string::npos) << "usage expected: " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.options << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.options;
    EXPECT_FALSE(testing::exists(tmp.file("out"))) << c.options;
  }
}

// Where each mode's encoder comes from, and what the run shows and files for it.
TEST_F(PredictRun, EncoderSourceAndFallback) {
  // Each row is one full run: its options, the exit code, how often given texts occur on stdout,
  // and which files must or must not be in the output folder. A count of 0 means that the text
  // must not appear.
  struct Case {
    const char* name;
    std::string options;
    int exit_code;
    std::vector<std::pair<std::string, size_t>> lines;  // console text and how often it appears
    std::vector<std::string> files, absent;
  };
  const std::string checkpoint = "Loading SSM encoder from checkpoint ...";
  const std::string fallback = "WARNING: No SSM weights found. Falling back to forest-only routing.";
  const std::string forest_line = "Forest-only routing — SSM encoder not needed.";
  // How the counts arise: without --routing three modes run, each saving two files, hence 6
  // "Saved" lines. Hybrid and soft each load the encoder, hence 2 checkpoint lines. Without
  // encoder weights these two fall back, so the forest box appears 3 times, although the headings
  // still name the requested modes and only the two forest files exist.
  const std::vector<Case> cases = {
      {"all, bundle with ssm_state", "--model " + file("bundle.pkl"), 0,
       {{"=== Running Cascade Inference (routing=forest) ===", 1},
        {"=== Running Cascade Inference (routing=hybrid) ===", 1},
        {"=== Running Cascade Inference (routing=soft) ===", 1},
        {forest_line, 1},
        {checkpoint, 2},
        {"Saved →", 6},
        {"Total predict time: ", 1},
        {"Training complete!", 1}},
       {"test_results_forest.csv", "class_report_forest.csv", "test_results_hybrid.csv", "class_report_hybrid.csv",
        "test_results_soft.csv", "class_report_soft.csv"},
       {}},
      {"all, bundle without ssm_state", "--model " + file("no_ssm.pkl"), 0,
       {{"=== Running Cascade Inference (routing=hybrid) ===", 1},
        {"=== Running Cascade Inference (routing=soft) ===", 1},
        {fallback, 2},
        {checkpoint, 0},
        {"Test Results [forest]", 3},
        {"Test Results [hybrid]", 0},
        {"test_results_forest.csv", 3},
        {"class_report_forest.csv", 3}},
       {"test_results_forest.csv", "class_report_forest.csv"},
       {"test_results_hybrid.csv", "class_report_hybrid.csv", "test_results_soft.csv", "class_report_soft.csv"}},
      {"--ssm_load wins over a bundle's unusable ssm_state",
       "--model " + file("wrong_ssm.pkl") + " --routing soft --ssm_load " + file("encoder.pt"), 0,
       {{"Loading SSM encoder from " + file("encoder.pt") + " ...", 1}, {checkpoint, 0}, {"Test Results [soft]", 1}},
       {"test_results_soft.csv", "class_report_soft.csv"},
       {"test_results_forest.csv"}},
      {"forest never opens --ssm_load", "--model " + file("bundle.pkl") + " --routing forest --ssm_load /no/such.pt",
       0,
       {{forest_line, 1}, {"Loading SSM encoder", 0}, {"Test Results [forest]", 1}},
       {"test_results_forest.csv", "class_report_forest.csv"},
       {}},
      // Both encoder sources are checked before "Models loaded.": no mode starts.
      {"the bundle's ssm_state must fit the encoder", "--model " + file("wrong_ssm.pkl") + " --routing hybrid", 1,
       {{checkpoint, 0}, {"Models loaded.", 0}, {"Test Results", 0}},
       {},
       {"test_results_hybrid.csv", "class_report_hybrid.csv"}},
      {"--ssm_load of another d_model",
       "--model " + file("bundle.pkl") + " --routing hybrid --ssm_load " + file("encoder_d8.pt"), 1,
       {{"Loading SSM encoder from " + file("encoder_d8.pt") + " ...", 0}, {"Models loaded.", 0}, {"Test Results", 0}},
       {},
       {"test_results_hybrid.csv", "class_report_hybrid.csv"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A fresh folder per row (source0, source1, ...) is needed for the checks on absent files;
    // otherwise results of an earlier row could be found there.
    const std::string out = file("source" + std::to_string(i));
    auto r = predict(c.options + " --out-dir " + out);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out << r.err;
    for (const auto& [line, times] : c.lines) EXPECT_EQ(count(r.out, line), times) << c.name << ": " << line;
    for (const std::string& f : c.files) EXPECT_TRUE(testing::exists(out + "/" + f)) << c.name << ": " << f;
    for (const std::string& f : c.absent) EXPECT_FALSE(testing::exists(out + "/" + f)) << c.name << ": " << f;
    // Both failing rows fail on encoder weights, so one check serves them. A new row that fails
    // for another reason would need its own expected text.
    if (c.exit_code != 0) {
      // The strict load names what does not fit.
      EXPECT_NE(r.err.find("ssm."), std::string::npos) << c.name << ": " << r.err;
    }
  }
}

// The six files of an "all" run: forest routing gives class 2 everywhere, hybrid and soft class 3
// (181 test pixels).
void expect_mode_files(const std::string& out) {
  const std::string header = "routing,test_oa,test_miou,test_dice,test_precision,test_recall,test_aa,test_kappa\r\n";
  const std::string report_header = "class_id,total_test_pixels,correct_pixels,IoU,Precision,Recall\r\n";
  // Shared by hybrid and soft. With all 181 pixels predicted as class 3, its IoU and precision are
  // both 79 / 181 = 0.436464 and its recall is 79 / 79. Classes 1 and 2 are never predicted; their
  // precision, a division by zero, is reported as 0.
  const std::string to_3 = report_header +
                           "1,46,0,0.000000,0.000000,0.000000\r\n2,56,0,0.000000,0.000000,0.000000\r\n"
                           "3,79,79,0.436464,0.436464,1.000000\r\n";
  // Accuracy is 56 / 181 = 0.3094. The class means divide by three: IoU 0.309392 / 3 = 0.1031,
  // Dice (112 / 237) / 3 = 0.1575, recall 1 / 3. Kappa is 0 because a constant prediction agrees
  // no more often than chance.
  EXPECT_EQ(testing::read_text(out + "/test_results_forest.csv"),
            header + "forest,0.3094,0.1031,0.1575,0.1031,0.3333,0.3333,0.0000\r\n");
  // The same arithmetic with 79 correct pixels: IoU 0.436464 / 3 = 0.1455 and Dice (158 / 260) / 3
  // = 0.2026.
  EXPECT_EQ(testing::read_text(out + "/test_results_hybrid.csv"),
            header + "hybrid,0.4365,0.1455,0.2026,0.1455,0.3333,0.3333,0.0000\r\n");
  EXPECT_EQ(testing::read_text(out + "/test_results_soft.csv"),
            header + "soft,0.4365,0.1455,0.2026,0.1455,0.3333,0.3333,0.0000\r\n");
  EXPECT_EQ(testing::read_text(out + "/class_report_forest.csv"),
            report_header + "1,46,0,0.000000,0.000000,0.000000\r\n2,56,56,0.309392,0.309392,1.000000\r\n"
                            "3,79,0,0.000000,0.000000,0.000000\r\n");
  EXPECT_EQ(testing::read_text(out + "/class_report_hybrid.csv"), to_3);
  EXPECT_EQ(testing::read_text(out + "/class_report_soft.csv"), to_3);
}

// Compares whole files, so a change in rounding, column order or the \r\n line ends fails here
// even if the scores are right.
TEST_F(PredictRun, ModeFilesByteForByte) {
  const std::string out = file("exact");
  auto r = predict("--model " + file("bundle.pkl") + " --out-dir " + out);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_mode_files(out);
  // The console: configuration rows as typed, per-class rows with their test pixel counts.
  EXPECT_NE(r.out.find("Routing       : all"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Device        : cpu"), std::string::npos) << r.out;
  // The two lines must be adjacent, which also proves that a matching bundle and scene print no
  // warning between them.
  EXPECT_NE(r.out.find("\nLoading models from " + file("bundle.pkl") + " ...\nModels loaded.\n"), std::string::npos);
  EXPECT_NE(r.out.find("(   79 px)"), std::string::npos) << r.out;
  // The colour codes enclose only the "Saved →" label; the path after them stays plain text.
  EXPECT_NE(r.out.find("  \x1b[92mSaved →\x1b[0m " + out + "/test_results_soft.csv\n"), std::string::npos);
}

TEST_F(PredictRun, LoadFailuresSayWhatDoesNotFit) {
  testing::TempDir tmp;
  // Without 'tree'.
  Value v = bundle_value(seeded_bundle());
  // Rebuilds the top-level map without one key, keeping the remaining entries in their order.
  // std::get throws if a key is not a string, so this relies on all top-level keys being strings.
  ValueMap no_tree;
  for (const auto& [key, value] : v.as_map()) {
    if (std::get<std::string>(key) != "tree") no_tree.set(key, value);
  }
  write_pickle(tmp.file("no_tree.pkl"), no_tree);
  // Cut short in the middle.
  const std::string bytes = testing::read_text(file("bundle.pkl"));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // predict opens the file.
  std::ofstream(tmp.file("cut.pkl"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  // A plain map of weights with 3 + 1 outputs for 8 bands: a readable file of the wrong kind,
  // which must get its own explanation and not a general read error.
  ParamMap flat = state_dict(*HyperspectralNet(HyperspectralNetOptions(kBands, 4).num_filters(1).num_blocks(1).base_filters(2)));
  save_param_map(tmp.file("best_model.pth"), flat);
  struct Case {
    const char* name;
    std::string model, scene, says;
  };
  // The expected texts are substrings of stderr. For the damaged file only the prefix is fixed,
  // while the band mismatch must name the exact entry in the bundle and both band counts.
  const std::vector<Case> cases = {
      {"no tree", tmp.file("no_tree.pkl"), "scene", "cannot read '" + tmp.file("no_tree.pkl") + "': the bundle has no 'tree'"},
      {"another scene's bands", file("bundle.pkl"), "scene6",
       "cannot use the model bundle '" + file("bundle.pkl") +
           "': trained_models['root']['forests'][0]['num_bands']: the forest was trained on 8 bands, the scene has "
           "6: the bundle was made for another scene"},
      {"damaged file", tmp.file("cut.pkl"), "scene", "cannot read '" + tmp.file("cut.pkl") + "': "},
      {"the flat network's weights", tmp.file("best_model.pth"), "scene",
       "this file is a parameter map of the flat network (what orvane train saves), not a model bundle; predict "
       "takes the model bundle that orvane grovecmd writes (ruru_models.pkl)"},
      {"no file", tmp.file("none.pkl"), "scene", tmp.file("none.pkl")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string out = tmp.file("out" + std::to_string(i));
    auto r = predict("--model " + c.model + " --out-dir " + out, c.scene);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    // The loading line is printed before the file is opened, so it appears even when the file does
    // not exist; "Models loaded." must not follow.
    EXPECT_NE(r.out.find("Loading models from " + c.model + " ..."), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("Models loaded."), std::string::npos) << c.name;
    // The run made its output folder before it read the bundle, and removed it again on the error.
    EXPECT_FALSE(testing::exists(out)) << c.name;
  }
}

// Unlike a wrong band count, a class missing from the scene does not stop the run. The warning and
// "Models loaded." are matched as one string, which fixes their order too.
TEST_F(PredictRun, ClassesTheSceneLacksWarnAndTheRunGoesOn) {
  const std::string out = file("two_classes");
  auto r = predict("--model " + file("bundle.pkl") + " --routing forest --out-dir " + out, "scene2");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("WARNING: the class tree holds class 3, which the scene (classes 1 .. 2) does not have: the "
                       "bundle was made for another scene, and this class can never be predicted\nModels loaded."),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(testing::exists(out + "/test_results_forest.csv"));
}

// A node of several classes without an entry keeps the design's answer (its pixels get no class),
// named in a warning before the run.
TEST_F(PredictRun, NodesWithoutAnEntryWarnAndTheRunGoesOn) {
  ModelBundle b = seeded_bundle();
  // Keeps "root" and drops "root_R" from the records only. The tree still contains the node {1,
  // 3}, and that disagreement is what triggers the warning.
  b.trained_models.resize(1);
  write_bundle(file("no_root_R.pkl"), b);
  const std::string out = file("no_root_R");
  auto r = predict("--model " + file("no_root_R.pkl") + " --routing forest --out-dir " + out);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  \x1b[93m⚠ Node 'root_R' (classes 1, 3) has no entry in trained_models — its pixels get no "
                       "class\x1b[0m\nModels loaded."),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(testing::exists(out + "/test_results_forest.csv"));
}

// The bundle of tests/fixtures/gen/predict_bundle.py: read into the same records, tensor for
// tensor, as the bundle built here from the same seeds, and scored the same in every mode.
TEST_F(PredictRun, BundleWrittenByPythonPickle) {
  const std::string py = testing::fixture("predict_bundle.pkl");
  // Read here in the test process to compare the records; further down the program itself reads
  // the same file to compare the scores.
  const ModelBundle a = read_bundle(py), b = seeded_bundle();
  // Five top-level entries, as many as the fields that seeded_bundle fills, so nothing from the
  // Python file is lost or added at that level.
  EXPECT_EQ(bundle_value(a).as_map().size(), 5u);
  // Key order is compared first because the loop pairs tensors by index. equal() demands the same
  // shape and identical values with no tolerance. A failed ASSERT leaves only this lambda, so the
  // test goes on with the next record.
  auto same_params = [](const ParamMap& x, const ParamMap& y, const std::string& where) {
    ASSERT_EQ(x.keys(), y.keys()) << where;
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].value().dtype(), y[i].value().dtype()) << where << " " << x[i].key();
      EXPECT_TRUE(x[i].value().equal(y[i].value())) << where << " " << x[i].key();
    }
  };
  // A fatal check, since the loop below indexes both lists with the same n. The forest counts are
  // guarded in the same way.
  ASSERT_EQ(a.trained_models.size(), b.trained_models.size());
  for (size_t n = 0; n < a.trained_models.size(); ++n) {
    const auto& [id, x] = a.trained_models[n];
    const NodeInfo& y = b.trained_models[n].second;
    EXPECT_EQ(id, b.trained_models[n].first);
    ASSERT_EQ(x.forests.size(), y.forests.size()) << id;
    for (size_t f = 0; f < x.forests.size(); ++f) {
      same_params(x.forests[f].state_dict, y.forests[f].state_dict, id);
      EXPECT_EQ(x.forests[f].local_to_global, y.forests[f].local_to_global) << id;
      EXPECT_EQ(x.forests[f].global_to_local, y.forests[f].global_to_local) << id;
    }
    // Once both sides agree on having a router, testing x alone is enough before dereferencing the
    // two.
    ASSERT_EQ(x.router_state.has_value(), y.router_state.has_value()) << id;
    if (x.router_state) same_params(*x.router_state, *y.router_state, id + " router");
    EXPECT_EQ(x.node_classes, y.node_classes) << id;
  }
  same_params(*a.ssm_state, *b.ssm_state, "ssm_state");
  EXPECT_EQ(a.tree.right->classes, (std::vector<int64_t>{1, 3}));
  EXPECT_FALSE(a.tree.left->has_children());

  // Equal records do not prove that the program can use the file, so the Python bundle also goes
  // through a full run and must produce the same six files, byte for byte.
  const std::string out = file("python");
  auto r = predict("--model " + py + " --out-dir " + out);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_mode_files(out);
}

}  // namespace
}  // namespace orvane
