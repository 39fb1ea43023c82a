#include "orvane/ruru/treenode.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include "orvane/io/archive.h"
#include "orvane/core/errors.h"
#include "orvane/ruru/bundle.h"
#include "test_util.h"

namespace orvane {
namespace {

static_assert(!std::is_constructible_v<Value, double>, "a real number must not become a bool");
static_assert(!std::is_constructible_v<Value, float>, "a real number must not become a bool");

std::shared_ptr<TreeNode> node(std::vector<int64_t> classes, std::shared_ptr<TreeNode> l = nullptr,
                               std::shared_ptr<TreeNode> r = nullptr) {
  return std::make_shared<TreeNode>(TreeNode{std::move(classes), std::move(l), std::move(r)});
}

// Root [1..6]: left [1, 2, 3] with children [1] and [2, 3] (children [2], [3]); right [4, 5, 6], no children.
TreeNode six_class_tree() {
  return *node({1, 2, 3, 4, 5, 6}, node({1, 2, 3}, node({1}), node({2, 3}, node({2}), node({3}))), node({4, 5, 6}));
}

ForestEntry entry(int64_t seed) {
  ForestEntry e;
  e.state_dict.insert("w", at::full({2, 3}, static_cast<double>(seed)));
  e.state_dict.insert("bn.num_batches_tracked", at::scalar_tensor(seed, at::kLong));
  e.global_to_local = {{4, 1}, {9, 2}};
  e.local_to_global = {{1, 4}, {2, 9}};
  e.num_classes = 3;
  e.num_bands = 12;
  e.num_filters = 2;
  e.num_blocks = 1;
  e.base_filters = 4;
  return e;
}

ModelBundle sample_bundle() {
  NodeInfo info;
  info.forests = {entry(1), entry(2)};
  ParamMap router;
  router.insert("head.0.weight", at::ones({32, 8}));
  info.router_state = router;
  info.node_classes = {9, 4};
  info.num_classes = 3;
  info.num_bands = 12;
  info.num_filters = 2;
  info.num_blocks = 1;
  info.base_filters = 4;
  info.d_model = 8;
  NodeInfo second = info;
  second.router_state.reset();
  ModelBundle b;
  b.trained_models = {{"root", info}, {"root_L", second}};
  b.tree = *node({4, 9}, node({4}), node({9}));
  ParamMap ssm;
  ssm.insert("ssm.w", at::arange(5, at::kFloat));
  b.ssm_state = ssm;
  b.d_model = 8;
  b.d_state = 4;
  return b;
}

TEST(TreeRecords, PreOrderIdsOfTheTrainedNodes) {
  EXPECT_EQ(trained_node_ids(six_class_tree()), (std::vector<std::string>{"root", "root_L", "root_L_R", "root_R"}));
  EXPECT_EQ(trained_node_ids(*node({1, 2}, node({1}), node({2}))), (std::vector<std::string>{"root"}));
}

TEST(TreeRecords, BundleKeysKindsAndOrderSurviveTheFile) {
  const ModelBundle b = sample_bundle();
  const Value v = bundle_value(b);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_map()) keys.push_back(std::get<std::string>(k));
  EXPECT_EQ(keys, (std::vector<std::string>{"trained_models", "tree", "ssm_state", "d_model", "d_state"}));
  const Value& root = v.at("trained_models").at("root");
  std::vector<std::string> info_keys;
  for (const auto& [k, _] : root.as_map()) info_keys.push_back(std::get<std::string>(k));
  EXPECT_EQ(info_keys, (std::vector<std::string>{"forests", "router_state", "node_classes", "num_classes", "num_bands",
                                                 "num_filters", "num_blocks", "base_filters", "d_model"}));
  EXPECT_TRUE(v.at("trained_models").at("root_L").at("router_state").is_none());
  EXPECT_EQ(v.at("trained_models").at("root").at("forests").as_list()[0].at("local_to_global").at(int64_t{2}).as_int(), 9);

