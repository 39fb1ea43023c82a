#include "orvane/utils/reports.h"

#include <ATen/ATen.h>

#include <algorithm>

#include "orvane/core/csv.h"
#include "orvane/io/files.h"
#include "orvane/core/fmt.h"
#include "orvane/utils/display.h"

namespace orvane {

const std::vector<std::string> TREE_RESULT_COLUMNS = {"routing", "OA",     "mIoU", "Dice",
                                                      "Precision", "Recall", "AA",   "kappa"};

namespace {

int64_t count(const at::Tensor& mask) { return mask.sum().item<int64_t>(); }

}  // namespace

std::string routing_result_rows(const std::vector<std::string>& columns, const std::string& routing,
                                const MetricSet& metrics, int decimals) {
  std::vector<std::string> row = {routing};
  for (std::string& field : metric_fields(metrics, decimals)) row.push_back(std::move(field));
  return csv_row(columns) + csv_row(row);
}

std::string write_tree_test_results(const std::string& out_dir, const std::string& routing, const MetricSet& metrics) {
  const std::string path = join_path(out_dir, "test_results.csv");
  write_file_whole(path, routing_result_rows(TREE_RESULT_COLUMNS, routing, metrics, 6));
  return path;
}

at::Tensor make_eval_labels(const at::Tensor& labels, const at::Tensor& test_mask) {
  at::Tensor eval_labels = at::zeros(labels.sizes(), at::kLong);
  const at::Tensor is_test = test_mask > 0;
  eval_labels.masked_scatter_(is_test, labels.to(at::kLong).masked_select(is_test));
  return eval_labels;
}

std::string class_report_rows(const ClassIous& class_ious, const at::Tensor& final_pred, const at::Tensor& eval_labels) {
  at::NoGradGuard no_grad;
  std::string text = csv_row({"class_id", "total_test_pixels", "correct_pixels", "IoU", "Precision", "Recall"});
  ClassIous rows = class_ious;
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const at::Tensor labelled = eval_labels > 0;
  const at::Tensor pred_m = final_pred.masked_select(labelled);
  const at::Tensor target_m = eval_labels.masked_select(labelled);
  for (const auto& [c, iou] : rows) {
    const int64_t total_px = count(eval_labels == c);
    const int64_t correct_px = count((final_pred == c) & (eval_labels == c));
    const at::Tensor pred_c = pred_m == c;
    const at::Tensor target_c = target_m == c;
    const int64_t tp = count(pred_c & target_c);
    const int64_t fp = count(pred_c & ~target_c);
    const int64_t fn = count(~pred_c & target_c);
    const double c_prec = static_cast<double>(tp) / (static_cast<double>(tp + fp) + 1e-8);
    const double c_rec = static_cast<double>(tp) / (static_cast<double>(tp + fn) + 1e-8);
    text += csv_row({std::to_string(c), std::to_string(total_px), std::to_string(correct_px), fixed(iou, 6),
                     fixed(c_prec, 6), fixed(c_rec, 6)});
  }
  return text;
}

std::string write_class_report(const ClassIous& class_ious, const at::Tensor& final_pred,
                               const at::Tensor& eval_labels, const std::string& mode, const std::string& out_dir) {
  const std::string report_csv = join_path(out_dir, "class_report_" + mode + ".csv");
  write_file_whole(report_csv, class_report_rows(class_ious, final_pred, eval_labels));
  return report_csv;
}

std::string saved_line(const std::string& path) {
  return std::string("  ") + GREEN + "Saved →" + RESET + " " + path;
}

}  // namespace orvane
