#include "standins/engine/behaviour.h"
#include "standins/engine/native_host.h"

#include <fstream>
#include <sstream>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zolt::standin::engine {
namespace {

using nlohmann::json;

using Field = std::variant<bool Behaviour::*, int Behaviour::*, std::int64_t Behaviour::*,
                           std::optional<std::int64_t> Behaviour::*, std::string Behaviour::*,
                           std::optional<std::string> Behaviour::*>;

struct Key {
  const char* name;
  Field field;
  bool live;  // May be changed through the route while serving.
};

// endpoint_fields, self_heal and import_candidates are JSON documents and
// handled beside this table.
const Key kKeys[] = {
    {"listen_delay_ms", &Behaviour::listen_delay_ms, false},
    {"never_listen", &Behaviour::never_listen, false},
    {"exit_after_ms", &Behaviour::exit_after_ms, true},
    {"exit_code", &Behaviour::exit_code, true},
    {"boot_failure_code", &Behaviour::boot_failure_code, false},
    {"schema_refusal", &Behaviour::schema_refusal, false},
    {"missing_library", &Behaviour::missing_library, false},
    {"ignore_bind", &Behaviour::ignore_bind, false},
    {"ipv6_only", &Behaviour::ipv6_only, false},
    {"grandchild_ms", &Behaviour::grandchild_ms, false},
    {"ignore_sigterm", &Behaviour::ignore_sigterm, false},
    {"omit_endpoint_file", &Behaviour::omit_endpoint_file, false},
    {"endpoint_raw", &Behaviour::endpoint_raw, false},
    {"omit_token_file", &Behaviour::omit_token_file, false},
    {"token", &Behaviour::token, false},
    {"auth_off", &Behaviour::auth_off, false},
    {"omit_pidfile", &Behaviour::omit_pidfile, false},
    {"pidfile_raw", &Behaviour::pidfile_raw, false},
    {"version_blank", &Behaviour::version_blank, false},
    {"version_delay_ms", &Behaviour::version_delay_ms, false},
    {"crate_name", &Behaviour::crate_name, true},
    {"health_non_json", &Behaviour::health_non_json, true},
    {"boot_shell_ms", &Behaviour::boot_shell_ms, true},
    {"stall_after_ms", &Behaviour::stall_after_ms, true},
    {"healthz_pid", &Behaviour::healthz_pid, true},
    {"local_token", &Behaviour::local_token, true},
    {"start_jump_ms", &Behaviour::start_jump_ms, true},
    {"im_gate_silent", &Behaviour::im_gate_silent, false},
    {"im_channel_start", &Behaviour::im_channel_start, false},
    {"echo_line", &Behaviour::echo_line, false},
    {"consent_ignore_reload", &Behaviour::consent_ignore_reload, false},
};

const Key* FindKey(std::string_view name) {
  for (const Key& key : kKeys) {
    if (name == key.name) return &key;
  }
  return nullptr;
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
bool Holds(const json& value) {
  if constexpr (std::is_same_v<T, bool>) return value.is_boolean();
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) return value.is_number_integer();
  if constexpr (std::is_same_v<T, std::string>) return value.is_string();
  return false;
}

template <typename T>
std::string_view Kind() {
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  return "an integer";
}

Result<void> Assign(Behaviour& b, const Key& key, const json& value) {
  return std::visit(
      [&](auto member) -> Result<void> {
        using T = std::remove_reference_t<decltype(b.*member)>;
        if constexpr (IsOptional<T>::value) {
          using U = typename T::value_type;
          if (value.is_null()) {
            b.*member = std::nullopt;
          } else if (Holds<U>(value)) {
            b.*member = value.get<U>();
          } else {
            return Fail(fmt::format("behaviour key {:?} wants {} or null, got {}", key.name, Kind<U>(), value.dump()));
          }
        } else {
          if (!Holds<T>(value)) {
            return Fail(fmt::format("behaviour key {:?} wants {}, got {}", key.name, Kind<T>(), value.dump()));
          }
          b.*member = value.get<T>();
        }
        return Ok();
      },
      key.field);
}

json Value(const Behaviour& b, const Key& key) {
  return std::visit(
      [&](auto member) -> json {
        const auto& v = b.*member;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (IsOptional<T>::value) {
          return v ? json(*v) : json(nullptr);
        } else {
          return json(v);
        }
      },
      key.field);
}

Result<json> ParseObject(std::string_view text, std::string_view what) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(fmt::format("{} is not a JSON object", what));
  return doc;
}

