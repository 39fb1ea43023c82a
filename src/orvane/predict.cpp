/*
 * Applies a model bundle to a whole scene under one or more routing modes and scores the class map
 * on the test pixels. main parses the options, settles which files may be written and ends early
 * if one clashes with an input. run then loads the scene and the bundle, checks them against each
 * other and against the memory estimate, and only after that starts the modes. The dataset, the
 * bundle and the encoder weights are read once and passed to each mode by const reference, while
 * each mode that needs an encoder builds its own.
 */
#include "orvane/predict.h"

#include <ATen/ATen.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "orvane/command.h"
#include "orvane/core/clock.h"
#include "orvane/core/cli.h"
#include "orvane/core/device.h"
#include "orvane/core/errors.h"
#include "orvane/io/files.h"
#include "orvane/core/fmt.h"
#include "orvane/core/memory.h"
#include "orvane/core/params.h"
#include "orvane/datasets/cubeload.h"
#include "orvane/models/fullseg.h"
#include "orvane/models/bandprint.h"
#include "orvane/ruru/bundle.h"
#include "orvane/ruru/encwarm.h"
#include "orvane/ruru/treewalk.h"
#include "orvane/utils/display.h"
#include "orvane/utils/footprint.h"
#include "orvane/utils/metrics.h"
#include "orvane/utils/reports.h"

