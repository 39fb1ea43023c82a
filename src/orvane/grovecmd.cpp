#include "orvane/grovecmd.h"

#include <ATen/ATen.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "orvane/command.h"
#include "orvane/core/allocator.h"
#include "orvane/core/cli.h"
#include "orvane/core/device.h"
#include "orvane/core/errors.h"
#include "orvane/io/files.h"
#include "orvane/core/fmt.h"
#include "orvane/core/memory.h"
#include "orvane/core/nprandom.h"
#include "orvane/core/params.h"
#include "orvane/datasets/cubeload.h"
#include "orvane/models/fullseg.h"
#include "orvane/ruru/bundle.h"
#include "orvane/ruru/encwarm.h"
#include "orvane/ruru/treefit.h"
#include "orvane/ruru/treenode.h"
#include "orvane/ruru/treewalk.h"
#include "orvane/utils/display.h"
#include "orvane/utils/footprint.h"
#include "orvane/utils/metrics.h"
#include "orvane/utils/reports.h"

namespace orvane::grovecmd {
namespace {

// Every file the run writes into its output folder.
std::vector<OutputFile> output_files(const Args& args) {
  std::vector<OutputFile> files = {{"--save", args.save},
                                   {"the test results", "test_results.csv"},
                                   {"the class report", "class_report_" + args.routing + ".csv"},
                                   {"the training history", "training_history.csv"}};
  if (!args.ssm_load) files.push_back({"--ssm_save", args.ssm_save});
  return files;
}

void add_options(CLI::App& app, Args& a, std::string& ssm_load) {
  keep_last_values(app);
  add_scene_files(app, a.data, a.gt);
  add_split_ratios(app, a.train_ratio, a.val_ratio, true);
  // A depth the tree builder does not know is refused here, before hours of encoder training.
  app.add_option("--depth", a.depth, "auto | full | integer")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            try {
              check_depth_mode(depth_setting(text));
            } catch (const ValueError& e) {
              return e.what();
            }
            return "";
          },
          ""));
  // Every trained node needs a forest, and the trainer takes the epoch modulo the interval.
  add_integer(app, "--forests", a.forests)->check(kAtLeastOne);
  add_network_size(app, "--base_filters", a.base_filters);
  add_network_size(app, "--num_filters", a.num_filters);
  add_network_size(app, "--num_blocks", a.num_blocks);
  add_integer(app, "--epochs", a.epochs)->check(kNotNegative);
  app.add_option("--lr", a.lr)->check(kPositiveFinite);
  add_loss_options(app, a.loss, a.focal_gamma, "Focal loss gamma (default: 2.0)");
  add_integer(app, "--patience", a.patience, "Stop if val mIoU has not improved for this many epochs (default: 50)")
      ->check(kNotNegative);
  add_integer(app, "--min_epochs", a.min_epochs, "Never early-stop before this epoch (default: 40)")->check(kNotNegative);
  add_integer(app, "--leaf_forests", a.leaf_forests, "Number of forests for leaf nodes with ≤ 2 classes (default: 3)")
      ->check(kAtLeastOne);
  add_integer(app, "--warmup_epochs", a.warmup_epochs,
              "Linear LR warmup epochs from lr/10 → lr (default: 0 = disabled)")
      ->check(kNotNegative);
  add_integer(app, "--val_interval", a.val_interval,
              "Validate every N epochs (default: 20). Lower = finer checkpointing but slower.")
      ->check(kAtLeastOne);
  add_network_size(app, "--d_model", a.d_model);
  add_network_size(app, "--d_state", a.d_state);
  add_integer(app, "--ssm_epochs", a.ssm_epochs)->check(kNotNegative);
  app.add_option("--ssm_lr", a.ssm_lr)->check(kPositiveFinite);
  app.add_option("--ssm_save", a.ssm_save);
  app.add_option("--ssm_load", ssm_load);
  app.add_option("--routing", a.routing)->check(CLI::IsMember({"hybrid", "forest", "soft"}));
  add_integer(app, "--seed", a.seed);
  app.add_option("--save", a.save);
  app.add_option("--out-dir", a.out_dir);
}

// The encoder's pretraining: batches of up to 512 pixels' spectra through the branches, with their
// gradients, about 30 tensors of one branch's output.
double branch_batch(const SceneCounts& s, int64_t d_state) {
  return 4.0 * static_cast<double>(d_state) * s.C * std::min(512.0, s.N);
}

