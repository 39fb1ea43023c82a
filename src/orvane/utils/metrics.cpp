#include "orvane/utils/metrics.h"

#include <ATen/ATen.h>

#include "orvane/core/fmt.h"

namespace orvane {

namespace {

int64_t count(const at::Tensor& t) { return t.sum().item<int64_t>(); }

double mean(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  double sum = 0.0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

}  // namespace

Scores score_labelled(const at::Tensor& pred_m, const at::Tensor& target_m, int64_t num_classes) {
  at::NoGradGuard no_grad;
  Scores s;
  const int64_t n = target_m.numel();
  if (n == 0) return s;
  const double total = static_cast<double>(n);
  MetricSet& m = s.metrics;
  m.oa = static_cast<double>(count(pred_m == target_m)) / total;
  std::vector<double> ious, dices, precisions, recalls, per_class_acc;
  double pe_sum = 0.0;
  for (int64_t c = 1; c < num_classes; ++c) {
    const at::Tensor is_pred = pred_m == c;
    const at::Tensor is_true = target_m == c;
    const int64_t tp = count(is_pred & is_true);
    const int64_t fp = count(is_pred & ~is_true);
    const int64_t fn = count(~is_pred & is_true);
    const int64_t union_ = tp + fp + fn;
    const double dtp = static_cast<double>(tp);
    double iou = 0.0;
    if (union_ > 0) {
      iou = dtp / static_cast<double>(union_);
      ious.push_back(iou);
      dices.push_back(static_cast<double>(2 * tp) / (static_cast<double>(2 * tp + fp + fn) + 1e-8));
      precisions.push_back(dtp / (static_cast<double>(tp + fp) + 1e-8));
      recalls.push_back(dtp / (static_cast<double>(tp + fn) + 1e-8));
    }
    // tp + fn pixels of c are labelled, tp + fp predicted.
    if (tp + fn > 0) {
      per_class_acc.push_back(dtp / static_cast<double>(tp + fn));
      s.class_ious.emplace_back(c, iou);
    }
    const double p_pred = static_cast<double>(tp + fp) / total;
    const double p_target = static_cast<double>(tp + fn) / total;
    pe_sum = pe_sum + p_pred * p_target;
  }
  m.miou = mean(ious);
  m.dice = mean(dices);
  m.precision = mean(precisions);
  m.recall = mean(recalls);
  m.aa = mean(per_class_acc);
  m.kappa = (1 - pe_sum) > 1e-10 ? (m.oa - pe_sum) / ((1 - pe_sum) + 1e-10) : 0.0;
  return s;
}

MetricSet compute_metrics(const at::Tensor& pred, const at::Tensor& target, int64_t num_classes) {
  at::NoGradGuard no_grad;
  const at::Tensor labelled = target != 0;
  return score_labelled(pred.argmax(1).masked_select(labelled), target.masked_select(labelled), num_classes)
      .metrics;
}

Scores score_class_map(const at::Tensor& pred, const at::Tensor& labels, int64_t num_classes) {
  at::NoGradGuard no_grad;
  const at::Tensor labelled = labels > 0;
  return score_labelled(pred.masked_select(labelled), labels.masked_select(labelled), num_classes);
}

std::vector<std::string> metric_fields(const MetricSet& m, int decimals) {
  return {fixed(m.oa, decimals),     fixed(m.miou, decimals), fixed(m.dice, decimals), fixed(m.precision, decimals),
          fixed(m.recall, decimals), fixed(m.aa, decimals),   fixed(m.kappa, decimals)};
}

MetricRows metric_rows(const MetricSet& m) {
  return {{"OA", m.oa},     {"mIoU", m.miou}, {"Dice", m.dice},  {"Precision", m.precision},
          {"Recall", m.recall}, {"AA", m.aa}, {"kappa", m.kappa}};
}

}  // namespace orvane
