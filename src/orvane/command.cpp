#include "orvane/command.h"

#include <ATen/ATen.h>

#include <iostream>
#include <utility>

#include "orvane/core/cli.h"
#include "orvane/models/fullseg.h"
#include "orvane/models/losses.h"
#include "orvane/models/netsizes.h"
#include "orvane/ruru/treewalk.h"
#include "orvane/utils/display.h"
#include "orvane/utils/reports.h"

namespace orvane {

void add_scene_files(CLI::App& app, std::string& data, std::string& gt, const std::string& data_help,
                     const std::string& gt_help) {
  app.add_option("--data", data, data_help)->required();
  app.add_option("--gt", gt, gt_help)->required();
}

void add_split_ratios(CLI::App& app, double& train_ratio, double& val_ratio, bool checked,
                      const std::string& train_help, const std::string& val_help) {
  CLI::Option* train = app.add_option("--train_ratio", train_ratio, train_help);
  CLI::Option* val = app.add_option("--val_ratio", val_ratio, val_help);
  if (checked) {
    train->check(kRatio);
    val->check(kRatio);
  }
}

CLI::Option* add_network_size(CLI::App& app, const std::string& name, int64_t& value, const std::string& help) {
  const std::string size = name.substr(2);
  return add_integer(app, name, value, help)
      ->check(CLI::Validator(
          [size](std::string& text) -> std::string {
            const std::optional<int64_t> v = decimal_value(text);
            if (!v) return "";  // kDecimal reports it
            const std::string fault = size_fault(size, *v);
            return fault.empty() ? "" : "Value " + fault;
          },
          ""));
}

void add_loss_options(CLI::App& app, std::string& loss, double& focal_gamma, const std::string& gamma_help) {
  app.add_option("--loss", loss,
                 "Loss function (default: ce). squared_ce: CE squared, amplifies hard-example penalty. focal: "
                 "focal loss with --focal_gamma. dice: combined CrossEntropy + Dice loss.")
      ->check(CLI::IsMember(LOSS_TYPES));
  app.add_option("--focal_gamma", focal_gamma, gamma_help);
}

SceneSplits open_splits(const std::string& data, const std::string& gt, const HyperspectralDatasetOptions& options) {
  HyperspectralDataset train(data, gt, HyperspectralDatasetOptions(options).split("train"));
  require_network_size(train.data.size(1), train.data.size(2), data, true);
  HyperspectralDataset val(train, "val");
  HyperspectralDataset test(train, "test");
  return {std::move(train), std::move(val), std::move(test)};
}

void warn_if_no_test_pixel(int64_t test_pixels) {
  if (test_pixels == 0) {
    std::cout << "  " << YELLOW << "⚠ The test split holds no labelled pixel: every test score will be 0" << RESET
              << "\n";
  }
}

TestScores score_test_pixels(const at::Tensor& final_pred, const at::Tensor& labels, const at::Tensor& test_mask,
                             int64_t num_classes, const std::string& routing) {
  TestScores t;
  t.eval_labels = make_eval_labels(labels, test_mask);
  t.scores = compute_ruru_metrics(final_pred, t.eval_labels, num_classes);
  print_results_box(metric_rows(t.scores.metrics), routing);
  return t;
}

}  // namespace orvane
