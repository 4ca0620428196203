#include "backend/adapters/sidechannels/imloopback/im_loopback.h"

#include <unistd.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/fsio/maintenance_files.h"
#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/loopbackport/loopbackport.h"
#include "backend/adapters/processliveness/liveness.h"
#include "backend/adapters/sidecar/pidfile.h"
#include "backend/adapters/sidechannels/bridgerecords/bridge_pidfile.h"
#include "backend/adapters/sidechannels/imloopback/whatsapp_instance.h"
#include "backend/adapters/sidechannels/settingstx/settings_tx.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/sys/path.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::sidechannels::imloopback {
namespace {

namespace fs = std::filesystem;

constexpr int kCandidateBase = 21000;
constexpr unsigned kCandidateCount = 9000;
constexpr int kPickAttempts = 8;
constexpr std::int64_t kRecordLimit = 4096;

// Made once; a logger is only read.
const applog::Logger& Log() {
  static const applog::Logger logger = applog::For("im_loopback_ports");
  return logger;
}

bool IsDefaultHomePort(std::int64_t port) {
  for (const int fixed : kDefaultHomePorts.Slots()) {
    if (port == fixed) return true;
  }
  return false;
}

bool InPortRange(std::int64_t port) { return port >= 1024 && port <= 65535; }

std::string PortsText(const IMLoopback& ports) {
  return fmt::format("[{} {} {} {}]", ports.weixin_bridge_rpc, ports.weixin_webhook, ports.whatsapp_bridge,
                     ports.whatsapp_webhook);
}

int& SlotOf(IMLoopback& ports, int slot) {
  switch (slot) {
    case 0:
      return ports.weixin_bridge_rpc;
    case 1:
      return ports.weixin_webhook;
    case 2:
      return ports.whatsapp_bridge;
    default:
      return ports.whatsapp_webhook;
  }
}


bool SupervisorChildMayLive(const fs::path& agent_home, sidecar::SupervisorPidfile* out = nullptr) {
  auto record = sidecar::ReadSupervisorPidfile(agent_home);
  if (!record) return false;
  if (out != nullptr) *out = *record;
  return record->child_pid >= 1 && record->child_pid <= INT32_MAX &&
         processliveness::Probe(static_cast<int>(record->child_pid)) != processliveness::LivenessGone;
}

}  // namespace

std::string LoopbackHostPort(int port) { return fmt::format("127.0.0.1:{}", port); }

std::string IMLoopback::WeixinListenAddr() const { return LoopbackHostPort(weixin_webhook); }
std::string IMLoopback::WeixinWebhookURL() const {
  return "http://" + LoopbackHostPort(weixin_webhook) + "/weixin/webhook";
}
std::string IMLoopback::WeixinBridgeRPCURL() const {
  return "http://" + LoopbackHostPort(weixin_bridge_rpc) + "/api/v1/admin/rpc";
}
std::string IMLoopback::WhatsAppBridgeURL() const { return "http://" + LoopbackHostPort(whatsapp_bridge); }
std::string IMLoopback::WhatsAppListenAddr() const { return LoopbackHostPort(whatsapp_webhook); }
std::string IMLoopback::WhatsAppWebhookURL() const {
  return "http://" + LoopbackHostPort(whatsapp_webhook) + "/whatsapp/baileys-webhook";
}

unsigned IMLoopbackCandidateStart(const fs::path& agent_home) {
  auto absolute = sys::AbsPath(agent_home.native());
  const std::string path = absolute ? *absolute : sys::CleanPath(agent_home.native());
  std::uint32_t hash = 2166136261u;
  for (const char c : path) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  return hash % kCandidateCount;
}

bool IMLoopbackOwnHolderAlive(const fs::path& agent_home, int slot, int port) {
  if (slot == 0 || slot == 2) {
    const std::string_view name =
        slot == 0 ? bridgerecords::kWeixinBridgePidfile : bridgerecords::kWhatsAppBaileysBridgePidfile;
    auto record = bridgerecords::ReadBridgePidfile(agent_home, name);
    return record && record->port == port && record->Holders().child.Alive();
  }
  if (slot == 1 || slot == 3) return SupervisorChildMayLive(agent_home);
  return false;
}

