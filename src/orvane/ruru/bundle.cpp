#include "orvane/ruru/bundle.h"

#include "orvane/core/archive.h"
#include "orvane/core/errors.h"

namespace orvane {

Value bundle_value(const ModelBundle& bundle) {
  ValueMap m;
  m.set("trained_models", trained_models_value(bundle.trained_models));
  m.set("tree", tree_value(bundle.tree));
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
  try {
    return bundle_from_value(v);
  } catch (const ValueError& e) {
    throw FileError("cannot read '" + path + "': " + e.what());
  } catch (const TypeError& e) {
    throw FileError("cannot read '" + path + "': " + e.what());
  }
}

}  // namespace orvane
