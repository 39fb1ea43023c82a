// `orvane predict` on a bundle that `orvane grovecmd` wrote: the same test pixels give the same
// scores as the training run printed, in every routing mode.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace orvane {
namespace {

// The results box of one mode as a command printed it.
std::string results_box(const std::string& out, const std::string& mode) {
  const size_t at = out.find("Test Results [" + mode + "]");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find("\n\n", at) - at);
}

// A bundle written by the tree training command scores the same in predict, mode by mode, when
// both use the same split settings.
TEST(PredictAfterGrovecmd, SameScoresAsTheTrainingRunPrinted) {
  testing::TempDir dir;
  testing::make_scene(dir.path(), "--height 32 --width 32 --bands 8 --classes 3");
  const std::string files = " --data " + dir.file("scene.mat") + " --gt " + dir.file("scene_gt.mat") +
                            " --train_ratio 0.3 --val_ratio 0.2 --seed 7";
  for (const std::string mode : {"hybrid", "forest", "soft"}) {
    const std::string out = dir.file(mode);
    auto trained = testing::run_orvane("grovecmd", files +
                                                       " --epochs 4 --forests 1 --leaf_forests 1 --val_interval 2"
                                                       " --min_epochs 1 --num_filters 1 --num_blocks 1"
                                                       " --base_filters 2 --d_model 4 --d_state 2 --ssm_epochs 3"
                                                       " --routing " +
                                                       mode + " --out-dir " + out);
    ASSERT_EQ(trained.exit_code, 0) << mode << "\n" << trained.out << trained.err;
    auto predicted = testing::run_orvane(
        "predict", files + " --model " + out + "/ruru_models.pkl --routing " + mode + " --out-dir " + out + "/p");
    ASSERT_EQ(predicted.exit_code, 0) << mode << "\n" << predicted.out << predicted.err;
    const std::string box = results_box(trained.out, mode);
    EXPECT_FALSE(box.empty()) << mode << "\n" << trained.out;
    EXPECT_EQ(results_box(predicted.out, mode), box) << mode;
    const std::string report = "/class_report_" + mode + ".csv";
    EXPECT_EQ(testing::read_text(out + "/p" + report), testing::read_text(out + report)) << mode;
  }
}

}  // namespace
}  // namespace orvane
