#include "orvane/ruru/encwarm.h"

#include <torch/nn/functional/loss.h>
#include <torch/nn/modules/linear.h>
#include <torch/optim/adamw.h>

#include <algorithm>
#include <iostream>
#include <utility>

#include "orvane/io/archive.h"
#include "orvane/core/errors.h"
#include "orvane/core/fmt.h"
#include "orvane/core/params.h"
#include "orvane/core/plateau.h"
#include "orvane/utils/display.h"

namespace orvane {
namespace {

int64_t rows_of(const at::Tensor& coords) {
  // Comes before the shape test, so an empty tensor of any shape counts as no pixels.
  if (coords.numel() == 0) return 0;
  if (coords.dim() != 2 || coords.size(1) != 2) {
    throw ValueError("pixel coordinates must be an n x 2 array of (row, column) pairs");
  }
  return coords.size(0);
}

// Spectra (n x C, in the order of `coords`) and targets (n) of a coordinate array, where the
// scene and the label map lie.
std::pair<at::Tensor, at::Tensor> extract(const at::Tensor& data, const at::Tensor& labels, const at::Tensor& coords) {
  // An empty array may lack the second axis that select needs, so it is replaced by a 0 x 2 one,
  // which yields empty results.
  at::Tensor c = rows_of(coords) == 0 ? at::zeros({0, 2}, at::kLong) : coords.to(at::kLong);
  at::Tensor r = c.select(1, 0).to(data.device()), col = c.select(1, 1).to(data.device());
  // Indexing rows and columns together picks n pixels from the C x H x W scene as C x n; the
  // transpose puts one spectrum in each row.
  at::Tensor spectra = data.index({torch::indexing::Slice(), r, col}).t();
  at::Tensor targets = labels.index({r.to(labels.device()), col.to(labels.device())});
  return {spectra, targets};
}

}  // namespace

SpectralSSMEncoder pretrain_ssm(const at::Tensor& data, const at::Tensor& labels, const at::Tensor& train_coords,
                                const at::Tensor& val_coords, const PretrainSSMOptions& options) {
  const at::Device device = options.device();
  const int64_t batch_size = options.batch_size();
  const int64_t epochs = options.epochs();
  if (batch_size < 1) throw ValueError("batch_size must be at least 1");
  // The mean loss and the accuracy would divide by zero: refuse before anything is trained or saved.
  const int64_t n_train_coords = rows_of(train_coords), n_val_coords = rows_of(val_coords);
  if (epochs >= 1 && n_train_coords == 0) throw ValueError("no training pixels to pretrain the encoder on");
  if (epochs >= 10 && n_val_coords == 0) {
    throw ValueError("no validation pixels to score the encoder on (it is scored every 10 epochs)");
  }

  // The class count comes from the whole label map, not from the training pixels.
  const int64_t num_classes = options.num_classes() ? *options.num_classes() : labels.max().item<int64_t>() + 1;

  // Encoder first, then the head: the order of the initial-weight draws.
  SpectralSSMEncoder encoder(SpectralSSMEncoderOptions().d_model(options.d_model()).d_state(options.d_state()));
  encoder->to(device);
  torch::nn::Linear head(options.d_model(), num_classes);
  head->to(device);
  std::vector<at::Tensor> params = encoder->parameters();
  for (const at::Tensor& p : head->parameters()) params.push_back(p);
  torch::optim::AdamW optimizer(params, torch::optim::AdamWOptions(options.lr()).weight_decay(1e-4));
  ReduceLROnPlateau scheduler(optimizer, PlateauOptions().mode("max").patience(20).factor(0.5).min_lr(1e-5));

  // The spectra and targets of both pixel sets, gathered once.
  auto [train_spectra, train_y] = extract(data, labels, train_coords);
  auto [val_spectra, val_y] = extract(data, labels, val_coords);
  val_y = val_y.to(device);
  const int64_t n_train = train_spectra.size(0);
  const int64_t n_val = val_spectra.size(0);

  auto encode_batch = [&](const at::Tensor& spectra_batch) {
    at::Tensor x_4d = spectra_batch.unsqueeze(-1).unsqueeze(-1).to(device);
    return encoder->forward(x_4d).squeeze(-1).squeeze(-1);
  };

  // Only a validation accuracy above the best so far (0 at the start) keeps a state.
  BestState best;

  print_section_header("Pre-training SSM Encoder");
  std::cout << "    d_model=" << options.d_model() << "  d_state=" << options.d_state() << "  epochs=" << epochs
            << "  batch_size=" << batch_size << "\n"
            << "    Train pixels: " << n_train_coords << "  |  Val pixels: " << n_val_coords << std::endl;

  // One shuffled pass over the training pixels per epoch; every 10th epoch is scored on the
  // validation pixels, and the score steps the scheduler.
  for (int64_t epoch = 1; epoch <= epochs; ++epoch) {
    encoder->train();
    head->train();
    const at::Tensor perm = torch::randperm(n_train, at::TensorOptions().dtype(at::kLong));
    double loss_sum = 0.0;
    int64_t batches = 0;
    for (int64_t start = 0; start < n_train; start += batch_size) {
      at::Tensor idx = perm.slice(0, start, std::min(start + batch_size, n_train));
      at::Tensor xb = train_spectra.index({idx.to(train_spectra.device())});
      at::Tensor yb = train_y.index({idx.to(train_y.device())}).to(device);
      at::Tensor loss = torch::nn::functional::cross_entropy(head->forward(encode_batch(xb)), yb);
      optimizer.zero_grad();
      loss.backward();
      optimizer.step();
      loss_sum += loss.item<double>();
      ++batches;
    }
    // Every batch weighs the same, the short last one included.
    const double avg_loss = loss_sum / static_cast<double>(batches);

    if (epoch % 10 != 0) continue;
    encoder->eval();
    head->eval();
    int64_t correct = 0, seen = 0;
    {
      torch::NoGradGuard no_grad;
      for (int64_t start = 0; start < n_val; start += batch_size) {
        const int64_t end = std::min(start + batch_size, n_val);
        // Class 0 is among the scored outputs: a pixel predicted as 0 is a miss.
        at::Tensor pred = head->forward(encode_batch(val_spectra.slice(0, start, end))).argmax(1);
        correct += (pred == val_y.slice(0, start, end)).sum().item<int64_t>();
        seen += pred.size(0);
      }
    }
    const double val_acc = static_cast<double>(correct) / static_cast<double>(seen);
    scheduler.step(val_acc);
    const double current_lr = optimizer.param_groups()[0].options().get_lr();
    std::cout << "  Epoch " << pad_left(std::to_string(epoch), 4) << " | Loss: " << fixed(avg_loss, 4)
              << " | Val Acc: " << fixed(val_acc, 4) << " | LR: " << sci(current_lr, 1) << std::endl;
    best.offer(val_acc, *encoder);
  }

  // The kept state, or the final weights when no validation scored above 0; the file is written
  // only here.
  const ParamMap best_state = best.kept_or_current(*encoder);
  load_state_dict(*encoder, best_state);
  save_param_map(options.save_path(), best_state);

  std::cout << "\nSSM pre-trained | Best Val Acc: " << fixed(best.best(), 4) << " | Saved → " << options.save_path()
            << std::endl;
  return encoder;
}

ParamMap read_encoder_weights(const std::string& path, int64_t d_model, int64_t d_state) {
  ParamMap weights = load_param_map(path);
  try {
    check_state_map(weights, fresh_state([&] {
                      return SpectralSSMEncoder(SpectralSSMEncoderOptions().d_model(d_model).d_state(d_state)).ptr();
                    }),
                    "cannot use '" + path + "'",
                    "SpectralSSMEncoder of d_model " + std::to_string(d_model) + " and d_state " + std::to_string(d_state));
  } catch (const ValueError& e) {
    throw FileError(e.what());
  }
  return weights;
}

}  // namespace orvane
