#include "orvane/utils/reports.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace orvane {
namespace {

at::Tensor grid(std::initializer_list<int64_t> values, int64_t h, int64_t w) {
  return at::tensor(std::vector<int64_t>(values), at::kLong).reshape({h, w});
}

TEST(TreeTestResults, TwoRowsSixDecimalsWithSignAndOne) {
  testing::TempDir dir;
  MetricSet m{1.0, 0.5, 0.25, 0.1234565, 0.9999996, 0.0, -0.0123456};
  const std::string path = write_tree_test_results(dir.path(), "forest", m);
  EXPECT_EQ(path, dir.path() + "/test_results.csv");
  EXPECT_EQ(testing::read_text(path),
            "routing,OA,mIoU,Dice,Precision,Recall,AA,kappa\r\n"
            "forest,1.000000,0.500000,0.250000,0.123456,1.000000,0.000000,-0.012346\r\n");
  // An empty test split scores 0 everywhere.
  write_tree_test_results(dir.path(), "hybrid", MetricSet{});
  EXPECT_EQ(testing::read_text(path),
            "routing,OA,mIoU,Dice,Precision,Recall,AA,kappa\r\n"
            "hybrid,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000\r\n");
}

TEST(EvalLabels, GroundTruthAtTestPixelsOnly) {
  const at::Tensor labels = grid({1, 1, 2, 0, 3, 3}, 2, 3);
  const at::Tensor test_mask = grid({0, 1, 2, 0, 0, 3}, 2, 3);
  EXPECT_TRUE(at::equal(make_eval_labels(labels, test_mask), grid({0, 1, 2, 0, 0, 3}, 2, 3)));
  EXPECT_TRUE(at::equal(labels, grid({1, 1, 2, 0, 3, 3}, 2, 3)));
}

// 4 x 4 scene. Test pixels: class 1 at four pixels (three right, one predicted 0), class 2 at three
// pixels (never predicted), class 4 at two pixels (both right, predicted nowhere else among the
// test pixels). Class 3 is predicted at test pixels but has none: no row. Training pixels (0 in
// eval_labels) are predicted wrongly and change nothing.
TEST(ClassReport, RowsCountTestPixelsOnly) {
  const at::Tensor eval_labels = grid({1, 1, 1, 1,  //
                                       2, 2, 2, 0,  //
                                       4, 4, 0, 0,  //
                                       0, 0, 0, 0},
                                      4, 4);
  const at::Tensor final_pred = grid({1, 1, 1, 0,  //
                                      3, 1, 3, 4,  //
                                      4, 4, 4, 2,  //
                                      2, 1, 4, 4},
                                     4, 4);
  // IoUs as the scoring gives them, inserted out of order: rows still come ascending.
  ClassIous ious = {{4, 1.0}, {1, 0.6}, {2, 0.0}};
  testing::TempDir dir;
  const std::string path = write_class_report(ious, final_pred, eval_labels, "soft", dir.path());
  EXPECT_EQ(path, dir.path() + "/class_report_soft.csv");
  EXPECT_EQ(testing::read_text(path),
            "class_id,total_test_pixels,correct_pixels,IoU,Precision,Recall\r\n"
            "1,4,3,0.600000,0.750000,0.750000\r\n"
            "2,3,0,0.000000,0.000000,0.000000\r\n"
            "4,2,2,1.000000,1.000000,1.000000\r\n");
  // No labelled test pixel: the header alone.
  write_class_report({}, final_pred, at::zeros({4, 4}, at::kLong), "soft", dir.path());
  EXPECT_EQ(testing::read_text(path), "class_id,total_test_pixels,correct_pixels,IoU,Precision,Recall\r\n");
}

TEST(SavedLine, NamesThePathInGreen) {
  EXPECT_EQ(saved_line("out/x.csv"), "  \x1b[92mSaved →\x1b[0m out/x.csv");
}

}  // namespace
}  // namespace orvane
