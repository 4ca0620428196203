#include "backend/adapters/sidechannels/imbridges/weixin/weixin_bridge.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/spawnenv/authkeys.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/adapters/sidechannels/bridgerecords/bridge_pidfile.h"
#include "backend/adapters/sidechannels/imbridges/bridgecore/bridge_dir.h"
#include "backend/adapters/sidechannels/imbridges/bridgecore/bridge_run.h"
#include "backend/adapters/sidechannels/imbridges/bridgecore/dial.h"
#include "backend/adapters/sidechannels/imbridges/weixin/weixin_config.h"
#include "backend/adapters/sidechannels/settingstx/settings_tx.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/envcontract/envcontract.h"
#include "backend/primitives/fsretry/fsretry.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::sidechannels::weixinbridge {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using bridgerecords::kWeixinBridgePidfile;

constexpr auto kReadyWait = 8s;
constexpr std::int64_t kAccountsLimit = 65536;
constexpr std::size_t kAccountsScanned = 1000;

const Error ErrModuleOff = errors::New("the IM module is turned off by this installation's administrator");
const Error ErrNoPort = errors::New("weixin bridge unavailable: no free loopback port for this launch");
const Error ErrNoSidecar = errors::New("weixin bridge unavailable: sidecar not found");
const Error ErrOwnedElsewhere = errors::New("weixin bridge is already owned by another live desktop instance");

const applog::Logger& Log() {
  static const applog::Logger logger = applog::For("weixin_bridge");
  return logger;
}

bool ModuleOn() { return sidecar::spawnenv::ModuleEnabled("im"); }

// The object at `key` of `parent`, made an object when missing or another kind.
Json& ObjectAt(Json& parent, const char* key) {
  Json& member = parent[key];
  if (!member.is_object()) member = Json::object();
  return member;
}

}  // namespace

std::string WeixinBridgeStateDir(const fs::path& agent_home) {
  return (fs::path(agenthome::AdjacentStateDir(agent_home)) / "weixin-bridge").string();
}

std::shared_ptr<WeixinBridge> WeixinBridge::New(fs::path agent_home, BridgeOptions options) {
  return std::make_shared<WeixinBridge>(PrivateTag{}, std::move(agent_home), std::move(options));
}

WeixinBridge::WeixinBridge(PrivateTag, fs::path agent_home, BridgeOptions options)
    : agent_dir_(std::move(agent_home)), options_(std::move(options)) {}

WeixinBridge::~WeixinBridge() {
  if (stop_) stop_->cancel();
}

imloopback::IMLoopback WeixinBridge::Ports() const {
  return options_.ports ? options_.ports(agent_dir_) : imloopback::ProcessResolver().Resolve(agent_dir_);
}

Result<std::string> WeixinBridge::EnsureConfig() {
  const std::string listen = Ports().WeixinListenAddr();
  const std::lock_guard settings_held(settingstx::SettingsMutex());
  std::string secret;
  auto done = settingstx::MutateSidecarSettings(
      agent_dir_ / "settings.json", {},
      [&](settingstx::Document& settings, const std::optional<std::string>&) -> Result<void> {
        Json config = settings.contains("config") && settings["config"].is_object() ? settings["config"] : Json::object();
        const fs::path yaml_path = agent_dir_ / "config.yaml";
        auto yaml = sidecar::spawnenv::ReadBoundedConfigFileWith(fsretry::Open, yaml_path,
                                                                 sidecar::spawnenv::ConfigStoreByteBudget(), "config.yaml");
        if (yaml) {
          auto parsed = DecodeYAML(*yaml);
          if (!parsed) return Fail(errors::Wrap(parsed.error(), fmt::format("parse {}", yaml_path.string())));
          if (parsed->is_object() && !parsed->empty()) config = MergeConfigMaps(*parsed, config);
        } else if (!errors::Is(yaml.error(), errors::ErrNotExist)) {
          return Fail(errors::Wrap(yaml.error(), fmt::format("read {}", yaml_path.string())));
        }
        ObjectAt(ObjectAt(config, "channels"), "weixin")["enabled"] = true;
        Json& weixin = ObjectAt(config, "weixin");
        if (!weixin.contains("webhookSecret") || !weixin["webhookSecret"].is_string() ||
            weixin["webhookSecret"].get<std::string>().empty()) {
          weixin["webhookSecret"] = TRY(GenWeixinSecret());
        }
        secret = weixin["webhookSecret"].get<std::string>();
        {
          const std::lock_guard held(mu_);
          secret_ = secret;
        }
        weixin["listenAddr"] = listen;
        settings["config"] = std::move(config);
        return Ok();
      });
  if (!done) return Fail(done.error());
  return secret;
}

