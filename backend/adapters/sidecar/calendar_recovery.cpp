// The calendar restart recovery marker and its resolution.

#include "backend/adapters/sidecar/calendar_recovery.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/digest.h"
#include "backend/contract/clock/clock.h"
#include "backend/contract/errors/panic.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/secretfile/secretfile.h"
#include "backend/primitives/sys/file.h"

namespace zolt::sidecar {
namespace {

namespace fs = std::filesystem;

Error Wrapf(std::string_view prefix, const Error& cause) {
  return errors::WrapText(fmt::format("{}: {}", prefix, cause.Text()), cause);
}

std::string BudgetError() {
  return fmt::format("Apple Calendar recovery marker exceeds {} byte budget", kAppleCalendarMarkerBudget);
}

nlohmann::ordered_json EncodeGateway(const SupervisorPidfile& r) {
  nlohmann::ordered_json j;
  j["supervisor_pid"] = r.supervisor_pid;
  j["child_pid"] = r.child_pid;
  j["port"] = r.port;
  j["binary_digest"] = r.binary_digest;
  j["started_at"] = r.started_at;
  j["child_started_at_nanos"] = r.child_started_at_nanos;
  j["child_start_token"] = r.child_start_token;
  return j;
}

std::string Encode(const AppleCalendarRecoveryMarker& m) {
  nlohmann::ordered_json j;
  j["has_gateway"] = m.has_gateway;
  j["gateway"] = EncodeGateway(m.gateway);
  j["owner_pid"] = m.owner_pid;
  if (m.owner_started_at_nanos != 0) j["owner_started_at_nanos"] = m.owner_started_at_nanos;
  if (m.expected_port != 0) j["expected_port"] = m.expected_port;
  if (!m.expected_binary_digest.empty()) j["expected_binary_digest"] = m.expected_binary_digest;
  if (!m.expected_binary_path.empty()) j["expected_binary_path"] = m.expected_binary_path;
  j["reason"] = m.reason;
  j["recorded_at"] = m.recorded_at;
  // Invalid UTF-8 in a reason must not make the marker unwritable.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

AppleCalendarRecoveryMarker Decode(const nlohmann::json& j) {
  AppleCalendarRecoveryMarker m;
  m.has_gateway = j.at("has_gateway").get<bool>();
  if (const auto g = j.find("gateway"); g != j.end() && g->is_object()) {
    m.gateway.supervisor_pid = g->value("supervisor_pid", std::int64_t{0});
    m.gateway.child_pid = g->value("child_pid", std::int64_t{0});
    m.gateway.port = g->value("port", std::int64_t{0});
    m.gateway.binary_digest = g->value("binary_digest", std::string());
    m.gateway.started_at = g->value("started_at", std::int64_t{0});
    m.gateway.child_started_at_nanos = g->value("child_started_at_nanos", std::int64_t{0});
    m.gateway.child_start_token = g->value("child_start_token", std::uint64_t{0});
  }
  m.owner_pid = j.value("owner_pid", std::int64_t{0});
  m.owner_started_at_nanos = j.value("owner_started_at_nanos", std::int64_t{0});
  m.expected_port = j.value("expected_port", std::int64_t{0});
  m.expected_binary_digest = j.value("expected_binary_digest", std::string());
  m.expected_binary_path = j.value("expected_binary_path", std::string());
  m.reason = j.value("reason", std::string());
  m.recorded_at = j.value("recorded_at", std::int64_t{0});
  return m;
}

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::System().Now().time_since_epoch()).count();
}

AppleCalendarRecoveryMarker OwnedMarker(const AppleCalendarPlatform& p, std::string_view reason) {
  AppleCalendarRecoveryMarker m;
  m.owner_pid = ::getpid();
  if (p.process_started_at_nanos) m.owner_started_at_nanos = p.process_started_at_nanos(m.owner_pid).value_or(0);
  m.reason = std::string(reason);
  m.recorded_at = NowNanos();
  return m;
}

bool Alive(const AppleCalendarPlatform& p, std::int64_t pid) { return pid > 0 && p.process_alive(pid); }
bool GroupAlive(const AppleCalendarPlatform& p, std::int64_t pid) {
  return pid > 0 && p.process_group_alive && p.process_group_alive(pid);
}

}  // namespace

