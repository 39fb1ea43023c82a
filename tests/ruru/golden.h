// Reader of the golden files made by tests/fixtures/gen/ruru_golden.py: blocks of
// "case NAME" ... "end", one "key values..." line each; "#" lines are notes.
#pragma once

#include <ATen/ATen.h>
#include <torch/types.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orvane/core/params.h"
#include "test_util.h"

namespace orvane::testing {

struct GoldenCase {
  std::vector<std::pair<std::string, std::string>> lines;  // key, rest of the line

  std::vector<std::string> all(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : lines)
      if (k == key) out.push_back(v);
    return out;
  }
  std::string one(const std::string& key) const {
    auto v = all(key);
    return v.empty() ? std::string() : v.front();
  }
  static std::vector<double> numbers(const std::string& text) {
    std::istringstream s(text);
    std::vector<double> out;
    for (std::string w; s >> w;) out.push_back(std::stod(w));
    return out;
  }
  // Float32 values were written as the shortest repr of the float, so they parse back exactly.
  at::Tensor floats(const std::string& key, at::IntArrayRef shape) const {
    auto v = numbers(one(key));
    std::vector<float> f(v.begin(), v.end());
    return torch::tensor(f, at::kFloat).reshape(shape);
  }
  at::Tensor longs(const std::string& key, at::IntArrayRef shape) const {
    auto v = numbers(one(key));
    std::vector<int64_t> i(v.begin(), v.end());
    return torch::tensor(i, at::kLong).reshape(shape);
  }
  // "param KEY values": the values in file order, keyed by name.
  std::vector<std::pair<std::string, std::vector<double>>> params() const {
    std::vector<std::pair<std::string, std::vector<double>>> out;
    for (const std::string& rest : all("param")) {
      auto space = rest.find(' ');
      out.emplace_back(rest.substr(0, space), numbers(space == std::string::npos ? "" : rest.substr(space)));
    }
    return out;
  }
};

inline std::map<std::string, GoldenCase> read_golden(const std::string& name) {
  std::ifstream in(fixture(name));
  std::map<std::string, GoldenCase> out;
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.find(' ');
    std::string key = line.substr(0, space), rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "case") {
      current = rest;
      out[current];
    } else if (key != "end") {
      out[current].lines.emplace_back(key, rest);
    }
  }
  return out;
}

// Largest absolute difference between a parameter map and the golden values (same keys, same
// order), over the keys `compared` accepts; -1 when the keys or sizes differ.
inline double max_param_diff(const ParamMap& got, const GoldenCase& want,
                             bool (*compared)(const std::string&) = nullptr) {
  auto params = want.params();
  if (params.size() != got.size()) return -1;
  double worst = 0;
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& item = got[params[i].first];
    if (got.keys()[i] != params[i].first) return -1;
    if (compared && !compared(params[i].first)) continue;
    at::Tensor t = item.detach().to(at::kDouble).reshape(-1).contiguous();
    if (t.numel() != static_cast<int64_t>(params[i].second.size())) return -1;
    const double* d = t.data_ptr<double>();
    for (int64_t j = 0; j < t.numel(); ++j) worst = std::max(worst, std::abs(d[j] - params[i].second[j]));
  }
  return worst;
}

}  // namespace orvane::testing
