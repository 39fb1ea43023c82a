// The records of the tree method: the class tree, what the tree trainer keeps of every trained
// node and forest, and their conversion to and from the file value tree. Key names, their order
// and their kinds are those of the model bundle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/core/params.h"
#include "orvane/io/value.h"

namespace orvane {

// A node of the class tree: the global class ids under it and its two children, both present
// (an inner node) or both absent (its forests' output is final, or a single class).
struct TreeNode {
  std::vector<int64_t> classes;
  std::shared_ptr<TreeNode> left;
  std::shared_ptr<TreeNode> right;

  bool has_children() const { return left != nullptr && right != nullptr; }
};

// Class-id maps keep their insertion order (ascending global id, ascending local id).
using IdMap = std::vector<std::pair<int64_t, int64_t>>;

// One trained network of a node: its best parameters (CPU copies) and its constructor values.
struct ForestEntry {
  ParamMap state_dict;
  IdMap global_to_local;
  IdMap local_to_global;
  int64_t num_classes = 0;
  int64_t num_bands = 0;
  int64_t num_filters = 0;
  int64_t num_blocks = 0;
  int64_t base_filters = 0;
};

// Everything trained for one node: its forests in training order and its router, when it has one.
struct NodeInfo {
  std::vector<ForestEntry> forests;
  std::optional<ParamMap> router_state;
  std::vector<int64_t> node_classes;
  int64_t num_classes = 0;
  int64_t num_bands = 0;
  int64_t num_filters = 0;
  int64_t num_blocks = 0;
  int64_t base_filters = 0;
  int64_t d_model = 0;
};

// Node id -> node record, in the pre-order the nodes were trained.
using TrainedModels = std::vector<std::pair<std::string, NodeInfo>>;

// The record of `node_id`, or nullptr when that node was not trained.
const NodeInfo* find_node(const TrainedModels& models, const std::string& node_id);

// Id of a child: the parent's id with "_L" or "_R" appended.
std::string left_id(const std::string& node_id);
std::string right_id(const std::string& node_id);

// Conversions to the value tree. Every node is written with classes, left and right.
Value tree_value(const TreeNode& node);
Value forest_entry_value(const ForestEntry& entry);
Value node_info_value(const NodeInfo& info);
Value trained_models_value(const TrainedModels& models);

// Conversions back. `where` names the place inside the file for messages ("tree['left']",
// "trained_models['root']['forests'][0]"); a missing key, a value of the wrong kind, or a class id
// below 1 is a ValueError "<where>: <what is wrong>". A single-class node may lack left and right.
TreeNode tree_from_value(const Value& value, const std::string& where = "tree");
ForestEntry forest_entry_from_value(const Value& value, const std::string& where);
NodeInfo node_info_from_value(const Value& value, const std::string& where);
TrainedModels trained_models_from_value(const Value& value, const std::string& where = "trained_models");

// Checks the shape of a class tree: class ids distinct and at least 1; a node of several classes
// has two children or none; the children's classes are non-empty, disjoint and together the
// parent's. With `num_classes`, the root must also hold exactly the ids 1 .. num_classes - 1.
// A ValueError naming the node ("root_L") and the fault.
void check_tree(const TreeNode& root, std::optional<int64_t> num_classes = std::nullopt);

// The ids in pre-order that the tree trainer trains: the root, then every child of more than one
// class, left subtree before right.
std::vector<std::string> trained_node_ids(const TreeNode& root);

}  // namespace orvane
