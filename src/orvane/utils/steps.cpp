#include "orvane/utils/steps.h"

#include "orvane/core/autocast.h"

namespace orvane {

at::Tensor train_batch(HyperspectralNetImpl& model, Criterion& criterion, torch::optim::Optimizer& optimizer,
                       GradScaler* scaler, const at::Tensor& data, const at::Tensor& labels, bool fp16) {
  optimizer.zero_grad();
  at::Tensor loss;
  {
    AutocastGuard region(fp16);
    loss = criterion.forward(model.forward(data), labels);
  }
  if (scaler) {
    scaler->scale(loss).backward();
    scaler->step(optimizer);
    scaler->update();
  } else {
    loss.backward();
    optimizer.step();
  }
  return loss;
}

Evaluation eval_batch(HyperspectralNetImpl& model, Criterion* criterion, const at::Tensor& data,
                      const at::Tensor& labels, bool fp16) {
  Evaluation e;
  e.labels = labels;
  AutocastGuard region(fp16);
  e.output = model.forward(data);
  if (criterion) e.loss = criterion->forward(e.output, labels);
  return e;
}

}  // namespace orvane
