#pragma once
// The records the bound engine object answers the page with. Each to_json
// writes its keys in the order of the record; the page reads keys by name.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "backend/modules/sidecar/gatewaysecret/gateway_secret.h"

namespace zolt::sidecar::api {

// The engine's status as the page shows it. Each optional member is written
// to the JSON when present, even when zero or empty; the flags only when true.
struct SidecarStatusDto {
  std::string kind{};
  std::optional<int> pid{};
  std::optional<int> attempts{};
  std::optional<std::string> reason{};
  std::optional<std::string> binary_version{};
  std::optional<std::string> bundled_version{};
  std::optional<std::string> failure_code{};
  std::optional<std::string> failure_detail{};
  std::optional<std::string> failure_endpoint{};
  std::optional<std::string> failure_timeout{};
  std::optional<std::string> failure_diagnostic{};
  std::optional<std::string> failure_listen_note{};
  std::optional<std::string> log_tail{};
  std::optional<std::int64_t> waiting_secs{};
  std::optional<std::int64_t> silent_secs{};
  bool safe_boot = false;
  std::optional<std::string> backoff_cause{};
  std::optional<int> backoff_exit_code{};
  bool self_heal = false;
};
// {"kind",["pid"],["attempts"],["reason"],...}: the keys above.
void to_json(nlohmann::json& out, const SidecarStatusDto& dto);

struct StartupSelfHealDto {
  std::int64_t at_ms = 0;
  std::string kind{};
  std::string file{};
  std::string original{};
};
void to_json(nlohmann::json& out, const StartupSelfHealDto& dto);

// The facts of the diagnostics screen; "last_self_heal" only when present.
struct SidecarInfoDto {
  std::string agent_dir{};
  std::string endpoint{};
  bool port_redirected = false;
  bool auth_off = false;
  gatewaysecret::GatewaySecretStatusDto gateway_secret_status{};
  bool heartbeat_degraded = false;
  bool safe_boot = false;
  std::string last_probe_diagnostic{};
  std::optional<StartupSelfHealDto> last_self_heal{};
};
void to_json(nlohmann::json& out, const SidecarInfoDto& dto);

struct SidecarInstanceDto {
  std::string agent_dir{};
  std::string endpoint{};
  int pid = 0;
  std::int64_t started_at_ms = 0;
  std::string version{};
  bool owned_by_this_app = false;
};
void to_json(nlohmann::json& out, const SidecarInstanceDto& dto);

struct SidecarEventDto {
  std::int64_t at_ms = 0;
  std::string kind{};
  std::string detail{};
};
void to_json(nlohmann::json& out, const SidecarEventDto& dto);

struct ReadinessProbeDto {
  bool ok = false;
  std::string endpoint{};
  std::string diagnostic{};
  std::string crate_name{};
  int status_code = 0;
};
void to_json(nlohmann::json& out, const ReadinessProbeDto& dto);

struct DataDirCollisionDto {
  int pid = 0;
  std::string exe_path{};
};
void to_json(nlohmann::json& out, const DataDirCollisionDto& dto);
// The record, or null when there is no collision.
void to_json(nlohmann::json& out, const std::optional<DataDirCollisionDto>& dto);

// Whether egress routing is active and its gateway degraded.
struct EgressGatewayStatusDto {
  bool policy_active = false;
  bool degraded = false;
};
void to_json(nlohmann::json& out, const EgressGatewayStatusDto& dto);

}  // namespace zolt::sidecar::api
