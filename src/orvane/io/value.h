// The value tree of the files the system writes and reads: none, booleans, integers, texts, CPU
// tensors, lists, and maps keyed by text or integer that keep their insertion order.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <concepts>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace orvane {

class Value;

// A map key: a text, or an integer (the class-id maps of the model bundle).
using ValueKey = std::variant<std::string, int64_t>;

// The key as Python would show it in a message: 'name' or 5.
std::string key_text(const ValueKey& key);

// Entries in insertion order. Assigning to an existing key replaces its value in place, as a
// Python dict does.
class ValueMap {
 public:
  using Entry = std::pair<ValueKey, Value>;

  ValueMap();
  ValueMap(const ValueMap&);
  ValueMap(ValueMap&&) noexcept;
  ValueMap& operator=(const ValueMap&);
  ValueMap& operator=(ValueMap&&) noexcept;
  ~ValueMap();

  size_t size() const;
  bool empty() const;
  bool contains(const ValueKey& key) const;

  // Appends a new key or replaces the value of an existing one (keeping its place).
  void set(ValueKey key, Value value);
  // nullptr when the key is absent.
  const Value* find(const ValueKey& key) const;
  Value* find(const ValueKey& key);
  // A KeyError naming the key when it is absent.
  const Value& at(const ValueKey& key) const;
  Value& at(const ValueKey& key);

  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  std::vector<Entry>::iterator begin();
  std::vector<Entry>::iterator end();

 private:
  std::vector<Entry> entries_;
  std::unordered_map<ValueKey, size_t> index_;
};

using ValueList = std::vector<Value>;

class Value {
 public:
  enum class Kind { None, Bool, Int, Text, Tensor, List, Map };

  Value() = default;  // none
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // A real number is no kind of the tree: without these it would silently become a bool.
  Value(float) = delete;
  Value(double) = delete;
  Value(long double) = delete;
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(at::Tensor t) : v_(std::move(t)) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(ValueMap m) : v_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_tensor() const { return kind() == Kind::Tensor; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }

  // Each accessor throws a TypeError naming both kinds when the value is of another kind.
  bool as_bool() const;
  int64_t as_int() const;
  const std::string& as_text() const;
  const at::Tensor& as_tensor() const;
  const ValueList& as_list() const;
  ValueList& as_list();
  const ValueMap& as_map() const;
  ValueMap& as_map();

  // Map look-ups, as_map().at(key) / as_map().find(key).
  const Value& at(const ValueKey& key) const { return as_map().at(key); }
  const Value* find(const ValueKey& key) const { return as_map().find(key); }

 private:
  std::variant<std::monostate, bool, int64_t, std::string, at::Tensor, ValueList, ValueMap> v_;
};

inline size_t ValueMap::size() const { return entries_.size(); }
inline bool ValueMap::empty() const { return entries_.empty(); }
inline bool ValueMap::contains(const ValueKey& key) const { return index_.count(key) != 0; }
inline std::vector<ValueMap::Entry>::const_iterator ValueMap::begin() const { return entries_.begin(); }
inline std::vector<ValueMap::Entry>::const_iterator ValueMap::end() const { return entries_.end(); }
inline std::vector<ValueMap::Entry>::iterator ValueMap::begin() { return entries_.begin(); }
inline std::vector<ValueMap::Entry>::iterator ValueMap::end() { return entries_.end(); }

// "none", "bool", "int", "text", "tensor", "list", "map".
const char* kind_name(Value::Kind kind);

}  // namespace orvane
