// The `train` command: one segmentation network over all classes of a scene, validated every 10
// epochs, the best weights kept and scored on the test pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace at {
class Tensor;
}

namespace orvane::train {

// Runs the command with its arguments (after "orvane train") and returns the exit code.
int main(const std::vector<std::string>& args);

// The scores of one prediction, in the order the command reports them.
struct MetricSet {
  double oa = 0, miou = 0, dice = 0, precision = 0, recall = 0, aa = 0, kappa = 0;
};

// Scores raw class scores `pred` (B x K x H x W, any floating type) against the class ids `target`
// (B x H x W int64, 0 = unlabelled, same device) over classes 1 .. num_classes - 1. Only labelled
// pixels count, all samples of the batch pooled; with none every score is 0.
MetricSet compute_metrics(const at::Tensor& pred, const at::Tensor& target, int64_t num_classes);

}  // namespace orvane::train
