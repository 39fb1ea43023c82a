// Converting a module's tensors to another memory layout, as moving a module to a memory format does.
#pragma once

#include <torch/nn/module.h>

namespace orvane {

// Every parameter and buffer with four or five dimensions (the module's own and its children's)
// is given `format`; the others keep theirs. Keys, shapes and values stay the same. Convert before
// an optimiser is built over the parameters.
void to_memory_format(torch::nn::Module& module, at::MemoryFormat format);

}  // namespace orvane
