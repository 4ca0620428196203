#include "backend/adapters/sidecar/endpoint_file.h"

#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "backend/adapters/processliveness/liveness.h"
#include "backend/adapters/sidecar/contract.h"
#include "backend/adapters/sidecar/health_probe.h"
#include "backend/adapters/sidecar/listener.h"
#include "backend/adapters/sidecar/pidfile.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/netproxy/ip.h"
#include "backend/primitives/netproxy/url.h"

namespace zolt::sidecar {
namespace {

using Json = nlohmann::json;

// `url` without surrounding white space and trailing "/", normalised, so
// that "http://LOCALHOST:9700/" and "http://127.0.0.1:9700" compare equal.
std::string CleanBase(std::string_view url) {
  std::string_view trimmed = ascii::TrimSpace(url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return NormalizeDesktopGatewayURL(trimmed);
}

bool IsLocalhostName(std::string_view host) { return ascii::Lower(host) == "localhost"; }

// Copies `key` into `out` when present and not null; false when it holds
// another type than `out` (or an integer `out` cannot hold), which makes the
// whole file undecodable.
template <typename T>
bool TakeField(const Json& doc, const char* key, T& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else {
    if (!it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
      const auto value = it->template get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(value);
    } else {
      const auto value = it->template get<std::int64_t>();
      if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(value);
    }
  }
  return true;
}

std::optional<GatewayEndpointFile> DecodeEndpointFile(const std::string& data) {
  const Json doc = Json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  GatewayEndpointFile record;
  const bool decoded = TakeField(doc, "schema_version", record.schema_version) &&
                       TakeField(doc, "http_base", record.http_base) && TakeField(doc, "ws_url", record.ws_url) &&
                       TakeField(doc, "pid", record.pid) && TakeField(doc, "started_at", record.started_at) &&
                       TakeField(doc, "version", record.version) && TakeField(doc, "token_file", record.token_file);
  if (!decoded) return std::nullopt;
  return record;
}

bool ProcessGone(std::int64_t pid) {
  return pid > std::numeric_limits<int>::max() ||
         processliveness::Probe(static_cast<int>(pid)) == processliveness::LivenessGone;
}

}  // namespace

std::optional<GatewayEndpointFile> ReadGatewayEndpointFile(const std::filesystem::path& agent_home) {
  auto data = boundedread::ReadBoundedFileWith(datafile::Open, agent_home / engine::kEndpointFile, kEndpointFileByteBudget,
                                        engine::kEndpointFile);
  if (!data) return std::nullopt;
  auto record = DecodeEndpointFile(*data);
  if (!record || record->schema_version != 1 || record->pid <= 0 || record->http_base.empty()) return std::nullopt;
  return record;
}

bool LoopbackHTTPBase(std::string_view url) {
  auto parsed = netproxy::ParseURL(url);
  if (!parsed || parsed->scheme != "http") return false;
  const std::string host = parsed->Hostname();
  if (IsLocalhostName(host)) return true;
  const auto ip = netproxy::ParseIP(host);
  return ip && ip->IsLoopback();
}

bool EndpointAnswersHTTPWithin(const std::string& base, std::chrono::nanoseconds budget) {
  // Loopback connects are answered or refused at once, so the budget bounds
  // the whole exchange in practice.
  return ProbeRoute(NormalizeDesktopGatewayURL(base), engine::kHealthRoute, budget, budget).failure ==
         ProbeFailure::kNone;
}

bool EndpointAnswersHTTP(const std::string& base) { return EndpointAnswersHTTPWithin(base, kEndpointAnswerBudget); }

std::optional<std::string> ValidGatewayEndpointRecord(const GatewayEndpointFile& record) {
  if (ProcessGone(record.pid)) return std::nullopt;
  std::string base = CleanBase(record.http_base);
  if (!LoopbackHTTPBase(base) || !EndpointAnswersHTTP(base)) return std::nullopt;
  return base;
}

std::string DiscoveredEndpointCandidate(const std::filesystem::path& agent_home) {
  const auto record = ReadGatewayEndpointFile(agent_home);
  if (!record) return {};
  return ValidGatewayEndpointRecord(*record).value_or(std::string());
}

std::string DiscoveredOwnEndpoint(const std::filesystem::path& agent_home) {
  const auto record = ReadGatewayEndpointFile(agent_home);
  if (!record) return {};
  const auto pidfile = ReadSupervisorPidfile(agent_home);
  if (!pidfile || pidfile->child_pid != record->pid || !RecordedChildStillItself(*pidfile)) return {};
  // The record just read is validated, not a second reading of the file, so
  // a file replaced in between cannot lend its endpoint to the pid checked.
  return ValidGatewayEndpointRecord(*record).value_or(std::string());
}

bool DiscoveredEndpointMatchesProbe(std::string_view discovered, std::string_view probe) {
  const std::string a = CleanBase(discovered);
  return !a.empty() && a == CleanBase(probe);
}

bool GatewayAuthExpectsToken(const std::filesystem::path& agent_home) {
  const auto record = ReadGatewayEndpointFile(agent_home);
  if (!record || ProcessGone(record->pid)) return true;
  return !ascii::TrimSpace(record->token_file).empty();
}

}  // namespace zolt::sidecar
