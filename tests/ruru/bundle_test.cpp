/*
 * Tests how a model bundle is validated, read from a file and searched for nodes that have no
 * trained networks. Most cases begin with three_class_bundle, whose tree and entries agree, damage
 * one thing and compare the error text. check_bundle is given bundles without parameters, since it
 * is tested on ids, sizes and class maps; with_networks adds parameters of matching sizes for the
 * tests of check_bundle_networks and for the bundles written to disk. Bundles are built anew for
 * each damage case, so one case's damage cannot reach the next. Passing, undamaged bundles are
 * checked too, which shows that the refusals come from the damage.
 */
#include "orvane/ruru/bundle.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvane/io/archive.h"
#include "orvane/core/errors.h"
#include "orvane/models/bandprint.h"
#include "orvane/models/fullseg.h"
#include "orvane/ruru/gatehead.h"
#include "test_util.h"

namespace orvane {
namespace {

// Without the two child arguments the node is a leaf. Giving just one child would make a tree that
// check_bundle refuses.
std::shared_ptr<TreeNode> node(std::vector<int64_t> classes, std::shared_ptr<TreeNode> l = nullptr,
                               std::shared_ptr<TreeNode> r = nullptr) {
  return std::make_shared<TreeNode>(TreeNode{std::move(classes), std::move(l), std::move(r)});
}

// Builds an entry from its local-to-global pairs alone, so that both maps and the class count
// agree. For {{1, 1}, {2, 3}} the reverse map is {{1, 1}, {3, 2}} and num_classes is 3. The
// parameters stay empty until with_networks fills them from the sizes set here.
ForestEntry forest(IdMap local_to_global) {
  ForestEntry f;
  // The reverse map has to be made before the next statement moves the pairs away.
  for (auto [l, g] : local_to_global) f.global_to_local.emplace_back(g, l);
  f.local_to_global = std::move(local_to_global);
  // Counts the moved-to member, because the parameter no longer holds the pairs. The added one is
  // the k + 1 rule that check_bundle enforces: three local classes need num_classes 4.
  f.num_classes = static_cast<int64_t>(f.local_to_global.size()) + 1;
  f.num_bands = 8;
  f.num_filters = 2;
  f.num_blocks = 1;
  f.base_filters = 4;
  return f;
}

// Root [1, 2, 3] (two forests) with the children [2] and [1, 3] (one forest, no children).
ModelBundle three_class_bundle() {
  // The leaf [2] has no entry in trained_models, as a single class leaves nothing to decide. The
  // d_model of both entries must equal that of the bundle, and num_bands in forest() must equal
  // the 8 that the tests pass as the scene's bands.
  ModelBundle b;
  NodeInfo root;
  root.forests = {forest({{1, 1}, {2, 2}, {3, 3}}), forest({{1, 1}, {2, 2}, {3, 3}})};
  root.d_model = 4;
  NodeInfo right;
  right.forests = {forest({{1, 1}, {2, 3}})};
  right.d_model = 4;
  b.trained_models = {{"root", root}, {"root_R", right}};
  b.tree = *node({1, 2, 3}, node({2}), node({1, 3}));
  b.d_model = 4;
  b.d_state = 2;
  return b;
}

// The index is the place in trained_models: 0 is root, 1 is root_R. The result refers into the
// container, so it must not be kept across a resize or clear.
NodeInfo& info(ModelBundle& b, size_t i) { return b.trained_models[i].second; }

// The whole message is compared, so a case pins the wording, the place named and, where a damage
// upsets several rules, which fault is reported first.
TEST(CheckBundle, FaultsSayWhatDoesNotFit) {
  struct Case {
    const char* name;
    std::function<void(ModelBundle&)> damage;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"another scene's bands", [](ModelBundle& b) { info(b, 1).forests[0].num_bands = 6; },
       "trained_models['root_R']['forests'][0]['num_bands']: the forest was trained on 6 bands, the scene has 8: "
       "the bundle was made for another scene"},
      {"local ids with a gap", [](ModelBundle& b) { info(b, 1).forests[0].local_to_global = {{1, 1}, {3, 3}}; },
       "trained_models['root_R']['forests'][0]['local_to_global']: local ids must run 1 .. 2 in order, found 3 in "
       "place 2"},
      {"local id onto another node's class", [](ModelBundle& b) { info(b, 1).forests[0].local_to_global[1].second = 2; },
       "trained_models['root_R']['forests'][0]['local_to_global']: local id 2 maps to class 2, the node's classes "
       "are 1, 3 (each once)"},
      {"a class of the node left out", [](ModelBundle& b) { info(b, 1).forests[0].local_to_global = {{1, 3}}; },
       "trained_models['root_R']['forests'][0]['local_to_global']: maps onto 1 of the node's 2 classes"},
      {"num_classes not k + 1", [](ModelBundle& b) { info(b, 0).forests[1].num_classes = 5; },
       "trained_models['root']['forests'][1]['num_classes']: 5 does not fit 3 local classes (it must be 4)"},
      {"forests of a node disagree",
       [](ModelBundle& b) { info(b, 0).forests[1].local_to_global = {{1, 2}, {2, 1}, {3, 3}}; },
       "trained_models['root']['forests'][1]['local_to_global']: differs from that of forest 0 of the node"},
      {"no forest", [](ModelBundle& b) { info(b, 1).forests.clear(); },
       "trained_models['root_R']['forests']: the node has no forest"},
      {"num_filters 0", [](ModelBundle& b) { info(b, 0).forests[0].num_filters = 0; },
       "trained_models['root']['forests'][0]['num_filters']: 0 lies outside 1 .. 64"},
      {"num_blocks too many", [](ModelBundle& b) { info(b, 0).forests[0].num_blocks = 17; },
       "trained_models['root']['forests'][0]['num_blocks']: 17 lies outside 1 .. 16"},
      {"base_filters huge", [](ModelBundle& b) { info(b, 0).forests[0].base_filters = int64_t{1} << 40; },
       "trained_models['root']['forests'][0]['base_filters']: 1099511627776 lies outside 1 .. 256"},
      {"d_model negative", [](ModelBundle& b) { b.d_model = -4; }, "the bundle['d_model']: -4 lies outside 1 .. 1024"},
      {"d_state huge", [](ModelBundle& b) { b.d_state = 100000; }, "the bundle['d_state']: 100000 lies outside 1 .. 256"},
      {"router of another width", [](ModelBundle& b) { info(b, 0).d_model = 8; },
       "trained_models['root']['d_model']: the router reads fingerprints of 8 values, the encoder of the bundle "
       "gives 4"},
      {"node id not of the tree's form", [](ModelBundle& b) { b.trained_models[1].first = "root_X"; },
       "trained_models: 'root_X' is no node id (root, then _L or _R any number of times)"},
      {"node id with a trailing underscore", [](ModelBundle& b) { b.trained_models[1].first = "root_"; },
       "trained_models: 'root_' is no node id (root, then _L or _R any number of times)"},
      {"one child", [](ModelBundle& b) { b.tree.left = nullptr; }, "root: the node has exactly one child"},
      {"too deep",
       [](ModelBundle& b) {
         // Classes 1 .. 66 split off one at a time: 65 levels below the root.
         std::vector<int64_t> all;
         // Class c lands at index c - 1, which the slice below relies on.
         for (int64_t c = 1; c <= 66; ++c) all.push_back(c);
         // The chain is built from the deepest node upwards, because a node needs its children
         // when it is made.
         std::shared_ptr<TreeNode> chain = node({66});
         for (int64_t c = 65; c >= 1; --c) {
           // Copies classes c .. 66. The first turn, c = 65, gives {65, 66} with the children {65}
           // and {66}; the last, c = 1, gives the root with all 66.
           std::vector<int64_t> under(all.begin() + (c - 1), all.end());
           chain = node(under, node({c}), chain);
         }
         // Copies the top node; the levels below stay alive through the shared pointers it holds.
         b.tree = *chain;
         // Drops the root_R entry, whose classes 1 and 3 no longer match that node. The root entry
         // still maps three classes instead of 66, yet the expected message is the one about
         // depth.
         b.trained_models.resize(1);
       },
       [] {
         // The node {65, 66} is reached by 64 steps to the right. Its children lie at level 65,
         // one past the limit, and the message names the left one.
         std::string id = "root";
         for (int i = 0; i < 64; ++i) id += "_R";
         return id + "_L: the tree is deeper than 64 levels";
       }()},
      {"children do not split the node", [](ModelBundle& b) { b.tree.right->classes = {3}; },
       "root: the children's classes are not the node's classes"},
      {"no trained node", [](ModelBundle& b) { b.trained_models.clear(); },
       "trained_models: the map is empty: the bundle holds no trained network to predict with"},
      {"a class id past the bound",
       [](ModelBundle& b) {
         // The id goes into the root and its right child alike, so the children's classes still
         // add up to the node's and the split rule is not what fails.
         b.tree.classes.push_back(100000);
         b.tree.right->classes.push_back(100000);
       },
       "root: class id 100000 is above the largest class id taken, 1000"},
      {"a node id that clears the terminal", [](ModelBundle& b) { b.trained_models[1].first = "root\x1b[2J"; },
       "trained_models: 'root\\x1b[2J' is no node id (root, then _L or _R any number of times)"},
  };
  for (const Case& c : cases) {
    ModelBundle b = three_class_bundle();
    c.damage(b);
    try {
      // The scene's class count is one more than its largest class id, so 4 means classes 1 .. 3;
      // 8 is its number of bands.
      check_bundle(b, 4, 8);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ValueError& e) {
      // Other exception types are not caught here and fail the test.
      EXPECT_EQ(std::string(e.what()), c.want) << c.name;
    }
  }
}

TEST(CheckBundle, ClassesTheSceneLacksOnlyWarn) {
  ModelBundle b = three_class_bundle();
  EXPECT_TRUE(check_bundle(b, 4, 8).empty());
  // A trained node that the tree does not have is never looked up.
  info(b, 1).forests.clear();
  // The id is well formed, but root_L is the leaf [2] and has no children. Under the id root_R the
  // emptied forest list would be a fault.
  b.trained_models[1].first = "root_L_R";
  b.tree.right = node({1, 3});
  EXPECT_TRUE(check_bundle(b, 4, 8).empty());
  // A count of 3 means classes 1 .. 2. Class 3 stands in both the root and root_R but is reported
  // once, in the singular.
  EXPECT_EQ(check_bundle(three_class_bundle(), 3, 8),
            std::vector<std::string>{"the class tree holds class 3, which the scene (classes 1 .. 2) does not have: "
                                     "the bundle was made for another scene, and this class can never be predicted"});
  // Two absent classes share one warning, in the plural.
  EXPECT_EQ(check_bundle(three_class_bundle(), 2, 8),
            std::vector<std::string>{"the class tree holds classes 2, 3, which the scene (classes 1 .. 1) does not "
                                     "have: the bundle was made for another scene, and these classes can never be "
                                     "predicted"});
}

// Two keys of the flat network are enough for the file to be recognised, so no real network is
// built. The error must be a FileError that starts with the path.
TEST(ReadBundle, AParameterMapOfTheFlatNetworkIsNamed) {
  testing::TempDir dir;
  ParamMap flat;
  flat.insert("spectral_3d.stack.0.block.0.weight", at::zeros({2, 1, 7, 3, 3}));
  flat.insert("decoder.final.weight", at::zeros({3, 4, 1, 1}));
  save_param_map(dir.file("best_model.pth"), flat);
  try {
    read_bundle(dir.file("best_model.pth"));
    ADD_FAILURE() << "read";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read '" + dir.file("best_model.pth") +
                                         "': this file is a parameter map of the flat network (what orvane train "
                                         "saves), not a model bundle; predict takes the model bundle that orvane "
                                         "grovecmd writes (ruru_models.pkl)");
  }
}

