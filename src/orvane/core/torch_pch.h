// Heavy headers shared by every translation unit of the library, compiled once.
#pragma once
#include <ATen/ATen.h>
#include <torch/nn.h>
#include <torch/optim.h>
#include <torch/types.h>
#include <string>
#include <vector>
