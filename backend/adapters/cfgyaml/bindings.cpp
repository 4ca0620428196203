#include <charconv>
#include <limits>
#include <set>

#include "backend/adapters/cfgyaml/config_store.h"
#include "backend/adapters/cfgyaml/internal.h"

namespace zolt::cfgyaml::internal {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kKnowledge = "knowledge";
constexpr std::string_view kRevisions = "bindingRevisions";
constexpr std::string_view kInstances = "instances";
constexpr std::string_view kKbIds = "kbIds";
constexpr std::string_view kDefaultInstance = "default";

bool ValidName(std::string_view name) { return !name.empty() && name.find('.') == std::string_view::npos; }

// The canonical decimal text of an unsigned 64-bit number.
std::optional<std::uint64_t> ParseRevision(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The binding of every channel instance of `store`.
Result<std::map<Scope, BindingValue>> CaptureKnowledgeBindings(const Json& store) {
  std::map<Scope, BindingValue> bindings;
  if (!store.is_object()) return bindings;
  for (const auto& [channel, value] : store.items()) {
    if (!ValidName(channel) || !value.is_object()) continue;
    const Json* instances = Member(value, kInstances);
    std::set<std::string> names = {std::string(kDefaultInstance)};
    if (instances != nullptr && instances->is_object()) {
      for (const auto& [name, ignored] : instances->items()) {
        if (ValidName(name)) names.insert(name);
      }
    }
    for (const std::string& instance : names) {
      const Json* bound = nullptr;
      std::string source;
      if (const Json* entry = instances != nullptr ? Member(*instances, instance) : nullptr) {
        if (const Json* knowledge = Member(*entry, kKnowledge)) {
          bound = Member(*knowledge, kKbIds);
          source = channel + ".instances." + instance + ".knowledge.kbIds";
        }
      }
      if (bound == nullptr && instance == kDefaultInstance) {
        if (const Json* knowledge = Member(value, kKnowledge)) {
          bound = Member(*knowledge, kKbIds);
          source = channel + ".knowledge.kbIds";
        }
      }
      if (bound == nullptr) continue;
      bindings[Scope{channel, instance}] = BindingValue{std::move(source), TRY(EncodeCompact(*bound))};
    }
  }
  return bindings;
}

}  // namespace

Result<BindingHistory> CaptureBindingHistory(const Json& store) {
  BindingHistory history;
  if (const Json* knowledge = Member(store, kKnowledge)) {
    if (!knowledge->is_object()) return Fail(ErrInvalidBindingMetadata);
    if (const Json* revisions = Member(*knowledge, kRevisions)) {
      if (!revisions->is_object()) return Fail(ErrInvalidBindingRevisions);
      for (const auto& [channel, instances] : revisions->items()) {
        if (!ValidName(channel) || !instances.is_object()) return Fail(ErrInvalidRevisionChannel);
        for (const auto& [instance, revision] : instances.items()) {
          const std::optional<std::uint64_t> n = ParseRevision(revision);
          if (!n || !ValidName(instance)) return Fail(ErrInvalidBindingRevision);
          history.revisions[Scope{channel, instance}] = *n;
        }
      }
    }
  }
  history.before = TRY(CaptureKnowledgeBindings(store));
  return history;
}

void HideBindingRevisions(Json& store) {
  if (!store.is_object()) return;
  const auto knowledge = store.find(kKnowledge);
  if (knowledge == store.end() || !knowledge->is_object()) return;
  if (knowledge->erase(std::string(kRevisions)) == 0) return;
  if (knowledge->empty()) store.erase(knowledge);
}

Result<void> MaintainBindingHistory(const BindingHistory& history, Json& store) {
  const Json* knowledge = Member(store, kKnowledge);
  if (knowledge != nullptr && !knowledge->is_object()) return Fail(ErrRevisionAncestorsNeedOwner);
  if (knowledge != nullptr && Member(*knowledge, kRevisions) != nullptr) return Fail(ErrRevisionsNeedOwner);
  const std::map<Scope, BindingValue> after = TRY(CaptureKnowledgeBindings(store));

  std::map<Scope, std::uint64_t> revisions = history.revisions;
  std::set<Scope> scopes;
  for (const auto& [scope, ignored] : history.before) scopes.insert(scope);
  for (const auto& [scope, ignored] : after) scopes.insert(scope);
  for (const Scope& scope : scopes) {
    const auto was = history.before.find(scope);
    const auto now = after.find(scope);
    const bool changed = was == history.before.end() || now == after.end() || was->second != now->second;
    if (!changed) continue;
    std::uint64_t& revision = revisions[scope];
    if (revision == std::numeric_limits<std::uint64_t>::max()) return Fail(ErrRevisionExhausted);
    ++revision;
  }
  if (revisions.empty()) return Ok();

  Json table = Json::object();
  for (const auto& [scope, revision] : revisions) table[scope.channel][scope.instance] = std::to_string(revision);
  Json& knowledge_object = store[std::string(kKnowledge)];
  if (!knowledge_object.is_object()) knowledge_object = Json::object();
  knowledge_object[std::string(kRevisions)] = std::move(table);
  return Ok();
}

}  // namespace zolt::cfgyaml::internal