TEST(ReadBundle, AnEncoderWeightsFileIsNamed) {
  testing::TempDir dir;
  // Saves the state of a real encoder, in the smallest sizes used here, so the keys are those that
  // the encoder itself gives.
  save_param_map(dir.file("encwarmed.pt"),
                 state_dict(*SpectralSSMEncoder(SpectralSSMEncoderOptions().d_model(4).d_state(2))));
  try {
    read_bundle(dir.file("encwarmed.pt"));
    ADD_FAILURE() << "read";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("this file is an encoder weights file (a parameter map of the "
                                         "SpectralSSMEncoder, what orvane grovecmd saves as encwarmed.pt), not a "
                                         "model bundle; --ssm_load takes it"),
              std::string::npos)
        << e.what();
  }
}

// The three-class bundle with the parameters of freshly built networks of its sizes.
ModelBundle with_networks(ModelBundle b) {
  // Inside this loop the name info is the entry and hides the function info(), which is visible
  // again after it.
  for (auto& [id, info] : b.trained_models) {
    for (ForestEntry& f : info.forests) {
      // A new network for each forest gives each one storage of its own. Sharing one state between
      // forests would make read_bundle refuse even the undamaged bundle.
      f.state_dict = cpu_copy(state_dict(*HyperspectralNet(HyperspectralNetOptions(f.num_bands, f.num_classes)
                                                                .num_filters(f.num_filters)
                                                                .num_blocks(f.num_blocks)
                                                                .base_filters(f.base_filters))));
    }
  }
  // The root gets a router because it has a child with a trained entry; root_R, whose children are
  // absent, gets none. The width 4 must match the node's d_model.
  info(b, 0).router_state = cpu_copy(state_dict(*RUZIRouter(RUZIRouterOptions(4))));
  b.ssm_state = cpu_copy(state_dict(*SpectralSSMEncoder(SpectralSSMEncoderOptions().d_model(4).d_state(2))));
  return b;
}

