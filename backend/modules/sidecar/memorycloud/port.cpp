#include "backend/modules/sidecar/memorycloud/port.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/gatewayauth/gatewayauth.h"
#include "backend/adapters/gatewayauth/kernel_error.h"
#include "backend/modules/sidecar/oneshot/health.h"
#include "backend/modules/sidecar/oneshot/raw_json.h"
#include "backend/modules/sidecar/relay/filters.h"

namespace zolt::sidecar::memorycloud {

const Error ErrMemoryCloudUnsupported = errors::New("kernel does not serve the account memory cloud");
const Error ErrRouteUnsupported = errors::New("kernel does not serve this memory cloud route");
const Error ErrQueuedWriteRefused = errors::New("kernel refused the queued memory write");

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto kRequestTimeout = 60s;
constexpr std::string_view kCacheFeature = "memory_cloud_cache_v1";
constexpr std::string_view kSyncV2Feature = "memory_cloud_sync_v2";
constexpr std::string_view kStateSchema = "zolt.memory.cloud_local_state.v1";
constexpr std::string_view kSeedSchema = "zolt.memory.cloud_seed.v1";
constexpr std::size_t kQuotedErrorLimit = 64;

struct Call {
  std::string_view method;
  std::string route;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};
  std::int64_t limit = kSmallAnswerLimit;
  std::string_view feature = kCacheFeature;
};

struct Answer {
  netproxy::Headers header{};
  std::string body{};
};

// The status travels beside the error for ApplyOnce's refusal test.
struct Outcome {
  int status = 0;
  Result<Answer> answer;
};

