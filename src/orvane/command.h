// What the three commands are built from: their common options, the three splits of a scene, and
// the scoring of a cascade's class map on the test pixels.
#pragma once

#include <ATen/core/Tensor.h>
#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

#include "orvane/datasets/cubeload.h"
#include "orvane/utils/metrics.h"

namespace orvane {

// --data and --gt, both required, with the help texts the command shows (none when empty).
void add_scene_files(CLI::App& app, std::string& data, std::string& gt, const std::string& data_help = "",
                     const std::string& gt_help = "");

// --train_ratio and --val_ratio; with `checked` a value outside 0 .. 1 (kRatio) is an option error.
void add_split_ratios(CLI::App& app, double& train_ratio, double& val_ratio, bool checked,
                      const std::string& train_help = "", const std::string& val_help = "");

// An integer option of a network size: a value outside its NETWORK_SIZES bounds is an option error.
CLI::Option* add_network_size(CLI::App& app, const std::string& name, int64_t& value, const std::string& help = "");

// --loss (one of LOSS_TYPES) and --focal_gamma.
void add_loss_options(CLI::App& app, std::string& loss, double& focal_gamma, const std::string& gamma_help);

// The training, validation and test splits of one scene, read once from the files with the ratios
// and seed of `options` (its split is set here) and shared by the three, whose summary lines come in
// that order. The scene must be large enough to train the network on, which is checked after the
// first split is read.
struct SceneSplits {
  HyperspectralDataset train, val, test;
};
SceneSplits open_splits(const std::string& data, const std::string& gt, const HyperspectralDatasetOptions& options);

// The warning of a split that leaves no test pixel (the run goes on and every test score is 0).
void warn_if_no_test_pixel(int64_t test_pixels);

// A cascade's class map scored on the test pixels of `labels` (where test_mask is above 0), with
// the results box of `routing` printed.
struct TestScores {
  at::Tensor eval_labels;  // the labels at the test pixels, 0 elsewhere
  Scores scores;
};
TestScores score_test_pixels(const at::Tensor& final_pred, const at::Tensor& labels, const at::Tensor& test_mask,
                             int64_t num_classes, const std::string& routing);

}  // namespace orvane