// A file pays for its networks with its own bytes: a tensor that repeats a few values by its
// strides, or that another place of the bundle shares (the pickle memo can name one forest many
// times), is refused where it stands.
TEST(ReadBundle, TensorsAreDenseAndTheirOwn) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(ModelBundle&)> damage;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"one value repeated by stride 0",
       [](ModelBundle& b) {
         // A reference to the map's own tensor, so the assignment below replaces it in the bundle.
         at::Tensor& w = info(b, 0).forests[0].state_dict[info(b, 0).forests[0].state_dict.keys()[0]];
         // The shape stays right while one float stands behind every element, so a check of shapes
         // alone would pass it. That single float is the 4 bytes in the expected text.
         w = at::zeros({1}).expand(w.sizes());
       },
       "trained_models['root']['forests'][0]['state_dict']['"},
      {"a forest listed twice", [](ModelBundle& b) { info(b, 0).forests[1] = info(b, 0).forests[0]; },
       "trained_models['root']['forests'][1]['state_dict']['"},
  };
  // Matched to the cases by index, so both lists must keep the same order. In the second case the
  // copied entry holds tensor handles, which point to the same storage as forest 0.
  const std::vector<std::string> what = {"is not stored densely (its storage holds 4 bytes, from element 0)",
                                         "the tensor shares its storage with trained_models['root']['forests'][0]"};
  for (size_t i = 0; i < cases.size(); ++i) {
    ModelBundle b = with_networks(three_class_bundle());
    cases[i].damage(b);
    // The archive writer keeps a shared storage shared, as Python's pickle memo does.
    write_archive(dir.file("b.pkl"), bundle_value(b));
    try {
      read_bundle(dir.file("b.pkl"));
      ADD_FAILURE() << cases[i].name << ": read";
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find(cases[i].says), std::string::npos) << cases[i].name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(what[i]), std::string::npos) << cases[i].name << ": " << e.what();
    }
  }
  // The undamaged bundle takes the same way through writer and reader and must be accepted.
  write_archive(dir.file("good.pkl"), bundle_value(with_networks(three_class_bundle())));
  EXPECT_NO_THROW(read_bundle(dir.file("good.pkl")));
}