namespace orvane::predict {
namespace {

// The parsed options, one field per option.
struct Args {
  std::string data;
  std::string gt;
  std::string model;
  // Empty means that the option was not given; the encoder weights are then looked for in the
  // bundle.
  std::optional<std::string> ssm_load;
  double train_ratio = 0.2;
  double val_ratio = 0.1;
  int64_t seed = 42;
  std::string routing = "all";
  std::string out_dir = ".";
};

const std::vector<std::string> RESULT_COLUMNS = {"routing",        "test_oa",     "test_miou", "test_dice",
                                                 "test_precision", "test_recall", "test_aa",   "test_kappa"};

void add_options(CLI::App& app, Args& a) {
  keep_last_values(app);
  add_scene_files(app, a.data, a.gt);
  app.add_option("--model", a.model, "Path to ruru_models.pkl")->required();
  // Set through a function, so that the optional stays empty unless the option appears.
  app.add_option_function<std::string>("--ssm_load", [&a](const std::string& path) { a.ssm_load = path; });
  add_split_ratios(app, a.train_ratio, a.val_ratio, false);
  add_integer(app, "--seed", a.seed);
  // "all" is no mode of its own: main expands it to the three others.
  app.add_option("--routing", a.routing)->check(CLI::IsMember({"hybrid", "forest", "soft", "all"}));
  app.add_option("--out-dir", a.out_dir);
}

// The bytes of a file; 0 when its size cannot be told.
uint64_t file_size(const std::string& path) {
  // With an error_code the call reports a failure instead of throwing, and its return value is
  // then the largest integer, which would swamp the memory estimate; hence the 0 below.
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// A fresh encoder of the bundle's sizes on the device, `state` loaded strictly, frozen.
SpectralSSMEncoder frozen_encoder(const ParamMap& state, int64_t d_model, int64_t d_state, const at::Device& device) {
  // The sizes must be those the weights were saved with, as the strict load compares the maps.
  SpectralSSMEncoder encoder(SpectralSSMEncoderOptions().d_model(d_model).d_state(d_state));
  encoder->to(device);
  load_state_dict(*encoder, state);
  freeze_encoder(*encoder);
  return encoder;
}

// One routing mode: the encoder it needs, the cascade over the whole scene, its scores on the
// test pixels, the console report and the mode's two files.
void run_mode(const std::string& mode, const Args& args, const ModelBundle& bundle,
              const std::optional<ParamMap>& ssm_weights, const HyperspectralDataset& test_ds, const at::Device& DEVICE) {
  print_section_header("Running Cascade Inference (routing=" + mode + ")");
  // Inference, scoring and both file names read this copy, not `mode`, so results after a fallback
  // carry the forest name.
  std::string current_routing = mode;
  std::optional<SpectralSSMEncoder> ssm_encoder;
  if (current_routing == "hybrid" || current_routing == "soft") {
    if (args.ssm_load) {
      std::cout << "Loading SSM encoder from " << *args.ssm_load << " ...\n";
      // ssm_weights holds a value here: run reads the file for every routing but "forest", and a
      // hybrid or soft mode comes only from such a routing. A file given by --ssm_load goes before
      // weights in the bundle.
      ssm_encoder = frozen_encoder(*ssm_weights, bundle.d_model, bundle.d_state, DEVICE);
    } else if (bundle.ssm_state) {
      std::cout << "Loading SSM encoder from checkpoint ...\n";
      ssm_encoder = frozen_encoder(*bundle.ssm_state, bundle.d_model, bundle.d_state, DEVICE);
    } else {
      std::cout << "WARNING: No SSM weights found. Falling back to forest-only routing.\n";
      current_routing = "forest";
    }
  } else {
    std::cout << "Forest-only routing — SSM encoder not needed.\n";
  }

  // The clock covers the cascade alone; building the encoder above and scoring below are left out.
  const double t0 = now_seconds();
  const at::Tensor final_pred = run_inference(bundle.tree, bundle.trained_models, test_ds.data, ssm_encoder, DEVICE,
                                              test_ds.num_classes, current_routing);
  const double infer_secs = now_seconds() - t0;
  std::cout << "  Inference complete in " << fixed(infer_secs, 1) << "s\n";

  // The ground truth at the test pixels only; training, validation and unlabelled pixels are 0.
  const TestScores test =
      score_test_pixels(final_pred, test_ds.labels, test_ds.split_mask, test_ds.num_classes, current_routing);
  const Scores& scores = test.scores;
  const at::Tensor& eval_labels = test.eval_labels;
  PixelCounts pixel_counts;
  // Since eval_labels is 0 outside the test pixels, the count for a class is its number of test
  // pixels, not its pixels in the scene.
  for (const auto& [c, iou] : scores.class_ious) pixel_counts[c] = eval_labels.eq(c).sum().item<int64_t>();
  print_per_class_iou(scores.class_ious, pixel_counts);

  const std::string out_csv = join_path(args.out_dir, "test_results_" + current_routing + ".csv");
  write_file_whole(out_csv, routing_result_rows(RESULT_COLUMNS, current_routing, scores.metrics, 4));
  const std::string report_csv =
      write_class_report(scores.class_ious, final_pred, eval_labels, current_routing, args.out_dir);
  std::cout << saved_line(out_csv) << "\n" << saved_line(report_csv) << "\n";
}

// Runs the command on parsed options: set-up, the bundle, then every routing mode in turn.
void run(const Args& args, const std::vector<std::string>& routings, OutputFolder& outputs) {
  print_predict_start();
  outputs.make();
  const at::Device DEVICE = device::choose();
  print_config_box("ORVANE Predict", {{"Device", device::device_str(DEVICE)},
                                      {"Model", args.model},
                                      {"Data", args.data},
                                      {"Routing", args.routing}});
  // Filled by the check_sizes callback while the dataset is constructed and read by the memory
  // estimate further down, so it must be declared before the dataset.
  SceneSizes scene;
  HyperspectralDataset test_ds(args.data, args.gt,
                               HyperspectralDatasetOptions()
                                   .split("test")
                                   .train_ratio(args.train_ratio)
                                   .val_ratio(args.val_ratio)
                                   .seed(args.seed)
                                   .check_sizes([&](const SceneSizes& s) { scene = s; }));
  require_network_size(test_ds.data.size(1), test_ds.data.size(2), args.data, false);

  std::cout << "\nLoading models from " << args.model << " ...\n";
  const ModelBundle bundle =
      naming_memory("reading the model bundle '" + args.model + "'", [&] { return read_bundle(args.model); });
  // The encoder weights a routing takes come from --ssm_load when given, else from the bundle; the
  // hybrid and soft modes build the encoder when there are weights for it.
  const bool takes_encoder = args.routing != "forest";
  // False for forest routing, and also when neither source has weights. The encoder is then left
  // out of the memory estimate and the bundle's d_model and d_state are not checked for range.
  const bool builds_encoder = takes_encoder && (args.ssm_load || bundle.ssm_state);
  std::vector<std::string> warnings;
  try {
    // check_bundle comes first because check_bundle_networks derives shapes and builds networks
    // from the sizes it has checked. The bundle's own encoder weights are compared only if they
    // will be used, that is when the routing takes an encoder and --ssm_load is absent.
    warnings = check_bundle(bundle, test_ds.num_classes, test_ds.num_bands, builds_encoder);
    check_bundle_networks(bundle, takes_encoder && !args.ssm_load);
  } catch (const ValueError& e) {
    // Puts the bundle's path before the message, which by itself names only a place inside the
    // file.
    throw ValueError("cannot use the model bundle '" + args.model + "': " + e.what());
  }
  // What the bundle's networks and the modes ask of the scene, before any of them is built.
  require_memory(predict_footprint(scene, bundle, file_size(args.model), builds_encoder), args.data, scene,
                 "the model bundle '" + args.model + "'");
  if (std::optional<std::string> w = unlearned_classes_warning(bundle, test_ds.labels)) warnings.push_back(std::move(*w));
  for (const std::string& w : warnings) std::cout << "WARNING: " << w << "\n";
  for (const std::string& node : untrained_nodes(bundle)) {
    std::cout << "  " << YELLOW << "⚠ Node " << node << " has no entry in trained_models — its pixels get no class"
              << RESET << "\n";
  }
  // With --routing forest a file named by --ssm_load is not read at all.
  const std::optional<ParamMap> ssm_weights =
      takes_encoder && args.ssm_load ? std::optional(read_encoder_weights(*args.ssm_load, bundle.d_model, bundle.d_state))
                                     : std::nullopt;
  std::cout << "Models loaded.\n";

  // Counts encoder loading, scoring and report writing of all the modes, but not the reading of
  // the scene and the bundle.
  const double overall_start = now_seconds();
  for (const std::string& mode : routings) run_mode(mode, args, bundle, ssm_weights, test_ds, DEVICE);

  const double total_secs = now_seconds() - overall_start;
  std::cout << "\n  " << GRAY << "Total predict time: " << fixed(total_secs, 1) << "s" << RESET << "\n";
  print_training_done();
}

}  // namespace

// Where the peak resident size was above 1.5 GB, the estimate was 1.05 to 1.16 times it (up to 1.4
// times on the smallest scenes): reading the bundle takes its bytes twice over (the file and the
// tensors built from it), and of the cascade's steps the largest counts.
Footprint predict_footprint(const SceneSizes& scene, const ModelBundle& bundle, uint64_t bundle_bytes,
                            bool encoder_routing) {
  const SceneCounts s(scene);
  // The most demanding single forest is taken, not the sum over forests. Every entry of
  // trained_models counts, even one whose node the tree lacks; with no forests the value stays 0.
  double forest = 0;
  for (const auto& [id, info] : bundle.trained_models) {
    for (const ForestEntry& f : info.forests) {
      forest = std::max(forest, evaluating_bytes(s, NetworkCounts(HyperspectralNetOptions(f.num_bands, f.num_classes)
                                                                      .num_filters(f.num_filters)
                                                                      .num_blocks(f.num_blocks)
                                                                      .base_filters(f.base_filters))));
    }
  }
  // Depth of the deepest node, the root being 0: a root with two leaves gives 1, a lone root 0.
  int64_t levels = 0;
  std::function<void(const TreeNode&, int64_t)> walk = [&](const TreeNode& node, int64_t depth) {
    levels = std::max(levels, depth);
    if (node.left) walk(*node.left, depth + 1);
    if (node.right) walk(*node.right, depth + 1);
  };
  walk(bundle.tree, 0);
  // Added to the encoder step and to the networks step alike, since each is weighed as a whole
  // against the other; reading the cube goes without it.
  const double maps = class_maps_bytes(s, static_cast<double>(levels)) + 3 * s.cube();
  // The bundle counts at twice its file size, so a 300 MB file adds 600 MB, and a file of unknown
  // size adds nothing. Without encoder routing the encoder step is 0 and cannot be the largest.
  return {{{"the program", whole_bytes(kProgramBytes)},
           {"reading the model bundle", whole_bytes(2.0 * static_cast<double>(bundle_bytes))},
           largest_step({{"the encoder over the scene", encoder_routing ? encoding_bytes(s, bundle.d_state) + maps : 0.0},
                         {"the networks over the scene", forest + maps},
                         {"reading the cube", reading_bytes(s)}})}};
}

int main(const std::vector<std::string>& argv) {
  Args args;
  CLI::App app("ORVANE — Standalone Inference", "orvane predict");
  add_options(app, args);
  if (auto code = parse_options(app, argv)) return *code;
  const std::vector<std::string> routings =
      args.routing == "all" ? std::vector<std::string>{"forest", "hybrid", "soft"} : std::vector{args.routing};
  // A mode that finds no encoder weights falls back to forest routing and writes its files.
  std::vector<OutputFile> files;
  // The forest files are listed for every routing because of that fallback: --routing soft lists
  // four files, forest's and soft's, and --routing all lists six.
  for (const std::string& mode : {std::string("forest"), std::string("hybrid"), std::string("soft")}) {
    if (mode != "forest" && std::find(routings.begin(), routings.end(), mode) == routings.end()) continue;
    files.push_back({"the " + mode + " results", "test_results_" + mode + ".csv"});
    files.push_back({"the " + mode + " class report", "class_report_" + mode + ".csv"});
  }
  std::vector<InputFile> inputs = {{"--data", args.data}, {"--gt", args.gt}, {"--model", args.model}};
  if (args.ssm_load) inputs.push_back({"--ssm_load", *args.ssm_load});
  // Tested before the output folder is set up and before anything is read, so a clash ends the
  // command with no input touched.
  if (auto clash = output_over_input(args.out_dir, files, inputs)) return option_error(app, *clash);
  OutputFolder outputs(args.out_dir, files);
  naming_memory("segmenting the scene of " + args.data + " with the model bundle '" + args.model + "'",
                [&] { run(args, routings, outputs); });
  return 0;
}

}  // namespace orvane::predict
