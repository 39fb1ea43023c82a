#include "orvane/train.h"

#include <ATen/ATen.h>
#include <CLI/CLI.hpp>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "orvane/command.h"
#include "orvane/io/archive.h"
#include "orvane/core/cli.h"
#include "orvane/core/csv.h"
#include "orvane/core/device.h"
#include "orvane/core/errors.h"
#include "orvane/io/files.h"
#include "orvane/core/fmt.h"
#include "orvane/core/gradscaler.h"
#include "orvane/core/loader.h"
#include "orvane/core/memory.h"
#include "orvane/core/nprandom.h"
#include "orvane/core/params.h"
#include "orvane/datasets/cubeload.h"
#include "orvane/models/fullseg.h"
#include "orvane/models/losses.h"
#include "orvane/utils/display.h"
#include "orvane/utils/footprint.h"
#include "orvane/utils/metrics.h"
#include "orvane/utils/steps.h"

namespace orvane::train {
namespace {
// The parsed options, one field per option.
struct Args {
  std::string data;
  std::string gt;
  double train_ratio = 0.2;
  double val_ratio = 0.1;
  int64_t base_filters = 32;
  int64_t num_filters = 8;
  int64_t num_blocks = 3;
  int64_t epochs = 300;
  double lr = 0.0001;
  int64_t seed = 42;
  std::string loss = "ce";
  double focal_gamma = 2.0;
  bool fp16 = false;
  std::string out_dir = ".";
  std::string save = "best_model.pth";
  std::string log = "training_log.csv";
};

const std::vector<std::string> LOG_COLUMNS = {"epoch",    "train_loss",    "val_loss",   "val_oa", "val_miou",
                                              "val_dice", "val_precision", "val_recall", "val_aa", "val_kappa"};
const std::vector<std::string> RESULT_COLUMNS = {"best_epoch",     "test_oa",     "test_miou", "test_dice",
                                                 "test_precision", "test_recall", "test_aa",   "test_kappa"};

void add_options(CLI::App& app, Args& a) {
  keep_last_values(app);
  add_scene_files(app, a.data, a.gt, "Path to hyperspectral data .mat file", "Path to ground truth labels .mat file");
  add_split_ratios(app, a.train_ratio, a.val_ratio, true,
                   "Fraction of labeled pixels per class for training (default: 0.2)",
                   "Fraction of labeled pixels per class for validation (default: 0.1)");
  add_network_size(app, "--base_filters", a.base_filters, "Base filter count for encoder/decoder (default: 32)");
  add_network_size(app, "--num_filters", a.num_filters, "Filters in Spectral3DStack (default: 8)");
  add_network_size(app, "--num_blocks", a.num_blocks, "Number of 3D conv blocks (default: 3)");
  add_integer(app, "--epochs", a.epochs, "Number of training epochs (default: 300)")->check(kNotNegative);
  app.add_option("--lr", a.lr, "Learning rate (default: 1e-4)")->check(kPositiveFinite);
  add_integer(app, "--seed", a.seed, "Random seed (default: 42)");
  add_loss_options(app, a.loss, a.focal_gamma,
                   "Focal loss gamma — higher values focus more on hard examples (default: 2.0)");
  app.add_flag("--fp16", a.fp16, "Use mixed precision (float16) training");
  app.add_option("--out-dir", a.out_dir, "Output directory");
  app.add_option("--save", a.save, "Path to save best model weights (default: best_model.pth)");
  app.add_option("--log", a.log, "Path to training log CSV (default: training_log.csv)");
}

// Every file the run writes into its output folder.
std::vector<OutputFile> output_files(const Args& args) {
  return {{"--save", args.save}, {"--log", args.log}, {"the test results", "test_results.csv"}};
}

// Runs the command on parsed options: set-up, training loop, test scoring and reports.
void run(const Args& args) {
  OutputFolder outputs(args.out_dir, output_files(args));
  seed_all(args.seed);
  const at::Device DEVICE = device::choose();

  const auto network = [&](int64_t bands, int64_t classes) {
    return HyperspectralNetOptions(bands, classes)
        .num_filters(args.num_filters)
        .num_blocks(args.num_blocks)
        .base_filters(args.base_filters)
        .use_fp16(args.fp16);
  };
  SceneSplits splits = open_splits(args.data, args.gt,
                                   HyperspectralDatasetOptions()
                                       .train_ratio(args.train_ratio)
                                       .val_ratio(args.val_ratio)
                                       .seed(args.seed)
                                       .use_fp16(args.fp16)
                                       .check_sizes([&](const SceneSizes& s) {
                                         require_memory(train_footprint(s, network(s.bands, s.num_classes)), args.data,
                                                        s, "training the network");
                                       }));
  HyperspectralDataset &train_ds = splits.train, &val_ds = splits.val, &test_ds = splits.test;
  SampleLoader train_loader(train_ds);
  SampleLoader val_loader(val_ds);
  SampleLoader test_loader(test_ds);

  NetworkTraining training(network(train_ds.num_bands, train_ds.num_classes), args.lr, DEVICE);
  HyperspectralNet& model = training.model;

  std::cout << "Training on " << (DEVICE.is_cuda() ? "cuda" : "cpu") << " | "
            << (args.fp16 ? "fp16 (mixed precision)" : "fp32 (full precision)") << "\n";
  std::cout << "Bands: " << train_ds.num_bands << " | Classes: " << train_ds.num_classes
            << " | Parameters: " << group_thousands(count_parameters(*model)) << "\n";
  std::cout << "Loss: " << args.loss;
  if (args.loss.find("focal") != std::string::npos) std::cout << " | gamma=" << py_repr(args.focal_gamma);
  std::cout << "\n";
  warn_if_no_test_pixel(test_ds.coords.size(0));
  std::cout << "\n";

  std::shared_ptr<Criterion> criterion = build_criterion(args.loss, args.focal_gamma, 0);
  GradScaler scaler(GradScalerOptions().enabled(args.fp16));

  // Training loop.
  outputs.make();
  const std::string log_path = join_path(args.out_dir, args.log);
  const std::string save_path = join_path(args.out_dir, args.save);
  // The log is rewritten whole at each row, so it holds every finished row however a run ends.
  std::string log_text = csv_row(LOG_COLUMNS);
  write_file_whole(log_path, log_text);
  print_training_start();

  const PassOptions pass = PassOptions().device(DEVICE).fp16(args.fp16);
  double best_val_miou = 0.0;
  int64_t best_epoch = 0;
  for (int64_t epoch = 1; epoch <= args.epochs; ++epoch) {
    const double train_loss =
        train_pass(*model, train_loader, *criterion, training.optimizer, &scaler, pass).item<double>();
    training.scheduler.step(train_loss);

    if (epoch % 10 != 0) {
      epoch_bar(epoch, args.epochs, train_loss, EpochBarOptions().interval(10));
      continue;
    }
    const Evaluation v = eval_pass(*model, val_loader, criterion.get(), pass);
    const MetricSet val = compute_metrics(v.output, v.labels, train_ds.num_classes);
    const double val_loss_value = v.loss->item<double>();
    epoch_bar(epoch, args.epochs, train_loss,
              EpochBarOptions().val_loss(val_loss_value).oa(val.oa).miou(val.miou).aa(val.aa).kappa(val.kappa).interval(10));
    std::vector<std::string> row = {std::to_string(epoch), fixed(train_loss, 4), fixed(val_loss_value, 4)};
    for (std::string& field : metric_fields(val, 4)) row.push_back(std::move(field));
    log_text += csv_row(row);
    write_file_whole(log_path, log_text);
    if (val.miou > best_val_miou) {
      best_val_miou = val.miou;
      best_epoch = epoch;
      save_param_map(save_path, state_dict(*model));
    }
  }

  // Test scoring of the best weights (the final ones when no validation epoch improved).
  if (best_epoch == 0) save_param_map(save_path, state_dict(*model));
  load_state_dict(*model, load_param_map(save_path));
  const Evaluation t = eval_pass(*model, test_loader, nullptr, pass);
  const MetricSet test = compute_metrics(t.output, t.labels, test_ds.num_classes);
  print_training_done();
  print_results_box(metric_rows(test));
  std::vector<std::string> result = {std::to_string(best_epoch)};
  for (std::string& field : metric_fields(test, 4)) result.push_back(std::move(field));
  write_file_whole(join_path(args.out_dir, "test_results.csv"), csv_row(RESULT_COLUMNS) + csv_row(result));
  std::cout << "  " << BOLD << "Best epoch:" << RESET << " " << best_epoch << "  |  Logs: " << args.log
            << "  |  Test results: test_results.csv\n";
  print_save_and_next(args.out_dir, args.save, args.data, args.gt, args.train_ratio, args.val_ratio);
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  Args args;
  CLI::App app("ORVANE — Hyperspectral Segmentation Training", "orvane train");
  add_options(app, args);
  if (auto code = parse_options(app, argv)) return *code;
  if (auto clash = output_over_input(args.out_dir, output_files(args), {{"--data", args.data}, {"--gt", args.gt}})) {
    return option_error(app, *clash);
  }
  naming_memory("training the network on the scene of " + args.data, [&] { run(args); });
  return 0;
}

}  // namespace orvane::train