void WeixinBridge::DropExitedLocked() {
  std::erase_if(unconfirmed_, bridgecore::Exited);
}

void WeixinBridge::KillUnconfirmed(const std::vector<Handle>& handles) {
  const std::vector<Handle> confirmed = bridgecore::KillParked(handles, agent_dir_, kWeixinBridgePidfile, Log());
  const std::lock_guard held(mu_);
  std::erase_if(unconfirmed_, [&](const Handle& h) {
    return std::find(confirmed.begin(), confirmed.end(), h) != confirmed.end();
  });
}

bool WeixinBridge::ClaimSlot(int port, const std::string& data_dir) {
  std::vector<Handle> parked;
  {
    const std::lock_guard held(mu_);
    DropExitedLocked();
    parked = unconfirmed_;
  }
  KillUnconfirmed(parked);
  return bridgerecords::ClaimBridgeSlot(agent_dir_, kWeixinBridgePidfile, port, data_dir);
}

Result<std::string> WeixinBridge::ResolveSpawnSecret() {
  {
    const std::lock_guard held(mu_);
    if (!secret_.empty()) return secret_;
  }
  auto ensured = EnsureConfig();
  if (ensured && !ensured->empty()) return *ensured;
  if (!ensured) {
    Log().Warn("ensure config retry before spawn failed; using a volatile session secret", {{"err", ensured.error()}});
  }
  const std::string fresh = TRY(GenWeixinSecret());
  const std::lock_guard held(mu_);
  if (secret_.empty()) secret_ = fresh;
  return secret_;
}

void WeixinBridge::Start() {
  if (!ModuleOn()) return;
  {
    const std::lock_guard held(mu_);
    if (running_ || closed_) return;
  }
  const auto refuse = [this](const Error& err) {
    const std::lock_guard held(mu_);
    start_err_ = err;
  };
  const imloopback::IMLoopback ports = Ports();
  if (ports.weixin_bridge_rpc == 0 || ports.weixin_webhook == 0) return refuse(ErrNoPort);
  const std::optional<fs::path> dir = bridgecore::ResolveBridgeDir("weixin-bridge");
  if (!dir) {
    Log().Warn("sidecar not found (resources/weixin-bridge); WeChat bridge disabled");
    return refuse(ErrNoSidecar);
  }
  auto node = bridgecore::ResolveWorkingNode(*dir, [this](const std::string& n) { return node_probes_.Probe(n); });
  if (!node) {
    if (errors::Is(node.error(), bridgecore::ErrBridgeClosed)) return;
    Log().Warn("no Node runtime (bundled or PATH); WeChat bridge disabled", {{"err", node.error()}});
    return refuse(errors::Wrap(node.error(), "weixin bridge unavailable: no Node runtime (bundled or PATH)"));
  }
  Launch launch{.node = *node,
                .dir = *dir,
                .script = (*dir / bridgecore::kBridgeScript).string(),
                .data_dir = agenthome::AdjacentStateDir(agent_dir_),
                .secret = {},
                .generation = 0};
  if (!ClaimSlot(ports.weixin_bridge_rpc, launch.data_dir)) {
    Log().Warn("leaving the other bridge running", {{"err", ErrOwnedElsewhere}});
    return refuse(ErrOwnedElsewhere);
  }
  auto secret = ResolveSpawnSecret();
  if (!secret) return refuse(secret.error());
  launch.secret = std::move(*secret);

  const std::lock_guard held(mu_);
  if (running_ || closed_ || !ModuleOn()) return;
  running_ = true;
  start_err_.reset();
  if (stop_) stop_->cancel();
  stop_ = ctx::WithCancel(ctx::Context::Background());
  launch.generation = ++generation_;
  safego::Go("weixin-bridge", [self = shared_from_this(), launch = std::move(launch), stop = stop_->context] {
    const std::uint64_t generation = launch.generation;
    const std::string data_dir = launch.data_dir;
    const fs::path dir = launch.dir;
    bridgecore::RunBridgeLoop(
        launch, stop, self->options_.restart_unit,
        {.claim_slot = [&] { return self->ClaimSlot(self->Ports().weixin_bridge_rpc, data_dir); },
         .slot_lost =
             [&] {
               Log().Warn("stopping this supervisor loop", {{"err", ErrOwnedElsewhere}});
               const std::lock_guard held(self->mu_);
               if (generation == self->generation_) {
                 self->running_ = false;
                 self->start_err_ = ErrOwnedElsewhere;
               }
             },
         .resolve_node = [&] { return bridgecore::ResolveNodeAgain(dir, self->node_probes_, Log()); },
         .run_once = [&](const Launch& current) { self->RunOnce(current); },
         .exited = [](std::chrono::milliseconds delay) { Log().Warn("exited; restarting", {{"backoff", delay}}); }});
  });
}

