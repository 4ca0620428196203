// The supervisor record, its status setter and event log, and the public
// handle's forwarding.

#include "backend/adapters/sidecar/supervisor.h"

#include <fmt/format.h>

#include "backend/adapters/sidecar/endpoint_url.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::sidecar {

const Error ErrSupervisorClosed = errors::New("gateway supervisor closed: the app is shutting down");
const Error ErrTeardownBlocked = errors::New(
    "previous gateway teardown could not be verified; retry Restart after the old gateway exits (Zolt will not "
    "launch another gateway meanwhile)");
const Error ErrAppleCalendarRecoveryBlocked = errors::New(
    "apple-calendar: previous gateway teardown could not be verified; resolve the reported gateway ownership error, "
    "then retry Restart (Zolt will not start another gateway until the old process tree is proven gone)");
const Error ErrRestartRefused = errors::New(
    "restart refused: previous gateway process tree or supervisor did not exit before the safety deadline");

Record::Record(std::filesystem::path agent_home_in, SupervisorOps ops_in)
    : agent_home(std::move(agent_home_in)),
      executable(agent_home, std::move(ops_in.executable)),
      log(agent_home),
      ops(std::move(ops_in.record)) {
  probe_endpoint_url = AdoptProbeURL();
  endpoint_url = probe_endpoint_url;
  safe_boot = LoadSafeBootState(agent_home);
}

void Record::RecordEventLocked(std::string_view kind, std::string_view detail) { events.Add(kind, detail); }

void Record::SetStatusLocked(SidecarStatus next) {
  const std::string old_label = StatusEventLabel(status);
  const std::string new_label = StatusEventLabel(next);
  status = next;
  if (old_label == new_label) return;
  RecordEventLocked(kEventTransition, fmt::format("{} → {}", old_label, new_label));
  if (!notices.QueueStatus(std::move(next))) RecordEventLocked(kEventNotifyDropped, new_label);
  cond.notify_all();
}

// --- Supervisor ---

Supervisor::Supervisor(std::shared_ptr<Record> record) : record_(std::move(record)) {}

std::unique_ptr<Supervisor> Supervisor::New(std::filesystem::path agent_home) {
  return New(std::move(agent_home), DefaultSupervisorOps());
}

std::unique_ptr<Supervisor> Supervisor::New(std::filesystem::path agent_home, SupervisorOps ops) {
  auto record = std::make_shared<Record>(std::move(agent_home), std::move(ops));
  Record::InstallLockFileHosts(record);
  return std::unique_ptr<Supervisor>(new Supervisor(std::move(record)));
}

Supervisor::~Supervisor() {
  record_->im_gate->Close();
  record_->swarm_consent->Close();
  const std::lock_guard lock(record_->mu);
  record_->retired = true;
  record_->cond.notify_all();
  record_->notices.Retire();
}

void Supervisor::SetPreSwitch(PreSwitch pre_switch) { record_->pre_switch = std::move(pre_switch); }

void Supervisor::SetPhaseMark(std::function<void(std::string_view phase)> mark) {
  record_->phase_mark = std::move(mark);
}

bool Supervisor::PreSwitchOn(std::string_view name, bool fallback) const {
  return record_->pre_switch ? record_->pre_switch(name, fallback) : fallback;
}

void Supervisor::SetSessionDiagLogsDefaultOff(bool off) {
  const std::lock_guard lock(record_->mu);
  record_->session_diag_logs_default_off = off;
}

void Supervisor::SetSessionImportExtendedSourcesEnabledReader(std::function<bool()> reader) {
  const std::lock_guard lock(record_->mu);
  record_->session_import_extended_sources_enabled_reader = std::move(reader);
}

void Supervisor::SetCloudExecutionPolicyReader(std::function<bool()> reader) {
  const std::lock_guard lock(record_->mu);
  record_->cloud_execution_allowed_reader = std::move(reader);
}

bool Supervisor::SessionImportExtendedSourcesEnabledForSpawn() const {
  return record_->SessionImportExtendedSourcesEnabledForSpawn();
}

bool Supervisor::CloudExecutionAllowedForSpawn() const { return record_->CloudExecutionAllowedForSpawn(); }

void Supervisor::SetAgentPolicyFile(std::string path) {
  const std::lock_guard lock(record_->mu);
  record_->agent_policy_file = std::move(path);
}

void Supervisor::SetAgentPolicyGoverned(std::function<bool()> governed) {
  const std::lock_guard lock(record_->mu);
  record_->agent_policy_governed = std::move(governed);
}

std::vector<std::string> Supervisor::GovernedRestartPending() const { return record_->GovernedRestartPending(); }

std::vector<SidecarEvent> Supervisor::Events() const { return record_->events.Snapshot(); }

Result<void> Supervisor::Start() { return record_->Start(); }
void Supervisor::Stop() {
  record_->Stop();
  record_->provider_proxy->close();
  record_->egress_router->close();
}

StartHold Supervisor::HoldStarts() {
  record_->apple_calendar_config_migration_mu.lock();
  return StartHold(record_);
}

StartHold& StartHold::operator=(StartHold&& other) noexcept {
  if (this != &other) {
    Release();
    record_ = std::move(other.record_);
  }
  return *this;
}

StartHold::~StartHold() { Release(); }

void StartHold::Release() {
  if (record_ == nullptr) return;
  record_->apple_calendar_config_migration_mu.unlock();
  record_.reset();
}
Result<void> Supervisor::Restart() { return record_->Restart({}, nullptr); }

Result<bool> Supervisor::RestartIf(const std::function<bool()>& predicate) {
  bool restarted = false;
  TRY(record_->Restart(predicate, &restarted));
  return restarted;
}

void Supervisor::Close() {
  record_->Close();
  record_->egress_router->close();
}

std::string Supervisor::BinaryPath() const { return record_->executable.Path(); }

Result<std::string> Supervisor::PrewarmEmbeddedBinary() { return record_->executable.Locate(); }

Result<std::string> Supervisor::ResolveBinaryForCommand() {
  std::string path = TRY(record_->executable.Locate());
  // Under `mu`: a Start or Restart choosing its executable is not undone.
  const std::lock_guard lock(record_->mu);
  record_->executable.Use(path);
  return path;
}

Result<std::string> Supervisor::BinaryVersion(const ctx::Context& context) {
  return record_->executable.Version(context);
}

std::optional<std::string> Supervisor::ActiveManagedBinary() const { return record_->executable.ActiveManagedCopy(); }

std::optional<StartupSelfHeal> Supervisor::LastStartupSelfHeal() const { return record_->log.LastStartupSelfHeal(); }

std::string CarriedEngineVersion() { return std::string(ascii::TrimSpace(kCarriedEngineVersion)); }

}  // namespace zolt::sidecar