AppleCalendarPlatform LinuxAppleCalendarPlatform() {
  AppleCalendarPlatform p;
  p.process_group_alive = [](std::int64_t) { return false; };
  p.process_identity_matches = [](const SupervisorPidfile&) { return false; };
  p.process_started_at_nanos = [](std::int64_t) -> std::optional<std::int64_t> { return std::nullopt; };
  p.process_alive = [](std::int64_t pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
  };
  return p;
}

fs::path AppleCalendarRecoveryMarkerPath(const fs::path& agent_home) {
  return agent_home / kAppleCalendarRecoveryMarkerName;
}

Result<AppleCalendarRecoveryMarker> ReadAppleCalendarRecoveryMarker(const fs::path& agent_home) {
  const std::string data = TRY(datafile::ReadFile(AppleCalendarRecoveryMarkerPath(agent_home)));
  if (data.size() > kAppleCalendarMarkerBudget) return Fail(BudgetError());
  try {
    const nlohmann::json j = nlohmann::json::parse(data);
    if (!j.is_object()) return Fail(std::string("parse Apple Calendar recovery marker: not a JSON object"));
    return Decode(j);
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("parse Apple Calendar recovery marker: {}", e.what()));
  }
}

Result<void> WriteAppleCalendarRecoveryMarkerUnlocked(const fs::path& agent_home, AppleCalendarRecoveryMarker marker) {
  if (marker.reason.size() > kAppleCalendarReasonLimit) marker.reason.resize(kAppleCalendarReasonLimit);
  const std::string body = Encode(marker);
  if (body.size() > kAppleCalendarMarkerBudget) return Fail(BudgetError());
  sys::File temp = TRY(secretfile::CreateTemp(agent_home, ".apple-calendar-recovery.tmp."));
  const fs::path temp_path = temp.name();
  auto written = [&]() -> Result<void> {
    TRY(temp.Chmod(0600));
    TRY(temp.Write(body));
    TRY(temp.Sync());
    TRY(temp.Close());
    return sys::Rename(temp_path, AppleCalendarRecoveryMarkerPath(agent_home));
  }();
  if (!written) (void)sys::Remove(temp_path);
  return written;
}

Result<void> PersistAppleCalendarLaunchIntent(const fs::path& agent_home, const AppleCalendarPlatform& p,
                                              std::string_view digest, std::string_view path, std::int64_t port,
                                              std::string_view reason) {
  AppleCalendarRecoveryMarker m = OwnedMarker(p, reason);
  m.expected_binary_digest = std::string(ascii::TrimSpace(digest));
  m.expected_binary_path = std::string(ascii::TrimSpace(path));
  if (m.expected_binary_digest.empty() && m.expected_binary_path.empty()) {
    return Fail(std::string("Apple Calendar launch intent requires a binary digest or path"));
  }
  m.expected_port = port;
  return WriteAppleCalendarRecoveryMarkerUnlocked(agent_home, std::move(m));
}

Result<void> PersistAppleCalendarRecoveryMarker(const fs::path& agent_home, const AppleCalendarPlatform& p,
                                                const std::optional<SupervisorPidfile>& record,
                                                std::string_view reason) {
  if (!record) {
    // A marker that names a gateway is the stronger proof obligation; keep it.
    if (auto existing = ReadAppleCalendarRecoveryMarker(agent_home); existing && existing->has_gateway) return {};
  }
  AppleCalendarRecoveryMarker m = OwnedMarker(p, reason);
  if (record) {
    m.has_gateway = true;
    m.gateway = *record;
    m.expected_port = record->port;
    m.expected_binary_digest = record->binary_digest;
  }
  return WriteAppleCalendarRecoveryMarkerUnlocked(agent_home, std::move(m));
}

Result<void> ClearAppleCalendarRecoveryMarker(const fs::path& agent_home) {
  if (auto removed = sys::Remove(AppleCalendarRecoveryMarkerPath(agent_home));
      !removed && !errors::Is(removed.error(), errors::ErrNotExist)) {
    return removed;
  }
  return {};
}