// Run set-up, encoder stage, class tree and its training, model bundle, evaluation and reports.
void run(const Args& args, OutputFolder& outputs) {
  // Set-up.
  outputs.make();
  seed_all(args.seed);
  const at::Device DEVICE = device::choose();
  const DepthMode depth_mode = depth_setting(args.depth);
  const GroveSizes grove = grove_sizes(args);
  const SceneSplits splits = open_splits(
      args.data, args.gt,
      HyperspectralDatasetOptions()
          .train_ratio(args.train_ratio)
          .val_ratio(args.val_ratio)
          .seed(args.seed)
          .check_sizes([&](const SceneSizes& s) {
            const HyperspectralNetOptions net = HyperspectralNetOptions(s.bands, s.num_classes)
                                                    .num_filters(args.num_filters)
                                                    .num_blocks(args.num_blocks)
                                                    .base_filters(args.base_filters);
            require_memory(grove_footprint(s, net, grove), args.data, s, "training the tree of networks");
          }));
  const HyperspectralDataset &train_ds = splits.train, &val_ds = splits.val, &test_ds = splits.test;
  const at::Tensor data = train_ds.data;
  const at::Tensor labels = train_ds.labels;
  const int64_t num_classes = train_ds.num_classes;

  print_config_box("ORVANE RURU Training", {{"Device", device::device_str(DEVICE)},
                                            {"Loss", loss_str(args.loss, args.focal_gamma)},
                                            {"Routing", args.routing},
                                            {"Train pixels", train_pixels_text(train_ds.coords.size(0), num_classes)},
                                            {"Val pixels", group_thousands(val_ds.coords.size(0))},
                                            {"Test pixels", group_thousands(test_ds.coords.size(0))},
                                            {"Output", args.out_dir}});
  warn_if_no_test_pixel(test_ds.coords.size(0));
  print_section_header("SSM Encoder");

  // Encoder stage. This encoder draws its initial weights even when pretraining replaces it, so
  // every later draw of the generator comes where it always does.
  SpectralSSMEncoder ssm_encoder(SpectralSSMEncoderOptions().d_model(args.d_model).d_state(args.d_state));
  ssm_encoder->to(DEVICE);
  std::cout << "  " << YELLOW << "⚠ SSM Encoder is experimental — results may vary" << RESET << "\n";
  if (args.ssm_load) {
    std::cout << "Loading SSM weights from " << *args.ssm_load << "\n";
    load_state_dict(*ssm_encoder, moved_to(read_encoder_weights(*args.ssm_load, args.d_model, args.d_state), DEVICE));
  } else {
    const std::string ssm_path = join_path(args.out_dir, args.ssm_save);
    std::cout << "SSM will be saved to: " << ssm_path << "\n";
    ssm_encoder = pretrain_ssm(data, labels, train_ds.train_coords, val_ds.val_coords,
                               PretrainSSMOptions()
                                   .d_model(args.d_model)
                                   .d_state(args.d_state)
                                   .num_classes(num_classes)
                                   .epochs(args.ssm_epochs)
                                   .lr(args.ssm_lr)
                                   .device(DEVICE)
                                   .save_path(ssm_path));
  }
  freeze_encoder(*ssm_encoder);

  std::cout << "\nPre-computing fingerprint map ...\n";
  const at::Tensor fp_map = fingerprint_map(ssm_encoder, data, DEVICE, args.d_model);
  std::cout << "Fingerprint map shape: (" << fp_map.size(0) << ", " << fp_map.size(1) << ", " << fp_map.size(2)
            << ")\n";

  // Class tree and its training.
  print_section_header("Building RURU Tree");
  auto [tree, sam_matrix, means] = build_ruru_tree(data, labels, num_classes, depth_mode);
  check_tree(tree, num_classes);
  print_tree(tree);
  print_training_start();
  print_section_header("Training RURU Forest + RUZI Routers (loss=" + args.loss + ")");
  const TrainedModels trained_models = train_tree(tree, data, labels, num_classes - 1, train_ds.train_coords,
                                                  val_ds.val_coords, fp_map,
                                                  TrainTreeOptions()
                                                      .ssm_d_model(args.d_model)
                                                      .base_epochs(args.epochs)
                                                      .num_forests(args.forests)
                                                      .base_filters(args.base_filters)
                                                      .num_filters(args.num_filters)
                                                      .num_blocks(args.num_blocks)
                                                      .lr(args.lr)
                                                      .device(DEVICE)
                                                      .loss_type(args.loss)
                                                      .focal_gamma(args.focal_gamma)
                                                      .patience(args.patience)
                                                      .min_epochs(args.min_epochs)
                                                      .leaf_forests(args.leaf_forests)
                                                      .warmup_epochs(args.warmup_epochs)
                                                      .val_interval(args.val_interval)
                                                      .out_dir(args.out_dir));

  // Model bundle: the encoder's own tensors on a CPU run, CPU copies otherwise.
  ModelBundle bundle;
  bundle.trained_models = trained_models;
  bundle.tree = tree;
  bundle.ssm_state = moved_to(state_dict(*ssm_encoder), at::kCPU);
  bundle.d_model = args.d_model;
  bundle.d_state = args.d_state;
  write_bundle(join_path(args.out_dir, args.save), bundle);

  // Evaluation and reports, over the test pixels only.
  print_training_done();
  print_section_header("Running Cascade Inference (routing=" + args.routing + ")");
  const at::Tensor final_pred = run_inference(tree, trained_models, data, ssm_encoder, DEVICE, num_classes, args.routing);
  const TestScores test = score_test_pixels(final_pred, labels, test_ds.split_mask, num_classes, args.routing);
  std::cout << saved_line(write_tree_test_results(args.out_dir, args.routing, test.scores.metrics)) << "\n";
  print_per_class_iou(test.scores.class_ious);
  std::cout << saved_line(write_class_report(test.scores.class_ious, final_pred, test.eval_labels, args.routing,
                                             args.out_dir))
            << "\n";
  print_save_and_next(args.out_dir, args.save, args.data, args.gt, args.train_ratio, args.val_ratio);
}

}  // namespace

