// A node of the class tree: the global class ids under it and its two children, both present
// (an inner node) or both absent (its forests' output is final, or a single class).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace orvane {

struct TreeNode {
  std::vector<int64_t> classes;
  std::shared_ptr<TreeNode> left;
  std::shared_ptr<TreeNode> right;
};

}  // namespace orvane
