#include "orvane/io/value.h"

#include "orvane/core/errors.h"
#include "orvane/core/fmt.h"

namespace orvane {

std::string key_text(const ValueKey& key) {
  if (const auto* s = std::get_if<std::string>(&key)) return quoted_text(*s, '\'');
  return std::to_string(std::get<int64_t>(key));
}

ValueMap::ValueMap() = default;
ValueMap::ValueMap(const ValueMap&) = default;
ValueMap::ValueMap(ValueMap&&) noexcept = default;
ValueMap& ValueMap::operator=(const ValueMap&) = default;
ValueMap& ValueMap::operator=(ValueMap&&) noexcept = default;
ValueMap::~ValueMap() = default;

void ValueMap::set(ValueKey key, Value value) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

const Value* ValueMap::find(const ValueKey& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

Value* ValueMap::find(const ValueKey& key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const Value& ValueMap::at(const ValueKey& key) const {
  const Value* v = find(key);
  if (!v) throw KeyError(key_text(key));
  return *v;
}

Value& ValueMap::at(const ValueKey& key) {
  Value* v = find(key);
  if (!v) throw KeyError(key_text(key));
  return *v;
}

const char* kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::None: return "none";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::Text: return "text";
    case Value::Kind::Tensor: return "tensor";
    case Value::Kind::List: return "list";
    case Value::Kind::Map: return "map";
  }
  return "?";
}

namespace {

[[noreturn]] void wrong_kind(Value::Kind want, Value::Kind got) {
  throw TypeError(std::string("expected a ") + kind_name(want) + ", got a " + kind_name(got));
}

template <class T, class V>
auto& get_as(V& v, Value::Kind want, Value::Kind got) {
  auto* p = std::get_if<T>(&v);
  if (!p) wrong_kind(want, got);
  return *p;
}

}  // namespace

bool Value::as_bool() const { return get_as<bool>(v_, Kind::Bool, kind()); }
int64_t Value::as_int() const { return get_as<int64_t>(v_, Kind::Int, kind()); }
const std::string& Value::as_text() const { return get_as<std::string>(v_, Kind::Text, kind()); }
const at::Tensor& Value::as_tensor() const { return get_as<at::Tensor>(v_, Kind::Tensor, kind()); }
const ValueList& Value::as_list() const { return get_as<ValueList>(v_, Kind::List, kind()); }
ValueList& Value::as_list() { return get_as<ValueList>(v_, Kind::List, kind()); }
const ValueMap& Value::as_map() const { return get_as<ValueMap>(v_, Kind::Map, kind()); }
ValueMap& Value::as_map() { return get_as<ValueMap>(v_, Kind::Map, kind()); }

}  // namespace orvane