std::array<std::int64_t, 4> ReadIMLoopbackRecord(const fs::path& path) {
  auto data = boundedread::ReadBoundedFile(path, kRecordLimit, kRecordName);
  if (!data) {
    if (!errors::Is(data.error(), errors::ErrNotExist)) {
      Log().Warn("IM loopback port record unreadable; probing again", {{"err", data.error()}});
    }
    return {};
  }
  const nlohmann::json doc = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  std::optional<Error> err;
  std::int64_t version = 0;
  std::array<std::int64_t, 4> ports{};
  if (doc.is_discarded()) {
    err = Error("invalid JSON");
  } else if (!doc.is_object() && !doc.is_null()) {
    err = Error(fmt::format("the record is a {}, not an object", doc.type_name()));
  } else if (doc.is_object()) {
    const char* keys[] = {"v", "weixinBridgeRpc", "weixinWebhook", "whatsappBridge", "whatsappWebhook"};
    for (int i = 0; i < 5 && !err; ++i) {
      const auto it = doc.find(keys[i]);
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
        err = Error(fmt::format("{} is not an integer", keys[i]));
        break;
      }
      (i == 0 ? version : ports[i - 1]) = it->get<std::int64_t>();
    }
  }
  if (err || version != 1) {
    if (err) {
      Log().Warn("IM loopback port record malformed; probing again", {{"err", *err}, {"version", version}});
    } else {
      Log().Warn("IM loopback port record malformed; probing again", {{"version", version}});
    }
    return {};
  }
  return ports;
}

Result<void> WriteIMLoopbackRecord(const fs::path& path, const IMLoopback& ports) {
  nlohmann::ordered_json doc;
  doc["v"] = 1;
  doc["weixinBridgeRpc"] = ports.weixin_bridge_rpc;
  doc["weixinWebhook"] = ports.weixin_webhook;
  doc["whatsappBridge"] = ports.whatsapp_bridge;
  doc["whatsappWebhook"] = ports.whatsapp_webhook;
  TRY(fsio::MaintenanceFiles().MkdirAll(path.parent_path(), 0700));
  return settingstx::ReplaceSettingsFileAtomic(path, doc.dump(2) + "\n");
}

IMLoopbackResolver::Checks IMLoopbackResolver::DefaultChecks() {
  return {.bindable = loopbackport::Bindable,
          .own_holder_alive = IMLoopbackOwnHolderAlive,
          .pick_unused = loopbackport::PickUnused};
}

IMLoopbackResolver::IMLoopbackResolver(Checks checks) : checks_(std::move(checks)) {}

IMLoopback IMLoopbackResolver::Resolve(const fs::path& agent_home) {
  // The process's home decides, whatever the argument: a desktop on the
  // default home owns the fixed ports.
  if (agenthome::OwnsMachineState()) return kDefaultHomePorts;
  const fs::path home = agent_home.empty() ? agenthome::Dir() : agent_home;
  const std::string key = sys::CleanPath(home.native());
  const std::lock_guard lock(mu_);
  if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
  const IMLoopback ports = Allocate(home);
  cache_.emplace(key, ports);
  return ports;
}

IMLoopback IMLoopbackResolver::Allocate(const fs::path& agent_home) {
  const fs::path record_path = fs::path(agenthome::AdjacentStateDir(agent_home)) / std::string(kRecordName);
  const std::array<std::int64_t, 4> recorded = ReadIMLoopbackRecord(record_path);

  IMLoopback ports;
  std::set<int> taken;
  std::vector<int> to_fill;
  for (int slot = 0; slot < 4; ++slot) {
    const std::int64_t port = recorded[slot];
    const bool keep = InPortRange(port) && !IsDefaultHomePort(port) && !taken.contains(static_cast<int>(port)) &&
                      (checks_.bindable(static_cast<int>(port)) ||
                       checks_.own_holder_alive(agent_home, slot, static_cast<int>(port)));
    if (keep) {
      SlotOf(ports, slot) = static_cast<int>(port);
      taken.insert(static_cast<int>(port));
    } else {
      to_fill.push_back(slot);
    }
  }
  if (to_fill.empty()) return ports;

  // One walk through the range, shared by every slot to fill.
  unsigned cursor = IMLoopbackCandidateStart(agent_home);
  unsigned budget = kCandidateCount;
  bool incomplete = false;
  for (const int slot : to_fill) {
    int found = 0;
    while (budget > 0 && found == 0) {
      const int candidate = kCandidateBase + static_cast<int>(cursor);
      cursor = (cursor + 1) % kCandidateCount;
      --budget;
      if (!taken.contains(candidate) && checks_.bindable(candidate)) found = candidate;
    }
    if (found == 0) {
      incomplete = true;
      for (int attempt = 0; attempt < kPickAttempts; ++attempt) {
        const std::optional<int> picked = checks_.pick_unused();
        if (!picked) break;
        if (taken.contains(*picked) || !InPortRange(*picked) || IsDefaultHomePort(*picked)) continue;
        found = *picked;
        break;
      }
    }
    if (found == 0) {
      Log().Warn("no free loopback port; this launch leaves the IM listener off", {{"slot", kSlotNames[slot]}});
      continue;
    }
    if (recorded[slot] != 0 && recorded[slot] != found) {
      Log().Info("recorded IM loopback port unusable; replaced",
                 {{"slot", kSlotNames[slot]}, {"from", recorded[slot]}, {"to", found}});
    }
    SlotOf(ports, slot) = found;
    taken.insert(found);
  }
  if (incomplete) {
    // Ports from the system's picker serve this launch only.
    Log().Warn("candidate range exhausted; IM loopback ports not recorded this launch", {{"ports", PortsText(ports)}});
    return ports;
  }
  if (auto written = WriteIMLoopbackRecord(record_path, ports); !written) {
    Log().Warn("could not record IM loopback ports", {{"err", written.error()}});
  } else {
    Log().Info("recorded IM loopback ports", {{"ports", PortsText(ports)}});
  }
  return ports;
}

