#include "orvane/ruru/treenode.h"

#include <set>

#include "orvane/io/archive.h"
#include "orvane/core/errors.h"
#include "orvane/core/fmt.h"

namespace orvane {

namespace {

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ValueError(where + ": " + what);
}

std::string at_key(const std::string& where, const std::string& key) { return where + "['" + key + "']"; }

const Value& field(const Value& map, const std::string& where, const std::string& key) {
  if (!map.is_map()) fail(where, std::string("expected a map, got a ") + kind_name(map.kind()));
  const Value* v = map.find(key);
  if (v == nullptr) fail(where, "missing key '" + key + "'");
  return *v;
}

int64_t int_field(const Value& map, const std::string& where, const std::string& key) {
  const Value& v = field(map, where, key);
  if (!v.is_int()) fail(at_key(where, key), std::string("expected an int, got a ") + kind_name(v.kind()));
  return v.as_int();
}

std::vector<int64_t> class_list(const Value& v, const std::string& where) {
  if (!v.is_list()) fail(where, std::string("expected a list, got a ") + kind_name(v.kind()));
  std::vector<int64_t> ids;
  for (size_t i = 0; i < v.as_list().size(); ++i) {
    const Value& item = v.as_list()[i];
    const std::string place = where + "[" + std::to_string(i) + "]";
    if (!item.is_int()) fail(place, std::string("expected an int, got a ") + kind_name(item.kind()));
    if (item.as_int() < 1) fail(place, "class id " + std::to_string(item.as_int()) + " is below 1");
    ids.push_back(item.as_int());
  }
  return ids;
}

ParamMap param_map_from(const Value& v, const std::string& where) {
  try {
    return to_param_map(v);
  } catch (const TypeError& e) {
    fail(where, e.what());
  }
}

Value id_map_value(const IdMap& ids) {
  ValueMap m;
  for (const auto& [from, to] : ids) m.set(from, to);
  return m;
}

// Both sides of every pair are class ids (global or local), so each is at least 1.
IdMap id_map_from(const Value& v, const std::string& where) {
  if (!v.is_map()) fail(where, std::string("expected a map, got a ") + kind_name(v.kind()));
  IdMap ids;
  for (const auto& [key, value] : v.as_map()) {
    const std::string place = where + "[" + key_text(key) + "]";
    const int64_t* from = std::get_if<int64_t>(&key);
    if (from == nullptr) fail(place, "expected an int key, got a text");
    if (!value.is_int()) fail(place, std::string("expected an int, got a ") + kind_name(value.kind()));
    if (*from < 1 || value.as_int() < 1) fail(place, "class id below 1");
    ids.emplace_back(*from, value.as_int());
  }
  return ids;
}

Value int_list_value(const std::vector<int64_t>& ids) {
  ValueList l;
  for (int64_t id : ids) l.emplace_back(id);
  return l;
}

void collect_ids(const TreeNode& node, const std::string& id, std::vector<std::string>& out) {
  out.push_back(id);
  if (node.left && node.left->classes.size() > 1) collect_ids(*node.left, left_id(id), out);
  if (node.right && node.right->classes.size() > 1) collect_ids(*node.right, right_id(id), out);
}

void check_node(const TreeNode& node, const std::string& id) {
  std::set<int64_t> seen;
  for (int64_t c : node.classes) {
    if (c < 1) fail(id, "class id " + std::to_string(c) + " is below 1");
    if (!seen.insert(c).second) fail(id, "class " + std::to_string(c) + " is listed twice");
  }
  if (node.classes.empty()) fail(id, "the node has no classes");
  if ((node.left == nullptr) != (node.right == nullptr)) fail(id, "the node has exactly one child");
  if (!node.has_children()) return;
  if (node.classes.size() < 2) fail(id, "a node of one class has children");
  std::set<int64_t> left(node.left->classes.begin(), node.left->classes.end());
  std::set<int64_t> both = left;
  for (int64_t c : node.right->classes) {
    if (left.count(c) != 0) fail(id, "class " + std::to_string(c) + " lies under both children");
    both.insert(c);
  }
  if (node.left->classes.empty() || node.right->classes.empty()) fail(id, "a child has no classes");
  if (both != seen) fail(id, "the children's classes are not the node's classes");
  check_node(*node.left, left_id(id));
  check_node(*node.right, right_id(id));
}

}  // namespace

const NodeInfo* find_node(const TrainedModels& models, const std::string& node_id) {
  for (const auto& [id, info] : models) {
    if (id == node_id) return &info;
  }
  return nullptr;
}

std::string left_id(const std::string& node_id) { return node_id + "_L"; }
std::string right_id(const std::string& node_id) { return node_id + "_R"; }

Value tree_value(const TreeNode& node) {
  ValueMap m;
  m.set("classes", int_list_value(node.classes));
  m.set("left", node.left ? tree_value(*node.left) : Value());
  m.set("right", node.right ? tree_value(*node.right) : Value());
  return m;
}

