#include "backend/adapters/sidecar/egress/diag/diag.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/timetext/timetext.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar::egress {
namespace {

struct DiagEntry {
  std::string domain;
  std::string verdict;
  std::string detail;
  timetext::TimePoint recorded_at{};
};

struct Telemetry {
  std::mutex mu;
  std::optional<applog::Logger> logger;  // Guarded by mu; unset: the "egress-policy" logger.
  std::set<std::string> reported;        // Guarded by mu.
};

struct Diagnostics {
  std::mutex mu;  // Held across encoding and writing, so writes never interleave.
  std::filesystem::path dir;      // Guarded by mu.
  std::vector<DiagEntry> recent;  // Guarded by mu; oldest first.
};

Telemetry& TelemetryState() {
  static Telemetry* state = new Telemetry();
  return *state;
}

Diagnostics& DiagState() {
  static Diagnostics* state = new Diagnostics();
  return *state;
}

std::string RepeatKey(std::string_view a, std::string_view b) {
  std::string key(a);
  key.push_back('\0');
  key.append(b);
  return key;
}

void appendEgressDiag(std::string_view host, std::string_view verdict, std::string_view detail) {
  Diagnostics& d = DiagState();
  const std::lock_guard lock(d.mu);
  if (d.dir.empty() || host.empty()) return;
  d.recent.push_back({std::string(host), std::string(verdict), std::string(detail),
                      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())});
  if (d.recent.size() > kEgressDiagMaxEntries) {
    d.recent.erase(d.recent.begin(), d.recent.end() - static_cast<std::ptrdiff_t>(kEgressDiagMaxEntries));
  }
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const DiagEntry& e : d.recent) {
    entries.push_back({{"domain", e.domain},
                       {"verdict", e.verdict},
                       {"detail", e.detail},
                       {"recorded_at", timetext::FormatRFC3339(e.recorded_at, timetext::Precision::kTrimmed)}});
  }
  std::string bytes;
  try {
    bytes = nlohmann::ordered_json{{"entries", std::move(entries)}}.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return;  // Text that is not UTF-8 cannot be encoded; the entry stays in memory only.
  }
  const std::filesystem::path desktop = d.dir / "desktop";
  if (!sys::MkdirAll(desktop, 0700)) return;
  (void)atomicfile::AtomicWriteFunc(
      desktop / "egress-policy-diag.json", [&](sys::File& temp) { return temp.Write(bytes); },
      {.perm = 0600, .unique_temp = true, .private_file = true});
}

timetext::TimePoint ParseTime(const nlohmann::json& value) {
  if (!value.is_string()) return {};
  auto parsed = timetext::ParseRFC3339(value.get<std::string>());
  return parsed ? parsed->time : timetext::TimePoint{};
}