Result<void> IMLoopbackResolver::SyncIsolatedKernelIMListen(const fs::path& agent_home, const ReapOwnedEngine& reap) {
  if (agenthome::OwnsMachineState()) return Ok();
  const fs::path home = agent_home.empty() ? agenthome::Dir() : agent_home;
  const IMLoopback ports = Resolve(home);
  auto [webhook_ports, err] = SyncWebhookSettings(home, ports);
  ReapEngineOffItsWebhooks(home, webhook_ports, reap);
  if (err) return Fail(*err);
  return Ok();
}

std::pair<std::vector<int>, std::optional<Error>> IMLoopbackResolver::SyncWebhookSettings(
    const fs::path& agent_home, const IMLoopback& ports) {
  const std::lock_guard held(settingstx::SettingsMutex());
  const fs::path path = agent_home / "settings.json";
  std::vector<int> webhook_ports;
  bool whatsapp_present = false;
  auto result = settingstx::MutateSidecarSettings(
      path, {.only_if_present = true},
      [&](settingstx::Document& settings, const std::optional<std::string>& previous) -> Result<void> {
        const auto config = settings.find("config");
        if (config != settings.end() && config->is_object()) {
          const auto weixin = config->find("weixin");
          if (weixin != config->end() && weixin->is_object()) {
            const auto listen = weixin->find("listenAddr");
            // Compared only; the WeChat bridge's configuration writes it.
            if (listen != weixin->end() && listen->is_string() && *listen == ports.WeixinListenAddr()) {
              webhook_ports.push_back(ports.weixin_webhook);
            }
          }
        }
        settingstx::Document* instance = FindWhatsAppInstance(settings);
        if (instance == nullptr) return Ok();
        whatsapp_present = true;
        const auto listen = instance->find("listenAddr");
        if (listen != instance->end() && listen->is_string() && *listen == ports.WhatsAppListenAddr()) return Ok();
        (*instance)["listenAddr"] = ports.WhatsAppListenAddr();
        return settingstx::BackupSettingsSnapshot(path, previous);
      });
  if (!result) return {std::move(webhook_ports), result.error()};
  if (whatsapp_present) webhook_ports.push_back(ports.whatsapp_webhook);
  return {std::move(webhook_ports), std::nullopt};
}

void IMLoopbackResolver::ReapEngineOffItsWebhooks(const fs::path& agent_home, const std::vector<int>& webhook_ports,
                                                  const ReapOwnedEngine& reap) {
  sidecar::SupervisorPidfile record;
  if (!SupervisorChildMayLive(agent_home, &record) || record.supervisor_pid == ::getpid()) return;
  int unheard = 0;
  for (const int port : webhook_ports) {
    // A webhook port nobody listens on: the recorded engine is not there.
    if (port != 0 && checks_.bindable(port)) {
      unheard = port;
      break;
    }
  }
  if (unheard == 0 || !reap) return;
  switch (reap(agent_home, -1)) {
    case ReapOutcome::kReaped:
      Log().Info("reaped the kernel this root left off its IM webhooks; spawning a fresh one", {{"port", unheard}});
      break;
    case ReapOutcome::kUnverified:
      Log().Warn(
          "kernel this root left running could not be verified; it stays off this launch's IM webhooks until "
          "restarted",
          {{"port", unheard}});
      break;
    case ReapOutcome::kNothingReaped:
      break;
  }
}

// One per process: the ports it hands out are the process's own listeners.
IMLoopbackResolver& ProcessResolver() {
  static IMLoopbackResolver resolver;
  return resolver;
}

}  // namespace zolt::sidechannels::imloopback