Value forest_entry_value(const ForestEntry& entry) {
  ValueMap m;
  m.set("state_dict", param_map_value(entry.state_dict));
  m.set("global_to_local", id_map_value(entry.global_to_local));
  m.set("local_to_global", id_map_value(entry.local_to_global));
  m.set("num_classes", entry.num_classes);
  m.set("num_bands", entry.num_bands);
  m.set("num_filters", entry.num_filters);
  m.set("num_blocks", entry.num_blocks);
  m.set("base_filters", entry.base_filters);
  return m;
}

Value node_info_value(const NodeInfo& info) {
  ValueList forests;
  for (const ForestEntry& f : info.forests) forests.push_back(forest_entry_value(f));
  ValueMap m;
  m.set("forests", std::move(forests));
  m.set("router_state", info.router_state ? param_map_value(*info.router_state) : Value());
  m.set("node_classes", int_list_value(info.node_classes));
  m.set("num_classes", info.num_classes);
  m.set("num_bands", info.num_bands);
  m.set("num_filters", info.num_filters);
  m.set("num_blocks", info.num_blocks);
  m.set("base_filters", info.base_filters);
  m.set("d_model", info.d_model);
  return m;
}

Value trained_models_value(const TrainedModels& models) {
  ValueMap m;
  for (const auto& [id, info] : models) m.set(id, node_info_value(info));
  return m;
}

TreeNode tree_from_value(const Value& value, const std::string& where) {
  TreeNode node;
  node.classes = class_list(field(value, where, "classes"), at_key(where, "classes"));
  auto child = [&](const char* key) -> std::shared_ptr<TreeNode> {
    const Value* v = value.find(key);
    if (v == nullptr) {
      if (node.classes.size() > 1) fail(where, std::string("missing key '") + key + "'");
      return nullptr;
    }
    if (v->is_none() || (v->is_map() && v->as_map().empty())) return nullptr;
    return std::make_shared<TreeNode>(tree_from_value(*v, at_key(where, key)));
  };
  node.left = child("left");
  node.right = child("right");
  return node;
}

ForestEntry forest_entry_from_value(const Value& value, const std::string& where) {
  ForestEntry e;
  e.state_dict = param_map_from(field(value, where, "state_dict"), at_key(where, "state_dict"));
  e.global_to_local = id_map_from(field(value, where, "global_to_local"), at_key(where, "global_to_local"));
  e.local_to_global = id_map_from(field(value, where, "local_to_global"), at_key(where, "local_to_global"));
  e.num_classes = int_field(value, where, "num_classes");
  e.num_bands = int_field(value, where, "num_bands");
  e.num_filters = int_field(value, where, "num_filters");
  e.num_blocks = int_field(value, where, "num_blocks");
  e.base_filters = int_field(value, where, "base_filters");
  return e;
}

NodeInfo node_info_from_value(const Value& value, const std::string& where) {
  NodeInfo info;
  const std::string forests_at = at_key(where, "forests");
  const Value& forests = field(value, where, "forests");
  if (!forests.is_list()) fail(forests_at, std::string("expected a list, got a ") + kind_name(forests.kind()));
  for (size_t i = 0; i < forests.as_list().size(); ++i) {
    info.forests.push_back(forest_entry_from_value(forests.as_list()[i], forests_at + "[" + std::to_string(i) + "]"));
  }
  const Value& router = field(value, where, "router_state");
  if (!router.is_none()) info.router_state = param_map_from(router, at_key(where, "router_state"));
  info.node_classes = class_list(field(value, where, "node_classes"), at_key(where, "node_classes"));
  info.num_classes = int_field(value, where, "num_classes");
  info.num_bands = int_field(value, where, "num_bands");
  info.num_filters = int_field(value, where, "num_filters");
  info.num_blocks = int_field(value, where, "num_blocks");
  info.base_filters = int_field(value, where, "base_filters");
  info.d_model = int_field(value, where, "d_model");
  return info;
}

TrainedModels trained_models_from_value(const Value& value, const std::string& where) {
  if (!value.is_map()) fail(where, std::string("expected a map, got a ") + kind_name(value.kind()));
  TrainedModels models;
  for (const auto& [key, info] : value.as_map()) {
    const std::string* id = std::get_if<std::string>(&key);
    if (id == nullptr) fail(where + "[" + key_text(key) + "]", "expected a node id text");
    models.emplace_back(*id, node_info_from_value(info, where + "[" + quoted_text(*id, '\'') + "]"));
  }
  return models;
}

void check_tree(const TreeNode& root, std::optional<int64_t> num_classes) {
  check_node(root, "root");
  if (!num_classes) return;
  std::set<int64_t> have(root.classes.begin(), root.classes.end());
  std::set<int64_t> want;
  for (int64_t c = 1; c < *num_classes; ++c) want.insert(c);
  if (have != want) {
    fail("root", "the root must hold every class 1 .. " + std::to_string(*num_classes - 1));
  }
}

std::vector<std::string> trained_node_ids(const TreeNode& root) {
  std::vector<std::string> ids;
  collect_ids(root, "root", ids);
  return ids;
}

}  // namespace orvane
