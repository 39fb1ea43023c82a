#include "orvane/ruru/treefit.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "orvane/core/clock.h"
#include "orvane/core/csv.h"
#include "orvane/core/errors.h"
#include "orvane/io/files.h"
#include "orvane/core/fmt.h"
#include "orvane/core/loader.h"
#include "orvane/core/nprandom.h"
#include "orvane/core/params.h"
#include "orvane/models/fullseg.h"
#include "orvane/models/losses.h"
#include "orvane/ruru/gatehead.h"
#include "orvane/utils/display.h"
#include "orvane/utils/steps.h"

namespace orvane {
namespace {

const std::vector<std::string> HISTORY_COLUMNS = {"node_id", "forest_idx", "epoch",  "loss",   "val_loss", "OA",
                                                  "mIoU",    "Dice",       "Precision", "Recall", "AA",   "kappa"};

// An index along an axis of `size` as tensor indexing takes it: negative ones count from the end.
int64_t checked_index(int64_t i, int64_t size, int axis) {
  if (i < -size || i >= size) {
    throw ValueError("index " + std::to_string(i) + " is out of bounds for dimension " + std::to_string(axis) +
                     " with size " + std::to_string(size));
  }
  return i < 0 ? i + size : i;
}

// Appends one row to the history file in one write, with the header first when the file is new
// and this node has not written it yet. Every finished row is on disk; a failed write leaves none
// of its row.
void append_history_row(const std::string& path, bool& header_written, const std::vector<std::string>& row) {
  std::string text;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path)) && !header_written) {
    text = csv_row(HISTORY_COLUMNS);
    header_written = true;
  }
  text += csv_row(row);
  append_file(path, text);
}

// What the forest loop keeps of one forest's strictly best validation.
struct ForestBest {
  BestState state;
  int64_t epoch = 0;
  double oa = 0.0, aa = 0.0, kappa = 0.0;
};

// The per-node values every forest shares.
struct NodeRun {
  const TrainTreeOptions& options;
  const NodeDataset& train_ds;
  SampleLoader<const NodeDataset>& train_loader;
  SampleLoader<const NodeDataset>& val_loader;
  Criterion& criterion;
  int64_t num_classes, num_bands, epochs, actual_forests;
  double global_start;
  std::optional<std::string> csv_path;
  bool csv_header_written = false;
  std::vector<ForestEntry> forest_models;
  std::vector<double> forest_mious;
  int64_t early_stop_count = 0;
};

void train_forest(NodeRun& node, int64_t forest_idx) {
  const TrainTreeOptions& o = node.options;
  const int64_t seed = 42 + forest_idx;
  seed_all(seed);
  std::cout << forest_banner(forest_idx, node.actual_forests, seed, o.node_id()) << "\n";

  NetworkTraining training(HyperspectralNetOptions(node.num_bands, node.num_classes)
                               .num_filters(o.num_filters())
                               .num_blocks(o.num_blocks())
                               .base_filters(o.base_filters()),
                           o.lr(), o.device());
  HyperspectralNet& model = training.model;
  torch::optim::AdamW& optimizer = training.optimizer;
  ReduceLROnPlateau& scheduler = training.scheduler;
  const PassOptions pass = PassOptions().device(o.device());

  ForestBest best;
  int64_t epochs_without_improvement = 0;
  bool stopped_early = false;
  for (int64_t epoch = 1; epoch <= node.epochs; ++epoch) {
    if (const std::optional<double> rate = warmup_lr(o.lr(), epoch, o.warmup_epochs())) {
      for (auto& group : optimizer.param_groups()) group.options().set_lr(*rate);
    }
    const double loss = train_pass(*model, node.train_loader, node.criterion, optimizer, nullptr, pass).item<double>();
    if (epoch > o.warmup_epochs()) scheduler.step(loss);

    if (o.val_interval() == 0) throw ValueError("integer division or modulo by zero");
    if (epoch % o.val_interval() != 0 && epoch != node.epochs) {
      epoch_bar(epoch, node.epochs, loss, EpochBarOptions().interval(o.val_interval()));
      continue;
    }
    const Evaluation v = eval_pass(*model, node.val_loader, &node.criterion, pass);
    const double v_loss = v.loss->item<double>();
    const MetricSet val = compute_node_metrics(v.output.cpu(), v.labels.cpu(), node.num_classes);
    if (best.state.offer(val.miou, *model)) {
      best.epoch = epoch;
      best.oa = val.oa;
      best.aa = val.aa;
      best.kappa = val.kappa;
      epochs_without_improvement = 0;
    } else {
      epochs_without_improvement += o.val_interval();
    }
    epoch_bar(epoch, node.epochs, loss,
              EpochBarOptions()
                  .val_loss(v_loss)
                  .oa(val.oa)
                  .miou(val.miou)
                  .aa(val.aa)
                  .kappa(val.kappa)
                  .interval(o.val_interval()));
    if (node.csv_path) {
      std::vector<std::string> row = {o.node_id(), std::to_string(forest_idx + 1), std::to_string(epoch),
                                      fixed(loss, 6), fixed(v_loss, 6)};
      for (std::string& field : metric_fields(val, 6)) row.push_back(std::move(field));
      append_history_row(*node.csv_path, node.csv_header_written, row);
    }
    if (val.miou >= 0.99 && epoch >= o.min_epochs()) {
      std::cout << "  ⚡ Early stop: mIoU ≥ 0.99 at epoch " << epoch << "\n";
      stopped_early = true;
    } else if (epochs_without_improvement >= o.patience() && epoch >= o.min_epochs()) {
      std::cout << "  ⚡ Early stop: no improvement for " << o.patience() << " epochs at epoch " << epoch << "\n";
      stopped_early = true;
    }
    if (stopped_early) break;
  }
  if (stopped_early) ++node.early_stop_count;

  ForestEntry entry;
  entry.state_dict = best.state.kept_or_current(*model);
  std::cout << forest_done_line(forest_idx, node.actual_forests, best.state.best(), best.epoch, best.oa, best.aa,
                                best.kappa, _elapsed_str(node.global_start))
            << "\n";
  entry.global_to_local = node.train_ds.global_to_local;
  entry.local_to_global = node.train_ds.local_to_global;
  entry.num_classes = node.num_classes;
  entry.num_bands = node.num_bands;
  entry.num_filters = o.num_filters();
  entry.num_blocks = o.num_blocks();
  entry.base_filters = o.base_filters();
  node.forest_models.push_back(std::move(entry));
  node.forest_mious.push_back(best.state.best());
}

