// Combined cross entropy and soft Dice loss over the labelled pixels.
#pragma once

#include "orvane/models/losses.h"

namespace orvane {

// 0.5 * cross entropy + 0.5 * (1 - soft Dice), both over the pixels whose target is not
// ignore_index. The Dice term averages the classes 1 .. K-1 (class 0 is the unlabelled value in
// every use), each pooled over the whole batch with smoothing 1 in numerator and denominator.
class CEDiceLoss : public Criterion {
 public:
  explicit CEDiceLoss(int64_t ignore_index = 0);
  at::Tensor forward(const at::Tensor& logits, const at::Tensor& target) override;

  int64_t ignore_index;
  double ce_weight = 0.5;
  double dice_weight = 0.5;
  double smooth = 1.0;
};

}  // namespace orvane
