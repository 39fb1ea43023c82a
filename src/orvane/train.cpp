#include "orvane/train.h"

#include <ATen/ATen.h>
#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/core/cli.h"
#include "orvane/core/errors.h"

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

// Integer values are decimal: "010" is ten and "0x10" no number, where the parser's own reading
// would take C prefixes.
const CLI::Validator kDecimal(
    [](std::string& text) -> std::string {
      size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
      if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos) {
        return "Value " + text + " is not a decimal integer";
      }
      size_t first = text.find_first_not_of('0', digits);
      text = text.substr(0, digits) + (first == std::string::npos ? "0" : text.substr(first));
      return "";
    },
    "");

void add_options(CLI::App& app, Args& a) {
  // A repeated option keeps its last value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--data", a.data, "Path to hyperspectral data .mat file")->required();
  app.add_option("--gt", a.gt, "Path to ground truth labels .mat file")->required();
  app.add_option("--train_ratio", a.train_ratio,
                 "Fraction of labeled pixels per class for training (default: 0.2)");
  app.add_option("--val_ratio", a.val_ratio, "Fraction of labeled pixels per class for validation (default: 0.1)");
  app.add_option("--base_filters", a.base_filters, "Base filter count for encoder/decoder (default: 32)")
      ->transform(kDecimal);
  app.add_option("--num_filters", a.num_filters, "Filters in Spectral3DStack (default: 8)")->transform(kDecimal);
  app.add_option("--num_blocks", a.num_blocks, "Number of 3D conv blocks (default: 3)")->transform(kDecimal);
  app.add_option("--epochs", a.epochs, "Number of training epochs (default: 300)")->transform(kDecimal);
  app.add_option("--lr", a.lr, "Learning rate (default: 1e-4)");
  app.add_option("--seed", a.seed, "Random seed (default: 42)")->transform(kDecimal);
  app.add_option("--loss", a.loss,
                 "Loss function (default: ce). squared_ce: CE squared, amplifies hard-example penalty. focal: "
                 "focal loss with --focal_gamma. dice: combined CrossEntropy + Dice loss.")
      ->check(CLI::IsMember({"ce", "squared_ce", "focal", "dice"}));
  app.add_option("--focal_gamma", a.focal_gamma,
                 "Focal loss gamma — higher values focus more on hard examples (default: 2.0)");
  app.add_flag("--fp16", a.fp16, "Use mixed precision (float16) training");
  app.add_option("--out-dir", a.out_dir, "Output directory");
  app.add_option("--save", a.save, "Path to save best model weights (default: best_model.pth)");
  app.add_option("--log", a.log, "Path to training log CSV (default: training_log.csv)");
}

void run(const Args& /*args*/) { throw ValueError("not built yet"); }

}  // namespace

MetricSet compute_metrics(const at::Tensor& pred, const at::Tensor& target, int64_t num_classes) {
  at::NoGradGuard no_grad;
  // Of equal largest scores the lowest class id wins.
  const at::Tensor labelled = target != 0;
  const at::Tensor pred_m = pred.argmax(1).masked_select(labelled);
  const at::Tensor target_m = target.masked_select(labelled);
  const int64_t n = pred_m.numel();
  if (n == 0) return {};
  // Counts are exact integers read back from the device; all arithmetic on them is in double.
  auto count = [](const at::Tensor& t) { return static_cast<double>(t.sum().item<int64_t>()); };
  const double total = static_cast<double>(n);

  MetricSet m;
  m.oa = count(pred_m == target_m) / total;
  std::vector<double> ious, dices, precisions, recalls, per_class_acc;
  double pe_sum = 0.0;
  for (int64_t c = 1; c < num_classes; ++c) {
    const at::Tensor is_pred = pred_m == c;
    const at::Tensor is_true = target_m == c;
    const double tp = count(is_pred & is_true);
    const double fp = count(is_pred & ~is_true);
    const double fn = count(~is_pred & is_true);
    const double union_ = tp + fp + fn;
    if (union_ > 0) {
      ious.push_back(tp / union_);
      dices.push_back(2 * tp / (2 * tp + fp + fn + 1e-8));
      precisions.push_back(tp / (tp + fp + 1e-8));
      recalls.push_back(tp / (tp + fn + 1e-8));
    }
    // tp + fn pixels of c are labelled, tp + fp predicted.
    if (tp + fn > 0) per_class_acc.push_back(tp / (tp + fn));
    pe_sum += ((tp + fp) / total) * ((tp + fn) / total);
  }
  auto mean = [](const std::vector<double>& v) {
    if (v.empty()) return 0.0;
    double sum = 0.0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  m.miou = mean(ious);
  m.dice = mean(dices);
  m.precision = mean(precisions);
  m.recall = mean(recalls);
  m.aa = mean(per_class_acc);
  const double pe = pe_sum;
  m.kappa = (1 - pe) > 1e-10 ? (m.oa - pe) / ((1 - pe) + 1e-10) : 0.0;
  return m;
}

int main(const std::vector<std::string>& argv) {
  Args args;
  CLI::App app("ORVANE — Hyperspectral Segmentation Training", "orvane train");
  add_options(app, args);
  if (auto code = parse_options(app, argv)) return *code;
  run(args);
  return 0;
}

}  // namespace orvane::train
