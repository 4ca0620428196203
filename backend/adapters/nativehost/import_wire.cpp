#include "backend/adapters/nativehost/import_wire.h"

#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "backend/adapters/nativehost/frames/frames.h"
#include "backend/primitives/canonjson/decode.h"
#include "backend/primitives/canonjson/encode.h"

namespace zolt::nativehost {
namespace {

using Json = nlohmann::ordered_json;
using canonjson::Schema;

const Schema& ImportSchema() {
  static const Schema kSchema = [] {
    const Schema unpublished = Schema::Object(
        {{"sessionId"}, {"nativeGeneration"}, {"operationId"}, {"publicationId"}, {"reservationId"}});
    const Schema terminated = Schema::Object({{"sessionId"}, {"nativeGeneration"}, {"operationId"},
                                              {"publicationId"}, {"reservationId"}, {"terminationReceiptId"}});
    const Schema attempt = Schema::Object(
        {{"runtimeSessionKey"}, {"sessionId"}, {"publicationId"}, {"requestId"}, {"requestGeneration"}});
    return Schema::Object({
        {"version"},
        {"protocol"},
        {"op"},
        {"payload",
         Schema::Object({
             {"protocols", Schema::Array(Schema())},
             {"binding", Schema::Object({{"bindingId"}, {"epoch"}})},
             {"prepare", Schema::Object({{"bindingId"}, {"operationId"}, {"publicationId"}, {"sessionId"}, {"source"},
                                         {"messageCount"}, {"epoch"}, {"nativeGeneration"},
                                         {"baseRevocationSerial"}, {"extendedRevocationSerial"}})},
             {"committed", Schema::Object({{"bindingId"}, {"operationId"}, {"publicationId"}, {"reservationId"},
                                           {"sessionId"}, {"source"}, {"messageCount"}})},
             {"receipt", Schema::Object({{"bindingId"}, {"publicationId"}, {"reservationId"}, {"receiptId"}})},
             {"reconcile",
              Schema::Object({{"bindingId"},
                              {"cursor"},
                              {"limit"},
                              {"completion",
                               Schema::Object({{"reconciliationId"},
                                               {"executorLease"},
                                               {"currentScanned"},
                                               {"trashScanned"},
                                               {"retirementScanned"},
                                               {"absent", Schema::Array(unpublished)},
                                               {"terminated", Schema::Array(terminated)},
                                               {"storageFences",
                                                Schema::Array(Schema::Object({{"sessionId"}, {"generation"}}))}})}})},
             {"workspace",
              Schema::Object({{"bindingId"},
                              {"confirm", Schema::Object({{"attempt", attempt},
                                                          {"candidateCwd"},
                                                          {"directoryIdentity",
                                                           Schema::Object({{"volumeId"}, {"fileId"}})}})},
                              {"restore", Schema::Object({{"attempt", attempt}, {"binding"}})},
                              {"native", Schema::Object({{"runtimeSessionKey"}, {"sessionId"}, {"requestId"},
                                                         {"requestGeneration"}, {"cwd"}})}})},
             {"transfer", Schema::Object({{"operationId"}, {"digest"}, {"requestDigest"}, {"stage"}, {"sourceIds",
                                          Schema::Array(Schema())}, {"targetIds", Schema::Array(Schema())}})},
         })},
    });
  }();
  return kSchema;
}

// Typed reads of optional members; a member of the wrong type makes the whole
// request invalid.
struct Reader {
  bool ok = true;