std::string class_list(const std::vector<int64_t>& classes) {
  std::string text = "[";
  for (size_t i = 0; i < classes.size(); ++i) text += (i ? ", " : "") + std::to_string(classes[i]);
  return text + "]";
}

}  // namespace

NodeDataset::NodeDataset(const at::Tensor& data_, const at::Tensor& labels, const std::vector<int64_t>& node_classes,
                         const at::Tensor& split_coords)
    : data(data_) {
  if (labels.dim() != 2) {
    throw ValueError("labels must have exactly two axes (height, width), got " + std::to_string(labels.dim()));
  }
  const int64_t H = labels.size(0), W = labels.size(1);
  std::vector<int64_t> sorted = node_classes;
  std::sort(sorted.begin(), sorted.end());
  // A class listed twice keeps the later local id, at the place of its first entry.
  std::map<int64_t, int64_t> local_of;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const int64_t local = static_cast<int64_t>(i) + 1;
    if (local_of.emplace(sorted[i], local).second) {
      global_to_local.emplace_back(sorted[i], local);
    } else {
      local_of[sorted[i]] = local;
      for (auto& entry : global_to_local) {
        if (entry.first == sorted[i]) entry.second = local;
      }
    }
  }
  for (const auto& [global, local] : global_to_local) local_to_global.emplace_back(local, global);
  num_classes = static_cast<int64_t>(node_classes.size()) + 1;

  split_mask = at::zeros({H, W}, at::kLong);
  if (split_coords.numel() > 0 || split_coords.dim() > 1) {
    if (split_coords.dim() != 2 || split_coords.size(1) != 2) {
      throw ValueError("split_coords must be (row, column) pairs of exactly two values each");
    }
    const at::Tensor coords = split_coords.to(at::kLong).contiguous();
    const at::Tensor lab = labels.to(at::kLong).contiguous();
    auto xy = coords.accessor<int64_t, 2>();
    auto l = lab.accessor<int64_t, 2>();
    auto mask = split_mask.accessor<int64_t, 2>();
    for (int64_t i = 0; i < coords.size(0); ++i) {
      const int64_t r = checked_index(xy[i][0], H, 0), c = checked_index(xy[i][1], W, 1);
      auto it = local_of.find(l[r][c]);
      if (it != local_of.end()) mask[r][c] = it->second;
    }
  }
  num_pixels = (split_mask > 0).sum().item<int64_t>();
}