// Every state map the cascade loads is checked against its network before any is built for
// work: keys, shapes and finite values, the place and the network named.
TEST(CheckBundleNetworks, FaultsNameThePlaceAndTheNetwork) {
  struct Case {
    const char* name;
    std::function<void(ModelBundle&)> damage;
    std::string says;
  };
  // Returns a reference, so a case can put another tensor in the map or, through a view, overwrite
  // one element in place.
  auto first_key = [](ParamMap& m) -> at::Tensor& { return m[m.keys()[0]]; };
  const std::vector<Case> cases = {
      {"a forest weight of another shape",
       [&](ModelBundle& b) { first_key(info(b, 1).forests[0].state_dict) = at::zeros({3}); },
       "trained_models['root_R']['forests'][0]['state_dict']: the parameters do not fit the HyperspectralNet of the "
       "entry's sizes; size mismatch for \""},
      {"a key too many in a router",
       [](ModelBundle& b) { info(b, 0).router_state->insert("extra\x1b", at::zeros({1})); },
       "trained_models['root']['router_state']: the parameters do not fit the RUZIRouter of the node's d_model; "
       "unexpected key(s) \"extra\\x1b\""},
      {"an encoder of other sizes",
       [](ModelBundle& b) { b.ssm_state = state_dict(*SpectralSSMEncoder(SpectralSSMEncoderOptions().d_model(8).d_state(2))); },
       "ssm_state: the parameters do not fit the SpectralSSMEncoder of the bundle's d_model and d_state; size mismatch"},
      {"a NaN weight",
       [&](ModelBundle& b) { first_key(info(b, 0).forests[1].state_dict).view(-1)[0] = NAN; },
       "']: holds a value that is not a finite number, which no HyperspectralNet of the entry's sizes can predict with"},
  };
  // The second argument says whether the bundle's own encoder state is checked as well.
  EXPECT_NO_THROW(check_bundle_networks(with_networks(three_class_bundle()), true));
  for (const Case& c : cases) {
    ModelBundle b = with_networks(three_class_bundle());
    c.damage(b);
    try {
      check_bundle_networks(b, true);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ValueError& e) {
      // Searches for a part of the message, since some texts go on with a parameter's name and
      // shapes.
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // Without an encoder to take, the bundle's own is not looked at.
  ModelBundle b = with_networks(three_class_bundle());
  // The same kind of surplus key is a fault in the router case above; with false the encoder state
  // is passed over.
  b.ssm_state->insert("extra", at::zeros({1}));
  EXPECT_NO_THROW(check_bundle_networks(b, false));
}

// The leaf [2] is in none of the lists, as it has one class.
TEST(UntrainedNodes, NodesOfSeveralClassesWithoutAnEntry) {
  ModelBundle b = three_class_bundle();
  EXPECT_TRUE(untrained_nodes(b).empty());
  // Keeps the root entry and drops root_R.
  b.trained_models.resize(1);
  EXPECT_EQ(untrained_nodes(b), std::vector<std::string>{"'root_R' (classes 1, 3)"});
  b.trained_models.clear();
  // With no entry left, the parent is listed before its child.
  EXPECT_EQ(untrained_nodes(b), (std::vector<std::string>{"'root' (classes 1, 2, 3)", "'root_R' (classes 1, 3)"}));
}

}  // namespace
}  // namespace orvane
