#include "orvane/losses.h"

#include <torch/nn/functional/loss.h>

namespace orvane {

CEDiceLoss::CEDiceLoss(int64_t ignore_index) : ignore_index(ignore_index) {}

at::Tensor CEDiceLoss::forward(const at::Tensor& logits, const at::Tensor& target) {
  namespace F = torch::nn::functional;
  at::Tensor valid = target != ignore_index;
  // No labelled pixel: a zero that still back-propagates (zero gradients).
  if (!valid.any().item<bool>()) return logits.sum() * 0.0;

  at::Tensor ce = F::cross_entropy(logits, target, F::CrossEntropyFuncOptions().ignore_index(ignore_index));

  const int64_t K = logits.size(1);
  if (K < 2) return ce_weight * ce;
  // Probabilities and one-hot targets of the valid pixels only: P x K each.
  at::Tensor probs = at::softmax(logits, 1).movedim(1, -1).reshape({-1, K});
  at::Tensor mask = valid.reshape({-1});
  probs = probs.index({mask});
  at::Tensor one_hot = at::one_hot(target.reshape({-1}).index({mask}), K).to(probs.scalar_type());
  probs = probs.slice(1, 1);
  one_hot = one_hot.slice(1, 1);
  at::Tensor intersection = (probs * one_hot).sum(0);
  at::Tensor denominator = probs.sum(0) + one_hot.sum(0);
  at::Tensor dice = (2.0 * intersection + smooth) / (denominator + smooth);
  return ce_weight * ce + dice_weight * (1.0 - dice.mean());
}

}  // namespace orvane