std::string Text(const nlohmann::json& entry, std::string_view key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void to_json(nlohmann::json& out, const EgressDiagDecision& d) {
  out = nlohmann::json{
      {"domain", d.domain}, {"verdict", d.verdict}, {"detail", d.detail}, {"recordedAt", d.recorded_at}};
}

void to_json(nlohmann::json& out, const EgressDiagReport& r) {
  out = nlohmann::json{{"available", r.available}, {"decisions", r.decisions}};
}

void SetEgressTelemetryLogger(applog::Logger logger) {
  Telemetry& t = TelemetryState();
  const std::lock_guard lock(t.mu);
  t.logger = std::move(logger);
}

bool recordEgressTelemetry(std::string_view event, std::string_view repeat_key,
                           std::initializer_list<applog::Attr> attrs) {
  Telemetry& t = TelemetryState();
  applog::Logger logger;
  {
    const std::lock_guard lock(t.mu);
    std::string key = RepeatKey(event, repeat_key);
    if (t.reported.contains(key)) return false;
    if (t.reported.size() >= kEgressTelemetryKeyLimit) t.reported.clear();
    t.reported.insert(std::move(key));
    logger = t.logger ? *t.logger : applog::For("egress-policy");
  }
  logger.Info(event, attrs);
  return true;
}

// The host goes out as "host" and the allow source as "rule_source": the
// line format takes "domain" and "source" attributes as the record's own
// logger domain and origin, which would hide "egress-policy".
void recordEgressAllow(std::string_view host, std::string_view source) {
  if (host.empty()) return;
  if (recordEgressTelemetry("egress_allowed", RepeatKey(host, source),
                            {{"host", std::string(host)}, {"rule_source", std::string(source)}})) {
    appendEgressDiag(host, "allowed", source);
  }
}

void recordEgressDeny(std::string_view host, std::string_view reason) {
  if (host.empty()) return;
  if (reason.empty()) reason = "policy_denied";
  if (recordEgressTelemetry("egress_denied", RepeatKey(host, reason),
                            {{"host", std::string(host)}, {"reason", std::string(reason)}})) {
    appendEgressDiag(host, "denied", reason);
  }
}

void recordEgressPrompted(std::string_view host, std::string_view result) {
  if (host.empty() || result.empty()) return;
  if (recordEgressTelemetry("egress_prompted", RepeatKey(host, result),
                            {{"host", std::string(host)}, {"result", std::string(result)}})) {
    const bool allowed = result == "allow_once" || result == "allow_always";
    appendEgressDiag(host, allowed ? "allowed" : "denied", result);
  }
}

void recordEgressListenerDied(std::uint64_t generation) {
  const std::string text = std::to_string(generation);
  recordEgressTelemetry("egress_listener_died", text, {{"generation", text}});
}

void recordEgressFailClosed(std::string_view reason) {
  recordEgressTelemetry("egress_fail_closed", reason, {{"reason", std::string(reason)}});
}

void SetEgressDiagDir(const std::filesystem::path& agent_home) {
  Diagnostics& d = DiagState();
  const std::lock_guard lock(d.mu);
  if (d.dir != agent_home) d.recent.clear();
  d.dir = agent_home;
}

std::filesystem::path egressDiagPath(const std::filesystem::path& agent_home) {
  return agent_home / "desktop" / "egress-policy-diag.json";
}

Result<std::string> egressDiagReadBounded(const std::filesystem::path& path) {
  const struct ::stat info = TRY(sys::Lstat(path));
  if (!S_ISREG(info.st_mode) || info.st_size > kEgressDiagReadBound) {
    return Fail("egress diag file is not a bounded regular file");
  }
  sys::File file = TRY(datafile::OpenFile(path, O_RDONLY | O_NOFOLLOW, 0));
  std::string bytes;
  std::vector<char> chunk(64 * 1024);
  while (bytes.size() <= static_cast<std::size_t>(kEgressDiagReadBound)) {
    auto n = file.Read(chunk);
    if (!n) return Fail("egress diag file exceeds the read bound");
    if (*n == 0) break;
    bytes.append(chunk.data(), *n);
  }
  if (bytes.size() > static_cast<std::size_t>(kEgressDiagReadBound)) {
    return Fail("egress diag file exceeds the read bound");
  }
  return bytes;
}

EgressDiagReport ReadEgressPolicyDiag(const std::filesystem::path& agent_home) {
  EgressDiagReport report;
  if (agent_home.empty()) return report;
  auto bytes = egressDiagReadBounded(egressDiagPath(agent_home));
  if (!bytes) return report;
  const nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return report;
  const auto entries = doc.find("entries");
  if (entries == doc.end() || !entries->is_array()) return report;
  report.available = true;
  const std::size_t count = entries->size();
  const std::size_t first = count > kEgressDiagMaxEntries ? count - kEgressDiagMaxEntries : 0;
  for (std::size_t i = count; i-- > first;) {
    const nlohmann::json& entry = (*entries)[i];
    if (!entry.is_object()) continue;
    const std::string domain = Text(entry, "domain");
    const std::string verdict = Text(entry, "verdict");
    const auto time = ParseTime(entry.contains("recorded_at") ? entry["recorded_at"] : nlohmann::json());
    if (domain.empty() || time == timetext::TimePoint{}) continue;
    if (verdict != "denied" && verdict != "allowed" && verdict != "prompted") continue;
    report.decisions.push_back({sanitizeEgressDiagField(domain), verdict,
                                sanitizeEgressDiagField(Text(entry, "detail")),
                                timetext::FormatRFC3339(time, timetext::Precision::kSeconds)});
  }
  return report;
}

std::string sanitizeEgressDiagField(std::string_view text) {
  const bool cut = utf8::CharCount(text) > 128;
  const std::size_t keep = cut ? 125 : 128;
  std::string out;
  for (std::size_t taken = 0; taken < keep && !text.empty(); ++taken) {
    const utf8::DecodedRune rune = utf8::DecodeRune(text);
    text.remove_prefix(rune.length);
    out.push_back(rune.rune >= 33 && rune.rune <= 126 ? static_cast<char>(rune.rune) : '?');
  }
  if (cut) out += "...";
  return out;
}

void ResetEgressTelemetryForTest() {
  {
    Telemetry& t = TelemetryState();
    const std::lock_guard lock(t.mu);
    t.reported.clear();
  }
  Diagnostics& d = DiagState();
  const std::lock_guard lock(d.mu);
  d.recent.clear();
}

}  // namespace zolt::sidecar::egress
