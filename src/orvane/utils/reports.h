// The files of a scored cascade inference, shared by the tree commands: the result file of one
// routing mode and the class report. Every file is written whole; nothing here prints.
#pragma once

#include <string>
#include <vector>

#include "orvane/utils/metrics.h"

namespace at {
class Tensor;
}

namespace orvane {

// Header of the tree training command's test_results.csv (its scores carry six decimals).
extern const std::vector<std::string> TREE_RESULT_COLUMNS;

// The two rows of a result file of one routing mode: `columns`, then the mode and the seven scores
// (OA, mIoU, Dice, Precision, Recall, AA, kappa) with `decimals` decimals.
std::string routing_result_rows(const std::vector<std::string>& columns, const std::string& routing,
                                const MetricSet& metrics, int decimals);

// Writes out_dir/test_results.csv of the tree training command and returns its path.
std::string write_tree_test_results(const std::string& out_dir, const std::string& routing, const MetricSet& metrics);

// The ground truth at the test pixels: `labels` where `test_mask` is above 0, 0 elsewhere (int64, a new array).
at::Tensor make_eval_labels(const at::Tensor& labels, const at::Tensor& test_mask);

// The rows of the class report: the header, then per class of `class_ious` (ascending id) its
// test pixels, its correctly predicted ones, its IoU as given, its precision and recall over the
// labelled pixels of `eval_labels`, six decimals.
std::string class_report_rows(const ClassIous& class_ious, const at::Tensor& final_pred, const at::Tensor& eval_labels);

// Writes out_dir/class_report_<mode>.csv and returns its path (report_csv).
std::string write_class_report(const ClassIous& class_ious, const at::Tensor& final_pred,
                               const at::Tensor& eval_labels, const std::string& mode, const std::string& out_dir);

// The line naming a file just written: "  " GREEN "Saved →" RESET " " path.
std::string saved_line(const std::string& path);

}  // namespace orvane