std::optional<int> parse_args(const std::vector<std::string>& argv, Args& args) {
  CLI::App app("ORVANE RURU + RUZI Training", "orvane grovecmd");
  std::string ssm_load;
  add_options(app, args, ssm_load);
  if (auto code = parse_options(app, argv)) return code;
  if (app.get_option("--ssm_load")->count() > 0) args.ssm_load = ssm_load;
  std::vector<InputFile> inputs = {{"--data", args.data}, {"--gt", args.gt}};
  if (args.ssm_load) inputs.push_back({"--ssm_load", *args.ssm_load});
  if (auto clash = output_over_input(args.out_dir, output_files(args), inputs)) return option_error(app, *clash);
  return std::nullopt;
}

void adjust_for_forest_routing(Args& args) {
  if (args.routing == "forest" && args.ssm_epochs > 1) {
    std::cout << "Forest-only routing selected — skipping SSM pretraining (set --ssm_epochs manually to override)\n";
    args.ssm_epochs = 1;
  }
}

DepthMode depth_setting(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return text;
  int64_t depth = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), depth).ec != std::errc()) {
    return std::numeric_limits<int64_t>::max();
  }
  return depth;
}

std::string loss_str(const std::string& loss, double focal_gamma) {
  if (loss.find("focal") == std::string::npos) return loss;
  return loss + " (gamma=" + py_repr(focal_gamma) + ")";
}

std::string train_pixels_text(int64_t pixels, int64_t num_classes) {
  return group_thousands(pixels) + " (" + std::to_string(num_classes - 1) + " classes)";
}

std::vector<std::pair<int64_t, int64_t>> chunk_rows(int64_t height, int64_t chunk_size) {
  std::vector<std::pair<int64_t, int64_t>> rows;
  for (int64_t start = 0; start < height; start += chunk_size) rows.emplace_back(start, std::min(start + chunk_size, height));
  return rows;
}

at::Tensor fingerprint_map(SpectralSSMEncoder& encoder, const at::Tensor& data, const c10::Device& device,
                           int64_t d_model) {
  const int64_t H = data.size(1), W = data.size(2);
  at::Tensor fp_map = at::zeros({H, W, d_model}, at::kFloat);
  at::NoGradGuard no_grad;
  for (const auto& [row_start, row_end] : chunk_rows(H)) {
    {
      const at::Tensor chunk = data.slice(1, row_start, row_end).unsqueeze(0).to(device);
      const at::Tensor fp_chunk = encoder->forward(chunk).squeeze(0).permute({1, 2, 0}).to(at::kCPU);
      fp_map.slice(0, row_start, row_end).copy_(fp_chunk);
    }
    device::release_cache();
  }
  return fp_map;
}

GroveSizes grove_sizes(const Args& args) {
  GroveSizes grove{.d_model = args.d_model,
                   .d_state = args.d_state,
                   .forests = args.forests,
                   .max_depth = std::nullopt,
                   .encoder_routing = args.routing != "forest"};
  const DepthMode mode = depth_setting(args.depth);
  if (const auto* depth = std::get_if<int64_t>(&mode)) grove.max_depth = *depth;
  return grove;
}