void WeixinBridge::RunOnce(const Launch& launch) {
  const imloopback::IMLoopback ports = Ports();
  const std::string state_dir = WeixinBridgeStateDir(agent_dir_);
  envcontract::EnvList env = envcontract::Build(envcontract::kLaneNodeBridge, sysproc::Environ());
  env.push_back(fmt::format("ZOLT_WEIXIN_BRIDGE_PORT={}", ports.weixin_bridge_rpc));
  env.push_back("ZOLT_WEIXIN_BRIDGE_MAX_PORT_ATTEMPTS=1");
  env.push_back("ZOLT_WEIXIN_BRIDGE_SUPERVISED=1");
  env.push_back("ZOLT_WEIXIN_WEBHOOK_URL=" + ports.WeixinWebhookURL());
  env.push_back("ZOLT_WEIXIN_WEBHOOK_SECRET=" + launch.secret);
  env.push_back("ZOLT_WEIXIN_BRIDGE_RPC_SECRET=" + launch.secret);
  env.push_back("ZOLT_WEIXIN_BRIDGE_DATA_DIR=" + launch.data_dir);
  env.push_back("ZOLT_WEIXIN_BRIDGE_STATE_DIR=" + state_dir);
  env.push_back("ZOLT_WEIXIN_BRIDGE_CONFIG_PATH=" + (fs::path(state_dir) / "weixin-bridge.json").string());
  env.push_back("ZOLT_WEIXIN_BRIDGE_TMP_DIR=" + (fs::path(state_dir) / "tmp").string());

  bridgecore::BridgeRun run({.node = launch.node,
                             .script = launch.script,
                             .dir = launch.dir.string(),
                             .env = std::move(env),
                             .log_dir = agent_dir_ / "logs",
                             .log_base = "weixin-bridge",
                             .tree_label = "weixin-bridge"});
  if (auto failed = run.Prepare()) {
    Log().Error(failed->step, {{"err", failed->err}});
    return;
  }
  std::optional<bridgecore::SpawnFailure> failed;
  {
    const std::lock_guard held(mu_);
    if (!running_ || closed_ || launch.generation != generation_) return;
    failed = run.Start();
    if (!failed) {
      child_ = run.Handle();
      active_secret_ = launch.secret;
    }
  }
  if (failed) {
    const bool attach = failed->step == std::string_view("process tree attach failed");
    Log().Error(attach ? "process tree attach failed; killed frozen child" : failed->step, {{"err", failed->err}});
    return;
  }
  const int pid = run.Pid();
  if (auto written = bridgerecords::WriteBridgePidfile(agent_dir_, kWeixinBridgePidfile, ports.weixin_bridge_rpc, pid,
                                                       launch.data_dir, launch.script);
      !written) {
    Log().Warn("pidfile write failed", {{"err", written.error()}});
  }
  Log().Info("started node", {{"pid", static_cast<std::int64_t>(pid)},
                              {"port", static_cast<std::int64_t>(ports.weixin_bridge_rpc)},
                              {"webhook", ports.WeixinWebhookURL()}});
  run.Wait();
  bridgerecords::RemoveBridgePidfileForChild(agent_dir_, kWeixinBridgePidfile, pid);
  const std::lock_guard held(mu_);
  if (child_ == run.Handle()) {
    child_.reset();
    active_secret_.clear();
  }
}

