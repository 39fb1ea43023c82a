// The model bundle: the one file through which a trained tree model passes from grovecmd to
// predict. A plain pickle (protocol 4) of one map with the keys trained_models, tree, ssm_state,
// d_model and d_state, in that order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvane/core/params.h"
#include "orvane/ruru/treenode.h"

namespace orvane {

struct ModelBundle {
  TrainedModels trained_models;
  TreeNode tree;
  // Absent only in a bundle that was written without an encoder (read, never written so).
  std::optional<ParamMap> ssm_state;
  int64_t d_model = 64;
  int64_t d_state = 16;
};

Value bundle_value(const ModelBundle& bundle);

// Written whole: a failed write leaves an earlier bundle at `path` intact.
void write_bundle(const std::string& path, const ModelBundle& bundle);

// Reads a bundle with the guarded reader. `trained_models` and `tree` are required; a missing or
// none `ssm_state` stays absent; `d_model` and `d_state` default to 64 and 16. Every fault is a
// FileError "cannot read '<path>': <where inside>: <what>".
ModelBundle read_bundle(const std::string& path);
ModelBundle bundle_from_value(const Value& value);

}  // namespace orvane