int64_t get_node_epochs(int64_t base_epochs, const std::vector<int64_t>& node_classes, int64_t total_classes) {
  const auto k = static_cast<int64_t>(node_classes.size());
  if (k == total_classes) return base_epochs;
  if (total_classes == 0) throw ValueError("division by zero");
  const auto scaled = static_cast<int64_t>(static_cast<double>(base_epochs * k) / static_cast<double>(total_classes));
  // Floor division, as for a negative budget too.
  const int64_t half = base_epochs >= 0 ? base_epochs / 2 : -((-base_epochs + 1) / 2);
  return scaled > half ? scaled : half;
}

MetricSet compute_node_metrics(const at::Tensor& pred, const at::Tensor& target, int64_t num_classes) {
  at::NoGradGuard no_grad;
  const at::Tensor labelled = target != 0;
  const at::Tensor pred_m = pred.argmax(1).masked_select(labelled);
  const at::Tensor target_m = target.masked_select(labelled);
  MetricSet m = score_labelled(pred_m, target_m, num_classes).metrics;
  const int64_t n = target_m.numel();
  if (n == 0) return m;
  // Chance agreement summed as count_pred / n * count_target / n, left to right.
  const double total = static_cast<double>(n);
  double pe_sum = 0.0;
  for (int64_t c = 1; c < num_classes; ++c) {
    const double n_pred = static_cast<double>((pred_m == c).sum().item<int64_t>());
    const double n_target = static_cast<double>((target_m == c).sum().item<int64_t>());
    pe_sum += n_pred / total * n_target / total;
  }
  m.kappa = 1 - pe_sum > 1e-10 ? (m.oa - pe_sum) / (1 - pe_sum + 1e-10) : 0.0;
  return m;
}

std::string _colorize_metric(const std::string& name, double value) {
  const char* colour = value >= 0.9 ? GREEN : value >= 0.7 ? YELLOW : RED;
  return std::string(colour) + name + " " + fixed(value, 4) + RESET;
}

std::string _elapsed_str(double start) {
  const double elapsed = now_seconds() - start;
  const auto seconds = static_cast<int64_t>(std::trunc(elapsed));
  auto floor_divmod = [](int64_t a, int64_t b) {
    int64_t q = a / b, r = a % b;
    if (r != 0 && (r < 0) != (b < 0)) {
      --q;
      r += b;
    }
    return std::pair{q, r};
  };
  const auto [hours, rest] = floor_divmod(seconds, 3600);
  const auto [minutes, secs] = floor_divmod(rest, 60);
  if (hours > 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m " + std::to_string(secs) + "s";
  if (minutes > 0) return std::to_string(minutes) + "m " + std::to_string(secs) + "s";
  return std::to_string(secs) + "s";
}

std::string node_summary(const std::string& node_id, const std::vector<double>& m, int64_t early_stop_count,
                         int64_t actual_forests, const std::string& total_time) {
  const double n = static_cast<double>(m.size());
  double sum = 0.0;
  for (double x : m) sum += x;
  const double mean = sum / n;
  double std_dev = 0.0;
  if (m.size() >= 2) {
    double sq = 0.0;
    for (double x : m) sq += (x - mean) * (x - mean);
    std_dev = std::sqrt(sq / n);
  }
  // Ties go to the lowest forest index.
  const size_t best = static_cast<size_t>(std::max_element(m.begin(), m.end()) - m.begin());
  const size_t worst = static_cast<size_t>(std::min_element(m.begin(), m.end()) - m.begin());
  std::string mious_str;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i > 0) mious_str += "  ";
    mious_str += _c(fixed(m[i], 4), m[i] >= 0.65 ? GREEN : m[i] >= 0.45 ? YELLOW : RED);
  }
  std::ostringstream out;
  out << "\n  " << BOLD << "Node '" << node_id << "'" << RESET << " — " << actual_forests << " forests trained in "
      << total_time << "\n";
  out << "  mIoU  " << mious_str << "   " << GRAY << "mean " << fixed(mean, 4) << " ± " << fixed(std_dev, 4) << RESET
      << "\n";
  out << "  " << GREEN << "Best" << RESET << ": Forest " << best + 1 << " (" << fixed(m[best], 4) << ")  " << RED
      << "Worst" << RESET << ": Forest " << worst + 1 << " (" << fixed(m[worst], 4) << ")  " << GRAY
      << "Early stops: " << early_stop_count << "/" << actual_forests << RESET << "\n\n";
  return out.str();
}

std::optional<double> warmup_lr(double lr, int64_t epoch, int64_t warmup_epochs) {
  if (warmup_epochs <= 0 || epoch > warmup_epochs) return std::nullopt;
  return lr * (static_cast<double>(epoch) / static_cast<double>(warmup_epochs));
}

