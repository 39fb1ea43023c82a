/*
 * Draws a loader's seed by filling a zero-dimensional CPU tensor.
 */
#include "orvane/core/loader.h"

namespace orvane {

// Each call advances the global generator, so an extra call shifts later draws.
int64_t draw_loader_seed() { return at::empty({}, at::kLong).random_().item<int64_t>(); }

}  // namespace orvane
