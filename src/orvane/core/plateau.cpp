#include "orvane/core/plateau.h"

#include <algorithm>
#include <limits>

#include "orvane/core/errors.h"

namespace orvane {

ReduceLROnPlateau::ReduceLROnPlateau(torch::optim::Optimizer& optimizer, PlateauOptions options)
    : optimizer_(optimizer), options_(std::move(options)) {
  if (options_.factor() >= 1.0) throw ValueError("Factor should be < 1.0.");
  if (options_.mode() != "min" && options_.mode() != "max") {
    throw ValueError("mode " + options_.mode() + " is unknown!");
  }
  const double inf = std::numeric_limits<double>::infinity();
  best_ = options_.mode() == "min" ? inf : -inf;
}

bool ReduceLROnPlateau::is_better(double a) const {
  if (options_.mode() == "min") return a < best_ * (1.0 - options_.threshold());
  return a > best_ * (options_.threshold() + 1.0);
}

bool ReduceLROnPlateau::step(double metric) {
  ++last_epoch_;
  if (is_better(metric)) {
    best_ = metric;
    num_bad_epochs_ = 0;
  } else {
    ++num_bad_epochs_;
  }
  if (cooldown_counter_ > 0) {
    --cooldown_counter_;
    num_bad_epochs_ = 0;
  }
  if (num_bad_epochs_ <= options_.patience()) return false;
  bool reduced = false;
  for (auto& group : optimizer_.param_groups()) {
    double old_lr = group.options().get_lr();
    double new_lr = std::max(old_lr * options_.factor(), options_.min_lr());
    if (old_lr - new_lr > options_.eps()) {
      group.options().set_lr(new_lr);
      reduced = true;
    }
  }
  cooldown_counter_ = options_.cooldown();
  num_bad_epochs_ = 0;
  return reduced;
}

}  // namespace orvane