NodeInfo train_node(const TreeNode& node, const at::Tensor& data, const at::Tensor& labels, int64_t total_classes,
                    const at::Tensor& train_coords, const at::Tensor& val_coords,
                    const std::optional<at::Tensor>& fp_map, const TrainTreeOptions& options) {
  const std::vector<int64_t>& node_classes = node.classes;
  const int64_t num_classes = static_cast<int64_t>(node_classes.size()) + 1;
  const int64_t num_bands = data.size(0);
  const int64_t epochs = get_node_epochs(options.base_epochs(), node_classes, total_classes);
  const double node_start = now_seconds();
  const double global_start = options.global_start().value_or(node_start);
  const int64_t actual_forests = node_classes.size() <= 2 ? std::min(options.leaf_forests(), options.num_forests())
                                                          : options.num_forests();

  const NodeDataset train_ds(data, labels, node_classes, train_coords);
  const NodeDataset val_ds(data, labels, node_classes, val_coords);
  // Networks trained on no pixel would learn from a NaN loss.
  if (actual_forests > 0 && train_ds.num_pixels == 0) {
    throw ValueError("node '" + options.node_id() + "': no training pixel of its classes " + class_list(node_classes));
  }
  std::cout << node_banner(options.node_id(), node_classes, num_classes, epochs, actual_forests, options.loss_type(),
                           options.focal_gamma(), train_ds.num_pixels, val_ds.num_pixels)
            << "\n";

  SampleLoader<const NodeDataset> train_loader(train_ds);
  SampleLoader<const NodeDataset> val_loader(val_ds);
  const std::shared_ptr<Criterion> criterion = build_criterion(options.loss_type(), options.focal_gamma(), 0);

  NodeRun run{options, train_ds, train_loader, val_loader, *criterion, num_classes, num_bands, epochs,
              actual_forests, global_start, std::nullopt, false, {}, {}, 0};
  if (options.out_dir()) run.csv_path = join_path(*options.out_dir(), "training_history.csv");
  for (int64_t forest_idx = 0; forest_idx < actual_forests; ++forest_idx) train_forest(run, forest_idx);
  if (!run.forest_mious.empty()) {
    std::cout << node_summary(options.node_id(), run.forest_mious, run.early_stop_count, actual_forests,
                              _elapsed_str(node_start));
  }

  NodeInfo info;
  if (node.has_children() && fp_map) {
    std::cout << "\n  Training RUZI router for node '" << options.node_id() << "' ...\n";
    std::optional<RUZIRouter> router = train_router(node, labels, train_coords, val_coords, *fp_map,
                                                    TrainRouterOptions()
                                                        .d_model(options.ssm_d_model())
                                                        .epochs(200)
                                                        .lr(0.001)
                                                        .device(options.device()));
    if (router) {
      info.router_state = cpu_copy(state_dict(**router));
      std::cout << "  Router trained.\n";
    } else {
      std::cout << "  Router skipped (too few pixels).\n";
    }
  }
  std::cout << std::flush;
  info.forests = std::move(run.forest_models);
  info.node_classes = node_classes;
  info.num_classes = num_classes;
  info.num_bands = num_bands;
  info.num_filters = options.num_filters();
  info.num_blocks = options.num_blocks();
  info.base_filters = options.base_filters();
  info.d_model = options.ssm_d_model();
  return info;
}

TrainedModels train_tree(const TreeNode& tree, const at::Tensor& data, const at::Tensor& labels, int64_t total_classes,
                         const at::Tensor& train_coords, const at::Tensor& val_coords,
                         const std::optional<at::Tensor>& fp_map, const TrainTreeOptions& options) {
  TrainTreeOptions o = options;
  if (!o.global_start()) o.global_start(now_seconds());
  TrainedModels trained_models;
  trained_models.emplace_back(o.node_id(), train_node(tree, data, labels, total_classes, train_coords, val_coords,
                                                      fp_map, o));
  const std::string id = o.node_id();
  auto descend = [&](const std::shared_ptr<TreeNode>& child, const std::string& child_id) {
    if (!child || child->classes.size() <= 1) return;
    TrainedModels sub = train_tree(*child, data, labels, total_classes, train_coords, val_coords, fp_map,
                                   TrainTreeOptions(o).node_id(child_id));
    for (auto& entry : sub) trained_models.push_back(std::move(entry));
  };
  descend(tree.left, left_id(id));
  descend(tree.right, right_id(id));
  return trained_models;
}

}  // namespace orvane