  std::string Str(const Json& o, const char* key) {
    if (!o.is_object() || !o.contains(key)) return "";
    if (!o[key].is_string()) {
      ok = false;
      return "";
    }
    return o[key].get<std::string>();
  }
  std::uint64_t U64(const Json& o, const char* key, std::uint64_t max = UINT64_MAX) {
    if (!o.is_object() || !o.contains(key)) return 0;
    if (!o[key].is_number_unsigned() || o[key].get<std::uint64_t>() > max) {
      // A negative or fractional number, or one past the field's width.
      if (!(o[key].is_number_integer() && o[key].get<std::int64_t>() >= 0 &&
            static_cast<std::uint64_t>(o[key].get<std::int64_t>()) <= max)) {
        ok = false;
        return 0;
      }
      return static_cast<std::uint64_t>(o[key].get<std::int64_t>());
    }
    return o[key].get<std::uint64_t>();
  }
  bool Bool(const Json& o, const char* key) {
    if (!o.is_object() || !o.contains(key)) return false;
    if (!o[key].is_boolean()) {
      ok = false;
      return false;
    }
    return o[key].get<bool>();
  }
  std::vector<std::string> Strings(const Json& o, const char* key) {
    std::vector<std::string> out;
    if (!o.is_object() || !o.contains(key)) return out;
    for (const Json& e : o[key]) {
      if (!e.is_string()) {
        ok = false;
        return {};
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }
};

bool ValidID(std::string_view id) {
  return !id.empty() && id.size() <= 256 && id.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool KnownSource(const std::string& source) {
  static const std::set<std::string> kSources = {"doruzu_code", "codex",    "cursor",    "gemini_cli", "opencode",
                                                 "kimi",        "kimi_code", "qoder",    "qoder_cn",   "qoder_ide",
                                                 "trae",        "codebuddy", "workbuddy", "zcode"};
  return kSources.contains(source);
}

bool ValidAttempt(Reader& r, const Json& a) {
  if (!a.is_object()) return false;
  return ValidID(r.Str(a, "runtimeSessionKey")) && ValidID(r.Str(a, "sessionId")) &&
         ValidID(r.Str(a, "publicationId")) && ValidID(r.Str(a, "requestId")) && r.U64(a, "requestGeneration") != 0;
}

bool ValidTransfer(Reader& r, const Json& t) {
  static const re2::RE2 kId("^[a-zA-Z0-9][a-zA-Z0-9._-]{0,127}$");
  static const re2::RE2 kDigest("^[0-9a-f]{64}$");
  static const std::set<std::string> kStages = {"read_source", "prepare_sessions", "commit_sessions",
                                                "inspect_operation", "cancel_sessions"};
  if (!t.contains("sourceIds") || !t.contains("targetIds") || t["sourceIds"].is_null() || t["targetIds"].is_null()) {
    return false;
  }
  const auto sources = r.Strings(t, "sourceIds");
  const auto targets = r.Strings(t, "targetIds");
  if (sources.size() > 100 || targets.size() > 100) return false;
  for (const auto* list : {&sources, &targets}) {
    for (const auto& id : *list) {
      if (!re2::RE2::FullMatch(id, kId)) return false;
    }
  }
  return re2::RE2::FullMatch(r.Str(t, "operationId"), kId) && re2::RE2::FullMatch(r.Str(t, "digest"), kDigest) &&
         re2::RE2::FullMatch(r.Str(t, "requestDigest"), kDigest) && kStages.contains(r.Str(t, "stage"));
}

bool ValidCompletion(Reader& r, const Json& reconcile) {
  if (!reconcile.contains("completion") || reconcile["completion"].is_null()) return true;
  const Json& c = reconcile["completion"];
  if (!ValidID(r.Str(c, "reconciliationId")) || r.U64(c, "executorLease") == 0) return false;
  if (!r.Bool(c, "currentScanned") || !r.Bool(c, "trashScanned") || !r.Bool(c, "retirementScanned")) return false;
  const auto list = [&](const char* key) { return c.contains(key) && c[key].is_array() ? c[key] : Json::array(); };
  const Json absent = list("absent"), terminated = list("terminated"), fences = list("storageFences");
  if (absent.size() > 100 || terminated.size() > 100 || fences.size() > 100) return false;
  std::set<std::string> reservations;
  const auto entry = [&](const Json& e, bool with_receipt) {
    const std::string reservation = r.Str(e, "reservationId");
    (void)r.U64(e, "nativeGeneration");
    return ValidID(r.Str(e, "sessionId")) && ValidID(r.Str(e, "operationId")) &&
           ValidID(r.Str(e, "publicationId")) && ValidID(reservation) &&
           (!with_receipt || ValidID(r.Str(e, "terminationReceiptId"))) && reservations.insert(reservation).second;
  };
  for (const Json& e : absent) {
    if (!entry(e, false)) return false;
  }
  for (const Json& e : terminated) {
    if (!entry(e, true)) return false;
  }
  std::set<std::string> fenced;
  for (const Json& f : fences) {
    const std::string session = r.Str(f, "sessionId");
    if (!ValidID(session) || r.U64(f, "generation") == 0 || !fenced.insert(session).second) return false;
  }
  return true;
}

bool ValidImportRequest(Reader& r, const Json& j) {
  if (!j.contains("version") || !j["version"].is_number_integer() || j["version"].get<std::int64_t>() != 1) {
    return false;
  }
  if (r.Str(j, "protocol") != kImportProtocol) return false;
  const std::string op = r.Str(j, "op");
  const Json p = j.contains("payload") && j["payload"].is_object() ? j["payload"] : Json::object();
  const auto protocols = r.Strings(p, "protocols");
  if (!protocols.empty() && op != "import_bind") return false;
  const auto has = [&](const char* key) { return p.contains(key) && !p[key].is_null(); };
  constexpr std::array<const char*, 7> kMembers = {"binding", "prepare", "committed", "receipt",
                                                   "reconcile", "workspace", "transfer"};
  const auto present = std::count_if(kMembers.begin(), kMembers.end(), has);
  const auto only = [&](const char* key) { return present == 1 && has(key); };
  if (op == "import_bind") {
    return present == 0 && (protocols.empty() || (protocols.size() == 1 && protocols[0] == "session-import-workspace.v2"));
  }
  if (op == "import_state") return only("binding") && ValidID(r.Str(p["binding"], "bindingId"));
  if (op == "import_state_applied") {
    return only("binding") && ValidID(r.Str(p["binding"], "bindingId")) && r.U64(p["binding"], "epoch") != 0;
  }
  if (op == "import_prepare") {
    if (!only("prepare")) return false;
    const Json& o = p["prepare"];
    (void)r.U64(o, "nativeGeneration");
    (void)r.U64(o, "baseRevocationSerial");
    (void)r.U64(o, "extendedRevocationSerial");
    return ValidID(r.Str(o, "bindingId")) && ValidID(r.Str(o, "operationId")) && ValidID(r.Str(o, "publicationId")) &&
           ValidID(r.Str(o, "sessionId")) && KnownSource(r.Str(o, "source")) && r.U64(o, "epoch") != 0 &&
           r.U64(o, "messageCount", UINT32_MAX) <= 200000;
  }
  if (op == "import_committed") {
    if (!only("committed")) return false;
    const Json& o = p["committed"];
    return ValidID(r.Str(o, "bindingId")) && ValidID(r.Str(o, "operationId")) && ValidID(r.Str(o, "publicationId")) &&
           ValidID(r.Str(o, "reservationId")) && ValidID(r.Str(o, "sessionId")) && KnownSource(r.Str(o, "source")) &&
           r.U64(o, "messageCount", UINT32_MAX) <= 200000;
  }
  if (op == "import_receipt_stored") {
    if (!only("receipt")) return false;
    const Json& o = p["receipt"];
    return ValidID(r.Str(o, "bindingId")) && ValidID(r.Str(o, "publicationId")) &&
           ValidID(r.Str(o, "reservationId")) && ValidID(r.Str(o, "receiptId"));
  }
  if (op == "import_reconcile") {
    if (!only("reconcile")) return false;
    const Json& o = p["reconcile"];
    const std::uint64_t limit = r.U64(o, "limit", UINT32_MAX);
    return ValidID(r.Str(o, "bindingId")) && limit >= 1 && limit <= 100 && r.Str(o, "cursor").size() <= 256 &&
           ValidCompletion(r, o);
  }
  if (op == "import_workspace_confirm" || op == "import_workspace_restore") {
    if (!only("workspace")) return false;
    const Json& w = p["workspace"];
    if (!ValidID(r.Str(w, "bindingId"))) return false;
    const auto set = [&](const char* key) { return w.contains(key) && !w[key].is_null(); };
    if (int(set("confirm")) + int(set("restore")) + int(set("native")) != 1) return false;
    if (op == "import_workspace_confirm") {
      return set("confirm") && ValidAttempt(r, w["confirm"].value("attempt", Json())) &&
             r.Str(w["confirm"], "candidateCwd").size() <= 4096;
    }
    if (set("restore")) return ValidAttempt(r, w["restore"].value("attempt", Json()));
    const Json& n = w["native"];
    return ValidID(r.Str(n, "runtimeSessionKey")) && ValidID(r.Str(n, "sessionId")) &&
           ValidID(r.Str(n, "requestId")) && r.U64(n, "requestGeneration") != 0 && r.Str(n, "cwd").size() <= 4096;
  }
  if (op == "task_transfer_check") {
    return present == 2 && has("binding") && has("transfer") && ValidID(r.Str(p["binding"], "bindingId")) &&
           ValidTransfer(r, p["transfer"]);
  }
  return false;
}

}  // namespace

Result<ImportRequest> DecodeImportRequest(std::string_view body, std::string& op) {
  Json j = TRY(DecodeStrictBody(body, ImportSchema()));
  if (j.contains("op") && j["op"].is_string()) op = j["op"].get<std::string>();
  Reader reader;
  const bool valid = ValidImportRequest(reader, j);
  if (!valid || !reader.ok) return Fail("invalid_native_request");
  ImportRequest request{.version = 1, .protocol = std::string(kImportProtocol), .op = op, .payload = "{}"};
  if (j.contains("payload") && j["payload"].is_object()) request.payload = TRY(canonjson::Encode(j["payload"]));
  return request;
}

Result<std::string> ImportResponseBody(std::string_view op, const ImportResponse& response) {
  Json body = Json::object();
  body["version"] = 1;
  body["protocol"] = kImportProtocol;
  body["op"] = op;
  if (!response.members.empty()) {
    Json members = Json::parse(response.members, nullptr, false);
    if (!members.is_object()) return Fail("native_body_limit");
    for (auto& [key, value] : members.items()) {
      if (key != "version" && key != "protocol" && key != "op" && key != "errorCode") body[key] = value;
    }
  }
  if (!response.error_code.empty()) body["errorCode"] = response.error_code;
  return canonjson::Encode(body);
}

}  // namespace zolt::nativehost