Result<void> AssignImportCandidates(Behaviour& b, const json& value) {
  if (!value.is_array()) return Fail("behaviour key \"import_candidates\" wants a list");
  for (const json& candidate : value) {
    if (!candidate.is_object() || !candidate.contains("candidate_id") || !candidate["candidate_id"].is_string() ||
        !candidate.contains("source") || !candidate["source"].is_string()) {
      return Fail("each import candidate wants an object with the texts \"candidate_id\" and \"source\"");
    }
  }
  b.import_candidates = value.dump();
  return Ok();
}

Result<void> AssignSelfHeal(Behaviour& b, const json& value) {
  if (value.is_null()) {
    b.self_heal.reset();
    return Ok();
  }
  if (!value.is_object()) return Fail("behaviour key \"self_heal\" wants an object or null");
  SelfHealRecord record;
  for (const auto& [name, field] : value.items()) {
    std::string* target = name == "kind"       ? &record.kind
                          : name == "file"     ? &record.file
                          : name == "original" ? &record.original
                                               : nullptr;
    if (target == nullptr) return Fail(fmt::format("unknown self_heal key {:?}", name));
    if (!field.is_string()) return Fail(fmt::format("self_heal key {:?} wants a string", name));
    *target = field.get<std::string>();
  }
  b.self_heal = std::move(record);
  return Ok();
}

}  // namespace

Result<Behaviour> ParseBehaviour(std::string_view text) {
  const json doc = TRY(ParseObject(text, "behaviour"));
  Behaviour b;
  for (const auto& [name, value] : doc.items()) {
    if (name == "endpoint_fields") {
      if (!value.is_object()) return Fail("behaviour key \"endpoint_fields\" wants an object");
      b.endpoint_fields = value.dump();
    } else if (name == "self_heal") {
      TRY(AssignSelfHeal(b, value));
    } else if (name == "import_candidates") {
      TRY(AssignImportCandidates(b, value));
    } else if (name == "native_host_script") {
      TRY(ValidateNativeHostScript(value.dump()));
      b.native_host_script = value.dump();
    } else if (const Key* key = FindKey(name)) {
      TRY(Assign(b, *key, value));
    } else {
      return Fail(fmt::format("unknown behaviour key {:?}", name));
    }
  }
  return b;
}

std::filesystem::path BehaviourPath(const std::filesystem::path& agent_home) {
  return agent_home / "standin-engine" / "behaviour.json";
}

Result<Behaviour> LoadBehaviour(const std::filesystem::path& agent_home) {
  const auto path = BehaviourPath(agent_home);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!std::filesystem::exists(path)) return Behaviour{};
    return Fail(fmt::format("cannot read {}", path.string()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return TRY_CTX(ParseBehaviour(text.str()), "behaviour file {}", path.string());
}

Result<std::vector<std::string>> ApplyLivePatch(Behaviour& behaviour, std::string_view text) {
  const json doc = TRY(ParseObject(text, "behaviour patch"));
  Behaviour next = behaviour;
  std::vector<std::string> changed;
  for (const auto& [name, value] : doc.items()) {
    if (name == "import_candidates") {
      TRY(AssignImportCandidates(next, value));
      changed.push_back(name);
      continue;
    }
    const Key* key = FindKey(name);
    if (key == nullptr) return Fail(fmt::format("unknown behaviour key {:?}", name));
    if (!key->live) {
      return Fail(fmt::format("behaviour key {:?} takes effect at start-up only; set it in the behaviour file",
                              name));
    }
    TRY(Assign(next, *key, value));
    changed.push_back(name);
  }
  behaviour = std::move(next);
  return changed;
}

std::string BehaviourJson(const Behaviour& b) {
  json doc = json::object();
  for (const Key& key : kKeys) doc[key.name] = Value(b, key);
  doc["endpoint_fields"] = json::parse(b.endpoint_fields);
  doc["import_candidates"] = json::parse(b.import_candidates);
  doc["native_host_script"] = b.native_host_script ? json::parse(*b.native_host_script) : json(nullptr);
  doc["self_heal"] = b.self_heal ? json{{"kind", b.self_heal->kind},
                                        {"file", b.self_heal->file},
                                        {"original", b.self_heal->original}}
                                 : json(nullptr);
  return doc.dump();
}

}  // namespace zolt::standin::engine