bool AppleCalendarGatewayMatchesPidfile(const AppleCalendarPlatform& p, const SupervisorPidfile& record) {
  if (record.child_pid <= 0 || ascii::TrimSpace(record.binary_digest).empty()) return false;
  if (!p.process_identity_matches || !p.process_identity_matches(record)) return false;
  if (!p.image_path || !p.is_zolt_executable) return false;
  const std::optional<std::string> image = p.image_path(record.child_pid);
  if (!image || !p.is_zolt_executable(*image)) return false;
  auto digest = BinaryFileDigest(*image);
  return digest && SameDigest(*digest, ascii::TrimSpace(record.binary_digest));
}

Result<void> ResolveAppleCalendarRecoveryMarker(const fs::path& agent_home, const AppleCalendarPlatform& p) {
  ZOLT_CHECK(p.process_alive && p.owned_by_this_app_family && p.stop_gateway_tree &&
             p.matching_gateway_process_exists && p.with_pidfile_mutation);
  auto read = ReadAppleCalendarRecoveryMarker(agent_home);
  if (!read) {
    if (errors::Is(read.error(), errors::ErrNotExist)) return {};
    return Fail(Wrapf("Apple Calendar restart recovery is unresolved", read.error()));
  }
  const AppleCalendarRecoveryMarker marker = *read;

  std::optional<SupervisorPidfile> gateway;
  if (marker.has_gateway && marker.gateway.child_pid > 0) {
    gateway = marker.gateway;
  } else if (auto pidfile = ReadSupervisorPidfile(agent_home);
             pidfile && pidfile->child_pid > 0 &&
             (marker.expected_binary_digest.empty() || SameDigest(marker.expected_binary_digest, pidfile->binary_digest))) {
    gateway = *pidfile;
  }

  if (gateway && Alive(p, gateway->child_pid)) {
    if (!p.owned_by_this_app_family(*gateway) || !AppleCalendarGatewayMatchesPidfile(p, *gateway)) {
      return Fail(fmt::format(
          "cannot verify recovered Apple Calendar gateway process {}; refusing to signal a possibly reused PID",
          gateway->child_pid));
    }
    if (!p.stop_gateway_tree(gateway->child_pid)) {
      return Fail(fmt::format("recovered Apple Calendar gateway process tree {} did not exit", gateway->child_pid));
    }
  }
  if (gateway && GroupAlive(p, gateway->child_pid)) {
    return Fail(
        fmt::format("recovered Apple Calendar gateway process group {} remains after its root exited", gateway->child_pid));
  }
  const bool matching = TRY(p.matching_gateway_process_exists(marker.expected_binary_digest, marker.expected_binary_path));
  if (matching) {
    return Fail(std::string(
        "Apple Calendar launch recovery still sees a matching gateway process; fully quit it before retrying"));
  }

  return p.with_pidfile_mutation([&]() -> Result<void> {
    auto again = ReadAppleCalendarRecoveryMarker(agent_home);
    if (!again) return Fail(Wrapf("re-read Apple Calendar recovery marker", again.error()));
    if (!(*again == marker)) return Fail(std::string("Apple Calendar recovery authority changed during verification"));
    auto pidfile = ReadSupervisorPidfile(agent_home);
    bool remove_pidfile = false;
    if (pidfile) {
      if (!gateway || !(*pidfile == *gateway)) {
        return Fail(std::string("Zolt gateway ownership changed while resolving Apple Calendar recovery"));
      }
      remove_pidfile = true;
    } else if (!errors::Is(pidfile.error(), errors::ErrNotExist)) {
      remove_pidfile = true;  // An unreadable record cannot be trusted to describe anything.
    }
    if (remove_pidfile) {
      if (auto removed = sys::Remove(PidfilePath(agent_home));
          !removed && !errors::Is(removed.error(), errors::ErrNotExist)) {
        return Fail(Wrapf("remove resolved supervisor pidfile", removed.error()));
      }
    }
    if (auto removed = sys::Remove(AppleCalendarRecoveryMarkerPath(agent_home));
        !removed && !errors::Is(removed.error(), errors::ErrNotExist)) {
      return Fail(Wrapf("remove resolved Apple Calendar recovery marker", removed.error()));
    }
    return {};
  });
}

}  // namespace zolt::sidecar
