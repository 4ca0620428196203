#include "shell/bindings/bindings.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "backend/primitives/canonjson/encode.h"

namespace zolt::shell::bindings {

std::string BoundedMethodPath::FullName() const { return fmt::format("{}.{}.{}", package, struct_name, name); }

Result<DecodedArgs> BoundMethod::ParseArgs(std::span<const nlohmann::json> raw) const {
  if (raw.size() != InputCount()) {
    return Fail(fmt::format("received {} arguments to method '{}', expected {}", raw.size(), path.FullName(),
                            InputCount()));
  }
  return decode(raw);
}

void DB::AddMethod(BoundMethod method) {
  const std::unique_lock lock(mu_);
  auto stored = std::make_shared<const BoundMethod>(std::move(method));
  const BoundedMethodPath& path = stored->path;
  store_[path.package][path.struct_name][path.name] = stored;
  method_map_[path.FullName()] = stored;
  obfuscated_methods_.push_back(std::move(stored));
}

std::shared_ptr<const BoundMethod> DB::GetMethod(std::string_view full_name) const {
  const std::shared_lock lock(mu_);
  const auto it = method_map_.find(std::string(full_name));
  return it == method_map_.end() ? nullptr : it->second;
}

std::shared_ptr<const BoundMethod> DB::GetObfuscatedMethod(std::int64_t id) const {
  const std::shared_lock lock(mu_);
  if (id < 0 || static_cast<std::uint64_t>(id) >= obfuscated_methods_.size()) return nullptr;
  return obfuscated_methods_[static_cast<std::size_t>(id)];
}

namespace {

nlohmann::json ParameterList(const std::vector<Parameter>& parameters) {
  nlohmann::json list = nlohmann::json::array();
  for (const Parameter& p : parameters) list.push_back({{"type", p.type_name}});
  return list;
}

}  // namespace

Result<std::string> DB::ToJSON() const {
  const std::shared_lock lock(mu_);
  nlohmann::json root = nlohmann::json::object();
  for (const auto& [package, structs] : store_) {
    nlohmann::json& package_json = root[package] = nlohmann::json::object();
    for (const auto& [struct_name, methods] : structs) {
      nlohmann::json& struct_json = package_json[struct_name] = nlohmann::json::object();
      for (const auto& [name, method] : methods) {
        nlohmann::json entry = {{"path",
                                 {{"Package", method->path.package},
                                  {"Struct", method->path.struct_name},
                                  {"Name", method->path.name}}}};
        if (!method->inputs.empty()) entry["inputs"] = ParameterList(method->inputs);
        if (!method->outputs.empty()) entry["outputs"] = ParameterList(method->outputs);
        struct_json[name] = std::move(entry);
      }
    }
  }
  return canonjson::Encode(root, {.key_order = canonjson::KeyOrder::kSorted});
}

std::string StructName(std::string_view type_name) {
  std::string out;
  out.reserve(type_name.size());
  for (const char c : type_name) {
    switch (c) {
      case ',': out += '-'; break;
      case '*': break;
      case '[':
      case ']': out += "__"; break;
      default: out += c;
    }
  }
  return out;
}

Bindings::Bindings(shelllog::Logger& logger, std::vector<BoundObject> objects, std::vector<Exemption> exemptions) {
  for (Exemption& exemption : exemptions) {
    if (exemption.object != nullptr) exemptions_.push_back(std::move(exemption));
  }
  for (const BoundObject& object : objects) {
    if (Result<void> added = Add(object); !added) {
      logger.Fatal("Bindings | Error during binding: {}", added.error().Text());
    }
  }
}

Result<void> Bindings::Add(const BoundObject& object) {
  if (object.address == nullptr) return Fail("cannot bind value to app: not a pointer to a struct.");
  std::vector<const BoundObject::Method*> methods;
  for (const BoundObject::Method& method : object.methods) methods.push_back(&method);
  std::stable_sort(methods.begin(), methods.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  const std::string struct_name = StructName(object.type_name);
  for (const BoundObject::Method* method : methods) {
    const bool exempt = std::any_of(exemptions_.begin(), exemptions_.end(), [&](const Exemption& e) {
      return e.object == object.address && e.method == method->name;
    });
    if (exempt) continue;
    db_.AddMethod(method->make({object.package, struct_name, method->name}));
  }
  return Ok();
}

}  // namespace zolt::shell::bindings