bool LowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// `text` as one URL path segment: unreserved characters and the
// sub-delimiters a segment may hold stay, everything else ("/" and "?" too) is
// percent-encoded.
std::string EscapePathSegment(std::string_view text) {
  static constexpr std::string_view kKept = "-_.~$&+,;=:@";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The entries of the list that member `name` of `answer` (decoded as
// `decoded`) holds: each value must be an object with a non-empty text
// operation_id, and is kept as the bytes the engine wrote.
std::optional<std::vector<MemoryCloudOutboxEntry>> Entries(const ordered_json& decoded, std::string_view answer,
                                                           std::string_view name) {
  const auto list = decoded.find(name);
  std::vector<MemoryCloudOutboxEntry> out;
  if (list == decoded.end() || list->is_null()) return out;
  const auto raw_list = oneshot::RawMember(answer, name);
  const auto raw = raw_list ? oneshot::RawElements(*raw_list) : std::nullopt;
  if (!list->is_array() || !raw || raw->size() != list->size()) return std::nullopt;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const ordered_json& value = (*list)[i];
    if (!value.is_object()) return std::nullopt;
    const auto id = value.find("operation_id");
    if (id == value.end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
    out.push_back({.OperationID = id->get<std::string>(), .Raw = std::string((*raw)[i])});
  }
  return out;
}

class kernelMemoryCloud final : public MemoryCloudKernel {
 public:
  explicit kernelMemoryCloud(sidecar::Supervisor* supervisor)
      : client_(gatewayauth::LoopbackOnlyClient(kRequestTimeout)), supervisor_(supervisor) {}

  Result<MemoryCloudKernelState> State(const ctx::Context& context) override {
    Answer answer = TRY(Do(context, {.method = "GET", .route = "/api/memory/cloud", .limit = kStateAnswerLimit}));
    const ordered_json state = ordered_json::parse(answer.body, nullptr, false);
    if (!state.is_object() || state.value("schema", json()) != kStateSchema) return Fail(ErrMemoryCloudUnsupported);
    const auto read_only = state.find("readOnlyCache");
    const auto version = state.find("cachedVersion");
    if ((read_only != state.end() && !read_only->is_boolean() && !read_only->is_null()) ||
        (version != state.end() && !version->is_number_integer() && !version->is_null())) {
      return Fail(ErrMemoryCloudUnsupported);
    }
    MemoryCloudKernelState out;
    if (read_only != state.end() && read_only->is_boolean()) out.ReadOnlyCache = read_only->get<bool>();
    if (version != state.end() && version->is_number_integer()) out.CachedVersion = version->get<std::int64_t>();
    auto outbox = Entries(state, answer.body, "outbox");
    if (!outbox) return Fail(ErrMemoryCloudUnsupported);
    out.Outbox = std::move(*outbox);
    // A second probe only for the flag: its failure leaves the flag off.
    const gatewayauth::LoopbackAddress target = oneshot::TargetOf(supervisor_);
    if (auto features = oneshot::kernelHealthFeatures(context, client_, target.base_url, target.token)) {
      out.SyncV2 = oneshot::HasFeature(*features, kSyncV2Feature);
    }
    return out;
  }

  Result<MemoryCloudExport> Export(const ctx::Context& context) override {
    Answer answer = TRY(Do(
        context, {.method = "POST", .route = "/api/memory/cloud/snapshot/export", .limit = kExportAnswerLimit}));
    std::string digest = answer.header.Get("X-Zolt-Memory-Content-Digest");
    if (!LowerHex64(digest)) digest.clear();
    return MemoryCloudExport{.Snapshot = std::move(answer.body), .ContentDigest = std::move(digest)};
  }

  Result<MemoryCloudSeed> Seed(const ctx::Context& context, const std::string& local) override {
    Answer answer = TRY(Do(context, {.method = "POST",
                                     .route = "/api/memory/cloud/seed",
                                     .headers = {{"Content-Type", "application/octet-stream"}},
                                     .body = local,
                                     .limit = kStateAnswerLimit,
                                     .feature = kSyncV2Feature}));
    const ordered_json seed = ordered_json::parse(answer.body, nullptr, false);
    if (!seed.is_object() || seed.value("schema", json()) != kSeedSchema) return Fail(ErrMemoryCloudUnsupported);
    const auto local_digest = seed.find("localDigest");
    const auto cloud_digest = seed.find("cloudDigest");
    const auto unseedable = seed.find("unseedable");
    if (local_digest == seed.end() || !local_digest->is_string() || !LowerHex64(local_digest->get<std::string>()) ||
        cloud_digest == seed.end() || !cloud_digest->is_string() || !LowerHex64(cloud_digest->get<std::string>())) {
      return Fail(ErrMemoryCloudUnsupported);
    }
    MemoryCloudSeed out{.LocalDigest = local_digest->get<std::string>(),
                        .CloudDigest = cloud_digest->get<std::string>()};
    if (unseedable != seed.end() && !unseedable->is_null()) {
      if (!unseedable->is_number_integer() || unseedable->get<std::int64_t>() < 0) {
        return Fail(ErrMemoryCloudUnsupported);
      }
      out.Unseedable = unseedable->get<std::int64_t>();
    }
    auto entries = Entries(seed, answer.body, "entries");
    if (!entries) return Fail(ErrMemoryCloudUnsupported);
    out.Entries = std::move(*entries);
    return out;
  }

  Result<void> ApplyOnce(const ctx::Context& context, const std::string& entry) override {
    Outcome outcome = Send(context, {.method = "POST",
                                     .route = "/api/memory/cloud/apply",
                                     .body = entry,
                                     .feature = kSyncV2Feature});
    if (outcome.answer) return Ok();
    const Error& err = outcome.answer.error();
    if (!Refused(err, outcome.status)) return Fail(err);
    return Fail(errors::WrapText(fmt::format("{}: {}", ErrQueuedWriteRefused.Text(), err.Text()),
                                 ErrQueuedWriteRefused));
  }

  Result<void> Install(const ctx::Context& context, std::int64_t version, const std::string& snapshot) override {
    TRY(Do(context, {.method = "PUT",
                     .route = "/api/memory/cloud/snapshot",
                     .headers = {{"Content-Type", "application/octet-stream"},
                                 {"X-Zolt-Memory-Version", std::to_string(version)}},
                     .body = snapshot}));
    return Ok();
  }

  Result<void> Ack(const ctx::Context& context, const std::vector<std::string>& operation_ids) override {
    const json body = {{"operationIds", operation_ids}};
    TRY(Do(context, {.method = "POST", .route = "/api/memory/cloud/outbox/ack", .body = body.dump()}));
    return Ok();
  }

  Result<void> Apply(const ctx::Context& context, const std::string& entry) override {
    auto replay = Replay(entry);
    if (!replay) return Fail(ErrMemoryCloudUnsupported);
    TRY(Do(context, {.method = "POST",
                     .route = std::move(replay->first),
                     .body = std::move(replay->second),
                     .limit = kReplayAnswerLimit}));
    return Ok();
  }

 private:
  Result<Answer> Do(const ctx::Context& context, Call call) { return std::move(Send(context, std::move(call)).answer); }

  // The common call: loopback check, feature probe, the request, the bounded
  // answer, and the engine's refusal as an error.
  Outcome Send(const ctx::Context& context, Call call) {
    const gatewayauth::LoopbackAddress target = oneshot::TargetOf(supervisor_);
    if (auto trusted = relay::ValidateLoopbackBase(target.base_url); !trusted) {
      return {.answer = Fail(trusted.error())};
    }
    auto features = oneshot::kernelHealthFeatures(context, client_, target.base_url, target.token);
    if (!features) return {.answer = Fail(features.error())};
    if (!oneshot::HasFeature(*features, kCacheFeature)) return {.answer = Fail(ErrMemoryCloudUnsupported)};
    if (!oneshot::HasFeature(*features, call.feature)) return {.answer = Fail(ErrRouteUnsupported)};

    auto request =
        gatewayauth::NewRequest(context, target.base_url, target.token, call.method, call.route, std::move(call.body));
    if (!request) return {.answer = Fail(errors::New(fmt::format("{} {}: bad endpoint", call.method, call.route)))};
    for (auto& [name, value] : call.headers) request->header.Set(name, std::move(value));
    auto response = gatewayauth::Send(client_, std::move(*request), call.limit);
    if (!response) return {.answer = Fail(errors::New(fmt::format("{} {} failed", call.method, call.route)))};
    if (response->truncated || response->read_err) {
      return {.status = response->status_code,
              .answer = Fail(errors::New(fmt::format("{} {}: unreadable answer", call.method, call.route)))};
    }
    const int status = response->status_code;
    if (status < 200 || status > 299) {
      return {.status = status,
              .answer = Fail(response->Fail("{} {} -> HTTP {} {}", call.method, call.route, status,
                                            QuotedError(response->body)))};
    }
    return {.status = status, .answer = Answer{.header = std::move(response->header), .body = std::move(response->body)}};
  }

  // The answer's `error` text when it is at most 64 bytes, else "".
  static std::string QuotedError(const std::string& body) {
    const json answer = json::parse(body, nullptr, false);
    if (!answer.is_object()) return "";
    const auto error = answer.find("error");
    if (error == answer.end() || !error->is_string()) return "";
    std::string text = error->get<std::string>();
    return text.size() <= kQuotedErrorLimit ? text : "";
  }

  static bool Refused(const Error& err, int status) {
    const auto* kernel = errors::As<gatewayauth::KernelError>(err);
    if (kernel == nullptr) return status == 400;
    return kernel->code == "memory.invalid_request" || (kernel->code == "legacy" && status == 400);
  }

  // The route and body that replay `entry` on the plain memory routes; none
  // for an entry that cannot be replayed.
  static std::optional<std::pair<std::string, std::string>> Replay(const std::string& entry) {
    const ordered_json parsed = ordered_json::parse(entry, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto op_it = parsed.find("op");
    if (op_it == parsed.end() || !op_it->is_object()) return std::nullopt;
    const ordered_json& op = *op_it;
    auto text = [&](const char* name) -> std::optional<std::string> {
      const auto it = op.find(name);
      if (it == op.end() || it->is_null()) return std::string();
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto texts = [&](const char* name) -> std::optional<ordered_json> {
      const auto it = op.find(name);
      if (it == op.end() || it->is_null()) return ordered_json(nullptr);
      if (!it->is_array()) return std::nullopt;
      for (const auto& item : *it) {
        if (!item.is_string()) return std::nullopt;
      }
      return *it;
    };
    const auto kind = text("kind");
    const auto memory_kind = text("memory_kind");
    const auto content = text("content");
    const auto source = text("source");
    const auto id = text("id");
    const auto action = text("action");
    const auto tags = texts("tags");
    const auto entities = texts("entities");
    const auto importance = op.find("importance");
    if (!kind || !memory_kind || !content || !source || !id || !action || !tags || !entities ||
        (importance != op.end() && !importance->is_null() && !importance->is_number())) {
      return std::nullopt;
    }
    if (*kind == "write" && !content->empty()) {
      ordered_json body = {{"content", *content},
                           {"kind", *memory_kind},
                           {"tags", *tags},
                           {"source", *source},
                           {"entities", *entities}};
      if (importance != op.end() && !importance->is_null()) body["importance"] = *importance;
      if (const auto scope = op.find("scope"); scope != op.end() && !scope->is_null()) body["scope"] = *scope;
      return std::pair{std::string("/api/memory"), body.dump()};
    }
    if (*kind == "review" && !id->empty() && !action->empty()) {
      return std::pair{"/api/memory/" + EscapePathSegment(*id) + "/review", ordered_json{{"action", *action}}.dump()};
    }
    return std::nullopt;
  }

  const netproxy::Client client_;
  sidecar::Supervisor* const supervisor_;
};

}  // namespace

std::shared_ptr<MemoryCloudKernel> KernelMemoryCloudPort(sidecar::Supervisor* supervisor) {
  return std::make_shared<kernelMemoryCloud>(supervisor);
}

}  // namespace zolt::sidecar::memorycloud