  const ModelBundle back = bundle_from_value(read_bytes(pickle_bytes(v)));
  ASSERT_EQ(back.trained_models.size(), 2u);
  EXPECT_EQ(back.trained_models[1].first, "root_L");
  const NodeInfo& r = back.trained_models[0].second;
  EXPECT_EQ(r.node_classes, (std::vector<int64_t>{9, 4}));
  ASSERT_EQ(r.forests.size(), 2u);
  EXPECT_EQ(r.forests[1].local_to_global, (IdMap{{1, 4}, {2, 9}}));
  EXPECT_TRUE(r.forests[1].state_dict["w"].equal(at::full({2, 3}, 2.0)));
  EXPECT_TRUE(r.router_state.has_value());
  EXPECT_FALSE(back.trained_models[1].second.router_state.has_value());
  EXPECT_EQ(back.tree.classes, (std::vector<int64_t>{4, 9}));
  EXPECT_EQ(back.tree.left->classes, (std::vector<int64_t>{4}));
  EXPECT_FALSE(back.tree.left->has_children());
  EXPECT_EQ(back.d_model, 8);
  EXPECT_EQ(back.d_state, 4);
  EXPECT_TRUE(back.ssm_state->front().value().equal(at::arange(5, at::kFloat)));
}

TEST(TreeRecords, ReadFaultsNameThePlaceInsideTheFile) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(ValueMap&)> damage;
    const char* want;
  };
  auto models = [](ValueMap& m) -> ValueMap& { return m.at("trained_models").as_map(); };
  auto forest = [&](ValueMap& m) -> ValueMap& {
    return models(m).at("root").as_map().at("forests").as_list()[1].as_map();
  };
  const std::vector<Case> cases = {
      {"no tree", [](ValueMap& m) { m = [&] { ValueMap c; c.set("trained_models", m.at("trained_models")); return c; }(); },
       "the bundle has no 'tree'"},
      {"missing size", [&](ValueMap& m) { forest(m) = [&] { ValueMap f = forest(m); ValueMap g; for (auto& [k, v] : f) if (std::get<std::string>(k) != "num_blocks") g.set(k, v); return g; }(); },
       "trained_models['root']['forests'][1]: missing key 'num_blocks'"},
      {"text size", [&](ValueMap& m) { forest(m).set("num_bands", "twelve"); },
       "trained_models['root']['forests'][1]['num_bands']: expected an int, got a text"},
      {"local id 0", [&](ValueMap& m) { ValueMap ids; ids.set(int64_t{0}, int64_t{4}); forest(m).set("local_to_global", ids); },
       "trained_models['root']['forests'][1]['local_to_global'][0]: class id below 1"},
      // A global id below 1 would index the class axis from its end.
      {"global id 0", [&](ValueMap& m) { ValueMap ids; ids.set(int64_t{1}, int64_t{4}); ids.set(int64_t{2}, int64_t{0}); forest(m).set("local_to_global", ids); },
       "trained_models['root']['forests'][1]['local_to_global'][2]: class id below 1"},
      {"negative class in node", [&](ValueMap& m) { models(m).at("root").as_map().set("node_classes", ValueList{int64_t{4}, int64_t{-1}}); },
       "trained_models['root']['node_classes'][1]: class id -1 is below 1"},
      {"class id 0 in tree", [](ValueMap& m) { m.at("tree").as_map().at("left").as_map().set("classes", ValueList{int64_t{0}}); },
       "tree['left']['classes'][0]: class id 0 is below 1"},
      {"router not a map", [&](ValueMap& m) { models(m).at("root").as_map().set("router_state", ValueList{}); },
       "trained_models['root']['router_state']: a parameter map must be a map, not a list"},
  };
  for (const Case& c : cases) {
    Value v = bundle_value(sample_bundle());
    c.damage(v.as_map());
    const std::string path = dir.file("b.pkl");
    write_pickle(path, v);
    try {
      read_bundle(path);
      ADD_FAILURE() << c.name << ": read";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read '" + path + "': " + c.want) << c.name;
    }
  }
}

TEST(TreeRecords, TreeShapeChecks) {
  struct Case {
    const char* name;
    TreeNode tree;
    std::optional<int64_t> num_classes;
    const char* want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"six classes", six_class_tree(), 7, ""},
      {"root leaf of the depth limit", *node({1, 2, 3}), 4, ""},
      {"one child", *node({1, 2}, node({1}), nullptr), std::nullopt, "root: the node has exactly one child"},
      {"overlap", *node({1, 2, 3}, node({1, 2}), node({2, 3})), std::nullopt, "root: class 2 lies under both children"},
      {"lost class", *node({1, 2, 3}, node({1}), node({2})), std::nullopt, "root: the children's classes are not the node's classes"},
      {"empty child", *node({1, 2}, node({}), node({1, 2})), std::nullopt, "root: a child has no classes"},
      {"twice", *node({1, 1}), std::nullopt, "root: class 1 is listed twice"},
      {"deep fault", *node({1, 2, 3}, node({1}), node({2, 3}, node({2}), node({2, 3}))), std::nullopt,
       "root_R: class 2 lies under both children"},
      {"root misses a class", *node({1, 3}, node({1}), node({3})), 4, "root: the root must hold every class 1 .. 3"},
  };
  for (const Case& c : cases) {
    if (std::string(c.want).empty()) {
      EXPECT_NO_THROW(check_tree(c.tree, c.num_classes)) << c.name;
      continue;
    }
    try {
      check_tree(c.tree, c.num_classes);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane
