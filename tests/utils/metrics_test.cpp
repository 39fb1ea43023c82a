#include "orvane/utils/metrics.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

// Raw scores that predict `classes` (1 x H x W ids) with a margin; K output channels.
at::Tensor scores_for(const std::vector<int64_t>& classes, int64_t K) {
  at::Tensor ids = at::tensor(classes, at::kLong).reshape({1, 1, -1});
  return at::one_hot(ids, K).permute({0, 3, 1, 2}).to(at::kFloat) * 3.0 - 1.0;
}

at::Tensor labels_of(const std::vector<int64_t>& ids) { return at::tensor(ids, at::kLong).reshape({1, 1, -1}); }

void expect_metrics(const MetricSet& got, const MetricSet& want, const std::string& name) {
  EXPECT_DOUBLE_EQ(got.oa, want.oa) << name;
  EXPECT_DOUBLE_EQ(got.miou, want.miou) << name;
  EXPECT_DOUBLE_EQ(got.dice, want.dice) << name;
  EXPECT_DOUBLE_EQ(got.precision, want.precision) << name;
  EXPECT_DOUBLE_EQ(got.recall, want.recall) << name;
  EXPECT_DOUBLE_EQ(got.aa, want.aa) << name;
  EXPECT_DOUBLE_EQ(got.kappa, want.kappa) << name;
}

TEST(Metrics, CaseTable) {
  const double e = 1e-8;
  struct Case {
    const char* name;
    std::vector<int64_t> pred, target;
    int64_t num_classes;
    MetricSet want;
  };
  const std::vector<Case> cases = {
      {"no labelled pixel", {1, 2, 1}, {0, 0, 0}, 3, {0, 0, 0, 0, 0, 0, 0}},
      {"all correct, two balanced classes",
       {1, 1, 2, 2, 0},
       {1, 1, 2, 2, 0},
       3,
       {1, 1, 4 / (4 + e), 2 / (2 + e), 2 / (2 + e), 1, 0.5 / (0.5 + 1e-10)}},
      {"one class, all correct: no chance agreement left", {1, 1, 1}, {1, 1, 1}, 3,
       {1, 1, 6 / (6 + e), 3 / (3 + e), 3 / (3 + e), 1, 0}},
      // Class 2 is labelled but never predicted: zeros enter every mean.
      {"class never predicted",
       {1, 1, 1, 1},
       {1, 1, 2, 2},
       3,
       {0.5, 0.25, (4 / (6 + e)) / 2, (2 / (4 + e)) / 2, (2 / (2 + e)) / 2, 0.5, 0}},
      // A labelled pixel predicted as 0 is wrong but nobody's false positive, and outside pe.
      {"predicted as unlabelled",
       {0, 1, 2, 2},
       {1, 1, 2, 2},
       3,
       {0.75, 0.75, (2 / (3 + e) + 4 / (4 + e)) / 2, (1 / (1 + e) + 2 / (2 + e)) / 2,
        (1 / (2 + e) + 2 / (2 + e)) / 2, 0.75, (0.75 - 0.375) / (0.625 + 1e-10)}},
      // Class 2 is predicted but never labelled: it enters mIoU with 0, not AA.
      {"predicted, never labelled",
       {1, 2},
       {1, 1},
       3,
       {0.5, 0.25, (2 / (3 + e) + 0) / 2, (1 / (1 + e) + 0) / 2, (1 / (2 + e) + 0) / 2, 0.5, 0}},
  };
  for (const Case& c : cases) {
    expect_metrics(compute_metrics(scores_for(c.pred, c.num_classes), labels_of(c.target), c.num_classes),
                   c.want, c.name);
  }
}

TEST(Metrics, AbsentClassTakesNoPartAndBatchesPool) {
  const std::vector<int64_t> pred = {0, 1, 2, 2, 1, 1}, target = {1, 1, 2, 2, 2, 0};
  const MetricSet three = compute_metrics(scores_for(pred, 3), labels_of(target), 3);
  // Class 3 is neither labelled nor predicted (its channel never wins).
  expect_metrics(compute_metrics(scores_for(pred, 4), labels_of(target), 4), three, "absent class 3");
  // The same pixels as a batch of two samples of three pixels each.
  at::Tensor batch_scores = scores_for(pred, 3).squeeze(0).reshape({3, 2, 3}).permute({1, 0, 2}).unsqueeze(2);
  at::Tensor batch_target = labels_of(target).reshape({2, 1, 3});
  expect_metrics(compute_metrics(batch_scores, batch_target, 3), three, "batch of two");
}

TEST(Metrics, TiesGoToTheLowestClassAndHalfScoresWork) {
  // Both pixels score classes 1 and 2 equally: class 1 is predicted.
  at::Tensor scores = at::zeros({1, 3, 1, 2});
  scores.index_put_({0, 1}, 5.0);
  scores.index_put_({0, 2}, 5.0);
  const MetricSet m = compute_metrics(scores, labels_of({1, 2}), 3);
  EXPECT_DOUBLE_EQ(m.oa, 0.5);
  const MetricSet h = compute_metrics(scores.to(at::kHalf), labels_of({1, 2}), 3);
  EXPECT_DOUBLE_EQ(h.oa, 0.5);
}

TEST(Metrics, ClassMapScoresLabelledPixelsAndListsLabelledClasses) {
  // Negative labels are unlabelled; class 3 is predicted but never labelled, class 4 labelled only.
  const at::Tensor pred = at::tensor(std::vector<int64_t>{1, 1, 2, 3, 0, 2}, at::kLong).reshape({2, 3});
  const at::Tensor labels = at::tensor(std::vector<int64_t>{1, 1, 2, 2, 4, -1}, at::kLong).reshape({2, 3});
  const Scores s = score_class_map(pred, labels, 5);
  EXPECT_DOUBLE_EQ(s.metrics.oa, 3.0 / 5.0);
  ASSERT_EQ(s.class_ious.size(), 3u);
  EXPECT_EQ(s.class_ious[0], (std::pair<int64_t, double>{1, 1.0}));
  EXPECT_EQ(s.class_ious[1], (std::pair<int64_t, double>{2, 0.5}));
  EXPECT_EQ(s.class_ious[2], (std::pair<int64_t, double>{4, 0.0}));
  // Four classes with a union: 1, 2, 3 (predicted only) and 4.
  EXPECT_DOUBLE_EQ(s.metrics.miou, (1.0 + 0.5 + 0.0 + 0.0) / 4);
  EXPECT_TRUE(score_class_map(pred, at::zeros_like(labels), 5).class_ious.empty());
}

TEST(Metrics, FieldsAndRowsKeepTheOrder) {
  const MetricSet m{0.5, 0.25, 0.125, 1.0, 0.0, 0.75, -0.03125};
  EXPECT_EQ(metric_fields(m, 4), (std::vector<std::string>{"0.5000", "0.2500", "0.1250", "1.0000", "0.0000",
                                                           "0.7500", "-0.0312"}));
  EXPECT_EQ(metric_fields(m, 6)[6], "-0.031250");
  const MetricRows rows = metric_rows(m);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].first, "OA");
  EXPECT_EQ(rows[6], (std::pair<std::string, double>{"kappa", -0.03125}));
}

}  // namespace
}  // namespace orvane
