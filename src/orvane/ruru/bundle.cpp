/*
 * Converts a model bundle to and from the value written to its pickle file, and checks a bundle
 * before networks are built from it. read_bundle refuses other kinds of file and tensors that are
 * not stored densely on their own; check_bundle compares the tree and the forests with the scene;
 * check_bundle_networks compares the saved parameter maps with those the networks would have. That
 * order matters, because the last step works from sizes the second has checked. Tree and
 * trained_models are matched through node ids spelled from the root, such as root_L_R.
 */
#include "orvane/ruru/bundle.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "orvane/io/archive.h"
#include "orvane/core/errors.h"
#include "orvane/core/fmt.h"
#include "orvane/datasets/cubeload.h"
#include "orvane/models/bandprint.h"
#include "orvane/models/fullseg.h"
#include "orvane/models/netsizes.h"
#include "orvane/ruru/gatehead.h"

namespace orvane {

namespace {

[[noreturn]] void fail(const std::string& where, const std::string& what) { throw ValueError(where + ": " + what); }

// Calls nest to spell a path: at_key("trained_models['root']", "forests") gives
// trained_models['root']['forests'].
std::string at_key(const std::string& where, const std::string& key) { return where + "['" + key + "']"; }

void check_size(const std::string& where, const char* key, int64_t value) {
  // An empty text from size_fault means that the size is accepted.
  const std::string fault = size_fault(key, value);
  if (!fault.empty()) fail(at_key(where, key), fault);
}

// "root", then "_L" or "_R" any number of times.
bool is_node_id(const std::string& id) {
  if (id.rfind("root", 0) != 0) return false;
  // Starts after "root" and takes two characters a step: "root_L_R" is tested at 4 and 6, "root"
  // alone passes with no step, "root_" fails because no letter follows, and "rootL" fails for want
  // of the underscore.
  for (size_t i = 4; i < id.size(); i += 2) {
    if (id[i] != '_' || i + 1 >= id.size() || (id[i + 1] != 'L' && id[i + 1] != 'R')) return false;
  }
  return true;
}

void index_nodes(const TreeNode& node, const std::string& id, int64_t depth,
                 std::map<std::string, const TreeNode*>& out) {
  // Tested before going down, so the recursion itself is bounded. The root has depth 0, hence a
  // node at depth kMaxTreeDepth still passes and one below it does not.
  if (depth > kMaxTreeDepth) fail(id, "the tree is deeper than " + std::to_string(kMaxTreeDepth) + " levels");
  for (int64_t c : node.classes) {
    if (c > kMaxClassId) {
      fail(id, "class id " + std::to_string(c) + " is above the largest class id taken, " + std::to_string(kMaxClassId));
    }
  }
  // The map holds pointers into the caller's tree and is valid only while that tree lives
  // unchanged.
  out[id] = &node;
  if (node.left) index_nodes(*node.left, left_id(id), depth + 1, out);
  if (node.right) index_nodes(*node.right, right_id(id), depth + 1, out);
}

std::string id_list(const std::vector<int64_t>& ids) {
  std::string out;
  for (int64_t id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
  return out;
}

// The forests of a node that the cascade runs: each rebuilds a network of the scene's bands whose
// local channels 1 .. k stand for the node's classes.
void check_forests(const NodeInfo& info, const TreeNode& node, const std::string& where, int64_t num_bands) {
  if (info.forests.empty()) fail(at_key(where, "forests"), "the node has no forest");
  // As sets, the node's classes and a forest's can be compared whatever their order in the tree.
  const std::set<int64_t> node_classes(node.classes.begin(), node.classes.end());
  for (size_t i = 0; i < info.forests.size(); ++i) {
    const ForestEntry& f = info.forests[i];
    const std::string at = at_key(where, "forests") + "[" + std::to_string(i) + "]";
    if (f.num_bands != num_bands) {
      fail(at_key(at, "num_bands"), "the forest was trained on " + std::to_string(f.num_bands) +
                                        " bands, the scene has " + std::to_string(num_bands) +
                                        ": the bundle was made for another scene");
    }
    check_size(at, "num_filters", f.num_filters);
    check_size(at, "num_blocks", f.num_blocks);
    check_size(at, "base_filters", f.base_filters);
    const std::string map_at = at_key(at, "local_to_global");
    std::set<int64_t> globals;
    for (size_t j = 0; j < f.local_to_global.size(); ++j) {
      const auto [local, global] = f.local_to_global[j];
      // Place j must hold local id j + 1, so the position in the list alone tells the output
      // channel.
      if (local != static_cast<int64_t>(j) + 1) {
        fail(map_at, "local ids must run 1 .. " + std::to_string(f.local_to_global.size()) + " in order, found " +
                         std::to_string(local) + " in place " + std::to_string(j + 1));
      }
      // Refuses a class foreign to the node and, through the failed insert, one named twice. For a
      // node of classes 2, 5 and 7, the pairs 1-2, 2-5, 3-7 pass, while 1-2, 2-2 stop here.
      if (node_classes.count(global) == 0 || !globals.insert(global).second) {
        fail(map_at, "local id " + std::to_string(local) + " maps to class " + std::to_string(global) +
                         ", the node's classes are " + id_list(node.classes) + " (each once)");
      }
    }
    // Foreign and repeated classes are already refused, so equal counts mean that every class of
    // the node is covered; 1-2, 2-5 for classes 2, 5 and 7 fails with 2 of 3.
    if (globals.size() != node_classes.size()) {
      fail(map_at, "maps onto " + std::to_string(globals.size()) + " of the node's " +
                       std::to_string(node_classes.size()) + " classes");
    }
    const int64_t k = static_cast<int64_t>(f.local_to_global.size());
    // Channel 0 stands for none of the node's classes, so k classes need k + 1 channels: 3
    // classes, 4 channels.
    if (f.num_classes != k + 1) {
      fail(at_key(at, "num_classes"), std::to_string(f.num_classes) + " does not fit " + std::to_string(k) +
                                          " local classes (it must be " + std::to_string(k + 1) + ")");
    }
    // With one map for all forests of a node, a given channel means the same class in each of
    // them.
    if (i > 0 && f.local_to_global != info.forests[0].local_to_global) {
      fail(map_at, "differs from that of forest 0 of the node");
    }
  }
}

// Every state map of the bundle with its place in the file.
template <typename F>
void for_each_state_map(const ModelBundle& bundle, F&& visit) {
  // Goes over all entries, including those of nodes the tree lacks, so their tensors are held to
  // the same storage rules.
  for (const auto& [id, info] : bundle.trained_models) {
    const std::string where = "trained_models['" + shown_text(id) + "']";
    for (size_t i = 0; i < info.forests.size(); ++i) {
      visit(at_key(at_key(where, "forests") + "[" + std::to_string(i) + "]", "state_dict"), info.forests[i].state_dict);
    }
    if (info.router_state) visit(at_key(where, "router_state"), *info.router_state);
  }
  if (bundle.ssm_state) visit(std::string("ssm_state"), *bundle.ssm_state);
}

// A tensor that the file's bytes pay for: its storage holds its values, in order, and no others,
// and no other tensor of the bundle shares it (the pickle memo can name one tensor many times).
void check_own_tensors(const ModelBundle& bundle) {
  // From a storage to the place of the first tensor found on it, which the message about sharing
  // names.
  std::map<const void*, std::string> owners;
  for_each_state_map(bundle, [&](const std::string& where, const ParamMap& state) {
    for (const auto& item : state) {
      const at::Tensor& t = item.value();
      const std::string at = where + "['" + shown_text(item.key()) + "']";
      // A 3 x 4 single-precision tensor must own exactly 48 bytes. The three tests below cover
      // different cases: strides that repeat or reorder values, a view that starts inside a
      // storage, and a storage larger or smaller than the tensor.
      const uint64_t values = static_cast<uint64_t>(t.numel()) * t.element_size();
      if (!t.is_contiguous() || t.storage_offset() != 0 || t.storage().nbytes() != values) {
        fail(at, "the tensor of " + std::to_string(values) + " bytes is not stored densely (its storage holds " +
                     std::to_string(t.storage().nbytes()) + " bytes, from element " +
                     std::to_string(t.storage_offset()) + ")");
      }
      // A tensor without values takes no bytes, so sharing its storage costs nothing.
      if (values == 0) continue;
      // The key is the storage object rather than the tensor, so two tensors with different shapes
      // over one storage still collide.
      auto [it, fresh] = owners.emplace(t.storage().unsafeGetStorageImpl(), at);
      if (!fresh) fail(at, "the tensor shares its storage with " + it->second);
    }
  });
}

// A parameter map of the encoder, as pretraining saves it: every key under "ssm.".
bool is_encoder_map(const Value& v) {
  // An empty map is not taken for encoder weights; read_bundle then reports it as a bundle without
  // 'trained_models'.
  if (!v.is_map() || v.as_map().size() == 0) return false;
  for (const auto& [key, item] : v.as_map()) {
    const auto* name = std::get_if<std::string>(&key);
    if (!name || name->rfind("ssm.", 0) != 0 || !item.is_tensor()) return false;
  }
  return true;
}

}  // namespace

Value bundle_value(const ModelBundle& bundle) {
  ValueMap m;
  m.set("trained_models", trained_models_value(bundle.trained_models));
  m.set("tree", tree_value(bundle.tree));
  // The key is written even without encoder weights; bundle_from_value takes a missing key and a
  // none alike.
  m.set("ssm_state", bundle.ssm_state ? param_map_value(*bundle.ssm_state) : Value());
  m.set("d_model", bundle.d_model);
  m.set("d_state", bundle.d_state);
  return m;
}

void write_bundle(const std::string& path, const ModelBundle& bundle) { write_pickle(path, bundle_value(bundle)); }

ModelBundle bundle_from_value(const Value& value) {
  if (!value.is_map()) {
    throw ValueError(std::string("the bundle: expected a map, got a ") + kind_name(value.kind()));
  }
  auto required = [&](const char* key) -> const Value& {
    const Value* v = value.find(key);
    if (v == nullptr) throw ValueError(std::string("the bundle has no '") + key + "'");
    return *v;
  };
  // The fallback serves only a missing key: a value of another kind is an error, not a reason to
  // use the default. Ranges are not looked at here; that is left to check_bundle.
  auto size_value = [&](const char* key, int64_t fallback) {
    const Value* v = value.find(key);
    if (v == nullptr) return fallback;
    if (!v->is_int()) {
      throw ValueError(std::string("['") + key + "']: expected an int, got a " + kind_name(v->kind()));
    }
    return v->as_int();
  };
  ModelBundle b;
  b.trained_models = trained_models_from_value(required("trained_models"), "trained_models");
  b.tree = tree_from_value(required("tree"), "tree");
  const Value* ssm = value.find("ssm_state");
  if (ssm != nullptr && !ssm->is_none()) {
    // Rethrown as ValueError with the key in front, since the conversion does not know which entry
    // it was given.
    try {
      b.ssm_state = to_param_map(*ssm);
    } catch (const TypeError& e) {
      throw ValueError(std::string("ssm_state: ") + e.what());
    }
  }
  b.d_model = size_value("d_model", 64);
  b.d_state = size_value("d_state", 16);
  return b;
}

ModelBundle read_bundle(const std::string& path) {
  Value v = read_file(path);
  // The flat command's hints name its weights file after --model.
  if (v.is_map() && v.find("trained_models") == nullptr && v.find("decoder.final.weight") != nullptr) {
    throw FileError("cannot read '" + path +
                    "': this file is a parameter map of the flat network (what orvane train saves), not a "
                    "model bundle; predict takes the model bundle that orvane grovecmd writes (ruru_models.pkl)");
  }
  if (is_encoder_map(v)) {
    throw FileError("cannot read '" + path +
                    "': this file is an encoder weights file (a parameter map of the SpectralSSMEncoder, what orvane "
                    "grovecmd saves as encwarmed.pt), not a model bundle; --ssm_load takes it, --model takes the model "
                    "bundle that orvane grovecmd writes (ruru_models.pkl)");
  }
  // Gives faults in the content the file's path. The two errors above are thrown outside this
  // block and name the path themselves.
  try {
    ModelBundle bundle = bundle_from_value(v);
    check_own_tensors(bundle);
    return bundle;
  } catch (const ValueError& e) {
    throw FileError("cannot read '" + path + "': " + e.what());
  } catch (const TypeError& e) {
    throw FileError("cannot read '" + path + "': " + e.what());
  }
}

// Throws for a bundle that cannot be used and returns warnings for one that can be, but not for
// every class. The encoder sizes are checked only when an encoder will be built from them.
std::vector<std::string> check_bundle(const ModelBundle& bundle, int64_t num_classes, int64_t num_bands,
                                      bool builds_encoder) {
  if (bundle.trained_models.empty()) {
    fail("trained_models", "the map is empty: the bundle holds no trained network to predict with");
  }
  if (builds_encoder) {
    check_size("the bundle", "d_model", bundle.d_model);
    check_size("the bundle", "d_state", bundle.d_state);
  }
  std::map<std::string, const TreeNode*> nodes;
  // Runs before check_tree, so the depth and class id limits already hold when the tree is checked
  // further.
  index_nodes(bundle.tree, "root", 0, nodes);
  check_tree(bundle.tree);
  for (const auto& [id, info] : bundle.trained_models) {
    const std::string where = "trained_models['" + id + "']";
    if (!is_node_id(id)) {
      fail("trained_models", "'" + shown_text(id) + "' is no node id (root, then _L or _R any number of times)");
    }
    auto node = nodes.find(id);
    // Entries of nodes the tree does not have are never looked up.
    if (node == nodes.end()) continue;
    check_forests(info, *node->second, where, num_bands);
    // Every mode builds the routers, the forest mode too.
    if (node->second->has_children() && info.router_state) check_size(where, "d_model", info.d_model);
    // Compared at every node with children that has an entry, with or without a router_state and
    // whatever the routing.
    if (node->second->has_children() && info.d_model != bundle.d_model) {
      fail(at_key(where, "d_model"), "the router reads fingerprints of " + std::to_string(info.d_model) +
                                         " values, the encoder of the bundle gives " +
                                         std::to_string(bundle.d_model));
    }
  }
  // Reads the root's classes only. num_classes counts class 0 as well: with 10, the scene has
  // classes 1 to 9 and an id of 10 is foreign.
  std::vector<int64_t> foreign;
  for (int64_t c : bundle.tree.classes) {
    if (c >= num_classes) foreign.push_back(c);
  }
  std::vector<std::string> warnings;
  if (!foreign.empty()) {
    warnings.push_back("the class tree holds class" + std::string(foreign.size() > 1 ? "es " : " ") +
                       id_list(foreign) + ", which the scene (classes 1 .. " + std::to_string(num_classes - 1) +
                       ") does not have: the bundle was made for another scene, and " +
                       (foreign.size() > 1 ? "these classes" : "this class") + " can never be predicted");
  }
  return warnings;
}

std::optional<std::string> unlearned_classes_warning(const ModelBundle& bundle, const at::Tensor& labels) {
  const std::vector<int64_t>& learned = bundle.tree.classes;
  // Converted to 64-bit integers and made contiguous so that it can be read through the raw
  // pointer below, which is valid while `present` lives. Sorting makes the message list the
  // classes in ascending order.
  const at::Tensor present = std::get<0>(at::_unique(labels.flatten(), /*sorted=*/true)).to(at::kLong).contiguous();
  std::vector<int64_t> unknown;
  const int64_t* ids = present.data_ptr<int64_t>();
  for (int64_t i = 0; i < present.numel(); ++i) {
    // Ids of 0 and below mark no class and are passed over. Labels 0, 1, 3, 4 with learned classes
    // 1 and 3 leave 4 alone, which gives the singular wording.
    if (ids[i] > 0 && std::find(learned.begin(), learned.end(), ids[i]) == learned.end()) unknown.push_back(ids[i]);
  }
  if (unknown.empty()) return std::nullopt;
  const bool one = unknown.size() == 1;
  return "the scene has labelled pixels of class" + std::string(one ? " " : "es ") + id_list(unknown) +
         ", which the bundle never learned: " + (one ? "this class is" : "these classes are") +
         " never predicted, and " + (one ? "its" : "their") + " test pixels score as errors";
}

void check_bundle_networks(const ModelBundle& bundle, bool with_encoder) {
  std::map<std::string, const TreeNode*> nodes;
  index_nodes(bundle.tree, "root", 0, nodes);
  // Networks of the same sizes have the same map, taken once: a forest's from its sizes alone, as
  // the largest sizes allowed make a network of gigabytes that a file of a few hundred bytes could
  // ask for; a router's and the encoder's, small at any allowed size, from a network built for it.
  std::map<std::vector<int64_t>, ParamMap> forest_maps, router_maps;
  for (const auto& [id, info] : bundle.trained_models) {
    auto node = nodes.find(id);
    if (node == nodes.end()) continue;
    const std::string where = "trained_models['" + id + "']";
    for (size_t i = 0; i < info.forests.size(); ++i) {
      const ForestEntry& f = info.forests[i];
      // The key must hold every size passed to hyperspectral_net_shapes below. If one were left
      // out, two forests differing in it would be compared with the same map.
      const std::vector<int64_t> sizes{f.num_bands, f.num_classes, f.num_filters, f.num_blocks, f.base_filters};
      auto it = forest_maps.find(sizes);
      if (it == forest_maps.end()) {
        it = forest_maps.emplace(sizes, hyperspectral_net_shapes(HyperspectralNetOptions(f.num_bands, f.num_classes)
                                                                     .num_filters(f.num_filters)
                                                                     .num_blocks(f.num_blocks)
                                                                     .base_filters(f.base_filters)))
                 .first;
      }
      check_state_map(f.state_dict, it->second, at_key(at_key(where, "forests") + "[" + std::to_string(i) + "]", "state_dict"),
                      "HyperspectralNet of the entry's sizes");
    }
    // The same condition under which check_bundle tests the range of info.d_model, so a router is
    // built only from a checked size.
    if (node->second->has_children() && info.router_state) {
      const int64_t d_model = info.d_model;
      auto it = router_maps.find({d_model});
      if (it == router_maps.end()) {
        it = router_maps.emplace(std::vector<int64_t>{d_model},
                                 fresh_state([&] { return RUZIRouter(RUZIRouterOptions(d_model)).ptr(); }))
                 .first;
      }
      check_state_map(*info.router_state, it->second, at_key(where, "router_state"), "RUZIRouter of the node's d_model");
    }
  }
  // Skipped when the caller takes the encoder from elsewhere or needs none; the bundle's own
  // encoder weights then go uncompared.
  if (with_encoder && bundle.ssm_state) {
    check_state_map(*bundle.ssm_state, fresh_state([&] {
                      return SpectralSSMEncoder(SpectralSSMEncoderOptions().d_model(bundle.d_model).d_state(bundle.d_state))
                          .ptr();
                    }),
                    "ssm_state", "SpectralSSMEncoder of the bundle's d_model and d_state");
  }
}

// Lists nodes that still have classes to tell apart but no entry; a node of one class needs none.
// With classes 1, 2, 3 at the root, 1, 2 on the left, 3 on the right and an entry for the root
// alone, the result is 'root_L' (classes 1, 2).
std::vector<std::string> untrained_nodes(const ModelBundle& bundle) {
  std::vector<std::string> out;
  // A std::function captured by reference, as the lambda has to call itself; ids are rebuilt on
  // the way down with left_id and right_id, as in index_nodes.
  std::function<void(const TreeNode&, const std::string&)> walk = [&](const TreeNode& node, const std::string& id) {
    if (node.classes.size() > 1 && find_node(bundle.trained_models, id) == nullptr) {
      out.push_back("'" + id + "' (classes " + id_list(node.classes) + ")");
    }
    if (node.left) walk(*node.left, left_id(id));
    if (node.right) walk(*node.right, right_id(id));
  };
  walk(bundle.tree, "root");
  return out;
}

}  // namespace orvane