Result<void> WeixinBridge::EnsureRunning() {
  if (!ModuleOn()) return Fail(ErrModuleOff);
  Start();
  bool running = false;
  std::optional<Error> start_err;
  {
    const std::lock_guard held(mu_);
    if (closed_) return Fail(bridgecore::ErrBridgeClosed);
    running = running_;
    start_err = start_err_;
  }
  if (running) {
    return bridgecore::WaitUntilAccepting(Ports().weixin_bridge_rpc, kReadyWait, "weixin bridge did not become ready on");
  }
  if (start_err) return Fail(*start_err);
  return Fail("weixin bridge unavailable (Node runtime or sidecar missing)");
}

std::string WeixinBridge::Secret() {
  const std::lock_guard held(mu_);
  return active_secret_.empty() ? secret_ : active_secret_;
}

Result<void> WeixinBridge::Recycle() {
  Stop();
  return EnsureRunning();
}

bool WeixinBridge::HasConnectedAccount() {
  const fs::path path = fs::path(WeixinBridgeStateDir(agent_dir_)) / "zolt-bridge" / "accounts.json";
  auto data = sidecar::spawnenv::ReadBoundedConfigFileWith(fsretry::Open, path, kAccountsLimit, "accounts.json");
  if (!data) {
    if (!errors::Is(data.error(), errors::ErrNotExist)) {
      Log().Warn("skipping eager start; accounts.json unreadable", {{"err", data.error()}});
    }
    return false;
  }
  const nlohmann::json list = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return false;
  for (const auto& entry : list) {
    if (!entry.is_string()) return false;  // Not a list of texts.
  }
  const std::size_t scanned = std::min(list.size(), kAccountsScanned);
  for (std::size_t i = 0; i < scanned; ++i) {
    const std::string& id = list[i].get_ref<const std::string&>();
    if (id.find_first_not_of(" \t\r\n\v\f") != std::string::npos) return true;
  }
  return false;
}

void WeixinBridge::Stop() {
  std::vector<Handle> to_kill;
  {
    const std::lock_guard held(mu_);
    DropExitedLocked();
    if (running_) {
      running_ = false;
      if (stop_) stop_->cancel();
      if (child_) {
        unconfirmed_.push_back(child_);
        to_kill.push_back(child_);
      }
      active_secret_.clear();
      child_.reset();
    }
    for (const Handle& handle : unconfirmed_) {
      if (to_kill.empty() || handle != to_kill.front()) to_kill.push_back(handle);
    }
  }
  KillUnconfirmed(to_kill);
}

void WeixinBridge::Close() {
  {
    const std::lock_guard held(mu_);
    node_probes_.Close();
    closed_ = true;
  }
  Stop();
}

bool WeixinBridge::ReclaimLeftoverChild() {
  const int port = Ports().weixin_bridge_rpc;
  const std::string data_dir = agenthome::AdjacentStateDir(agent_dir_);
  const std::lock_guard held(mu_);
  if (running_) return true;
  DropExitedLocked();
  if (!unconfirmed_.empty()) return true;
  auto record = bridgerecords::ReadBridgePidfile(agent_dir_, kWeixinBridgePidfile);
  if (!record) return true;
  const bridgerecords::BridgeSlotHolders holders = record->Holders();
  if (holders.supervisor.IsThisProcess()) {
    bridgerecords::RemoveBridgePidfileForChild(agent_dir_, kWeixinBridgePidfile, static_cast<int>(record->child_pid));
    return true;
  }
  if (!bridgerecords::MatchesSlot(*record, port, data_dir)) return true;
  if (!holders.supervisor.Alive() || !holders.child.Alive()) {
    bridgerecords::RemoveBridgePidfileForChild(agent_dir_, kWeixinBridgePidfile, static_cast<int>(record->child_pid));
    return true;
  }
  Log().Warn("a leftover WeChat bridge is owned by another live Zolt instance; leaving it running");
  return false;
}

}  // namespace zolt::sidechannels::weixinbridge