// Beside the parts every run has (utils/footprint.cpp), in bytes:
//
//   pretraining      30 x 4 d C min(512, N): a batch of pixels through the branches with gradients
//   kept networks    4 P for every network of the tree: its best parameters, held from its
//                    training to the end of the run; the bundle's bytes take as much again
//                    from its writing on (the heap keeps them when they are small)
//
// Steps done one after another count once, the largest; what stays from one step to the next (the
// networks kept, the fingerprint map, the heap a network's training leaves behind) counts in each
// step it outlives. The heap a training leaves is taken again by the next network's training, of
// the same sizes, so it counts in the steps after the training only. The tree method holds more
// beside each step than its parts count (node datasets, the routers' batches, the encoder): its
// steps count a tenth more.
//
// Where the peak resident size (/usr/bin/time %M) was above 1 GB, the estimate was 1.14 to 1.28
// times it (1.6 on Salinas-A, whose 15 classes are counted as 13 nodes; up to 2.5 times on the
// smallest scenes, where the program's share and the bounds on the tree's nodes and the
// pretraining's batch count in full). The bundle is written from one buffer of its size, beside
// the networks it holds.
Footprint grove_footprint(const SceneSizes& scene, const HyperspectralNetOptions& net, const GroveSizes& grove) {
  constexpr double kTreeSteps = 1.1;
  const SceneCounts s(scene);
  const NetworkCounts n = network_for_scene(scene, net);
  // The tree holds classes 1 .. K - 1: a node of two or more classes trains its networks, and
  // there are at most K - 2 of them (or as many as the levels down to max_depth hold).
  double nodes = std::max(1.0, s.K - 2);
  if (grove.max_depth) {
    nodes = std::min(nodes, std::ldexp(2.0, static_cast<int>(std::min<int64_t>(*grove.max_depth, 60))) - 1);
  }
  const double levels = std::min(nodes, static_cast<double>(kMaxTreeDepth));
  // The fingerprint map is computed 32 image rows at a time; the cascade of the hybrid and soft
  // modes runs the encoder over the whole scene.
  const double rows = std::min(1.0, 32.0 / static_cast<double>(scene.height));
  const double encoder = encoding_bytes(s, grove.d_state);
  const double fingerprints = grove.encoder_routing ? encoder : rows * encoder;
  // The pretraining's batches stay in the heap when they are smaller than the allocator maps.
  const double batch = branch_batch(s, grove.d_state);
  const bool pretrain_in_heap = batch < static_cast<double>(kLargeBuffer);
  const double networks = nodes * static_cast<double>(grove.forests);
  const double kept = 4 * n.P * networks;
  const double fp_map = 4.0 * static_cast<double>(grove.d_model) * s.N;
  // What the pretraining leaves in the heap stays beside every later step; what a network's
  // training leaves, beside the steps after the training.
  const double pretrain_heap = pretrain_in_heap ? 8 * batch : 0.0;
  const double heap = training_heap_bytes(s, n) + pretrain_heap;
  const double maps = class_maps_bytes(s, levels) + s.cube();
  // Each step: what it holds of its own, and how many times over it holds the kept networks (their
  // best parameters, and from the bundle's writing on the bundle's bytes too).
  struct Step {
    const char* what;
    double own, kept_copies;
  };
  const Step steps[] = {
      {"training one network of the tree", training_bytes(s, n) + pretrain_heap + fp_map, 1},
      {"writing the model bundle", heap + fp_map, 2},
      {"the encoder over the scene", fingerprints + maps + heap + fp_map, 2},
      {"the networks over the scene", evaluating_bytes(s, n) + maps + heap + fp_map, 2},
      {"the pretraining of the encoder", pretrain_in_heap ? pretrain_heap : 30 * batch, 0},
      {"reading the cube", reading_bytes(s), 0},
  };
  const Step& top = *std::max_element(std::begin(steps), std::end(steps), [&](const Step& a, const Step& b) {
    return a.own + a.kept_copies * kept < b.own + b.kept_copies * kept;
  });
  Footprint need{{{"the program", whole_bytes(kProgramBytes)}, {top.what, whole_bytes(kTreeSteps * top.own)}}};
  if (top.kept_copies > 0) {
    need.parts.push_back({"the networks the tree keeps, up to " + group_thousands(static_cast<int64_t>(networks)),
                          whole_bytes(kTreeSteps * top.kept_copies * kept)});
  }
  return need;
}

int main(const std::vector<std::string>& argv) {
  Args args;
  if (auto code = parse_args(argv, args)) return *code;
  OutputFolder outputs(args.out_dir, output_files(args));
  adjust_for_forest_routing(args);
  naming_memory("training the tree of networks on the scene of " + args.data, [&] { run(args, outputs); });
  return 0;
}

}  // namespace orvane::grovecmd
