#include "backend/adapters/sidechannels/imbridges/whatsapp/whatsapp_bridge.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/spawnenv/authkeys.h"
#include "backend/adapters/sidecar/spawnenv/policy.h"
#include "backend/adapters/sidechannels/bridgerecords/bridge_pidfile.h"
#include "backend/adapters/sidechannels/imbridges/bridgecore/bridge_dir.h"
#include "backend/adapters/sidechannels/imbridges/bridgecore/dial.h"
#include "backend/adapters/sidechannels/imbridges/whatsapp/whatsapp_config.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/fsretry/fsretry.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::sidechannels::whatsappbridge {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using bridgerecords::kWhatsAppBaileysBridgePidfile;

constexpr auto kReadyWait = 8s;
constexpr auto kUnlinkDial = 300ms;
constexpr std::int64_t kMarkerLimit = 4096;
constexpr std::int64_t kSessionLimit = 8 << 20;

const Error ErrModuleOff = errors::New("the IM module is turned off by this installation's administrator");
const Error ErrNoPort =
    errors::New("experimental WhatsApp bridge is unavailable: no free loopback port for this launch");
const Error ErrNoResource = errors::New("experimental WhatsApp bridge resource was not found");
const Error ErrOwnedElsewhere = errors::New("experimental WhatsApp bridge is owned by another live Zolt instance");

const applog::Logger& Log() {
  static const applog::Logger logger = applog::For("whatsapp_baileys_bridge");
  return logger;
}

// Serialises hook installation, service recordings and spawn preparation of
// every bridge; taken before a bridge's mu_.
std::mutex& ServiceStateMutex() {
  static std::mutex mu;
  return mu;
}

bool ModuleOn() { return sidecar::spawnenv::ModuleEnabled("im"); }

// 3 to 128 of A-Z a-z 0-9 . _ -
bool ValidAccountID(std::string_view id) {
  if (id.size() < 3 || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Hands the quote-send key to the child when its environment asks for it.
void HandQuoteSendKey(const envcontract::EnvList& env, int stdin_fd, const std::string& key) {
  if (key.empty() || std::find(env.begin(), env.end(), "ZOLT_WHATSAPP_QUOTE_SEND_KEY_STDIN=1") == env.end()) return;
  const std::string line = key + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = write(stdin_fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // The child went away; nothing to report.
    written += static_cast<std::size_t>(n);
  }
}

struct ServiceRecording {
  WhatsAppServiceHooks hooks;
  std::vector<std::string> tokens;
  bool failed = false;
};

// Under the service-state lock: begins a projection, writes the snapshot
// through the hooks and notes the outcome while the hooks are unchanged.
ServiceRecording RecordLocked(std::mutex& mu, const WhatsAppServiceHooks& current, std::uint64_t& gen_ref,
                                     const std::string& service_dir) {
  const auto complete = BeginWhatsAppServiceProjection(service_dir);
  ServiceRecording out;
  std::uint64_t gen = 0;
  {
    const std::lock_guard held(mu);
    out.hooks = current;
    gen = gen_ref;
  }
  out.tokens = ServiceSwitches(out.hooks);
  std::optional<Error> result;
  bool noted = true;
  if (out.hooks.pre_switch && out.hooks.before_spawn) {
    if (auto written = out.hooks.before_spawn(out.tokens); !written) result = written.error();
  } else if (!out.tokens.empty()) {
    result = Error("no snapshot writer is wired");
  } else {
    noted = false;
  }
  out.failed = result.has_value();
  if (noted) {
    const std::lock_guard held(mu);
    if (gen_ref == gen) complete(result);
  }
  return out;
}

}  // namespace

std::string WhatsAppBaileysDataDir(const fs::path& agent_home) {
  return (fs::path(agenthome::AdjacentStateDir(agent_home)) / "whatsapp-baileys-bridge").string();
}

std::string WhatsAppServiceDir(const fs::path& agent_home) {
  return (agent_home / "desktop" / "whatsapp-service").string();
}

std::shared_ptr<WhatsAppBaileysBridge> WhatsAppBaileysBridge::New(fs::path agent_home, BridgeOptions options) {
  return std::make_shared<WhatsAppBaileysBridge>(PrivateTag{}, std::move(agent_home), std::move(options));
}

WhatsAppBaileysBridge::WhatsAppBaileysBridge(PrivateTag, fs::path agent_home, BridgeOptions options)
    : agent_dir_(std::move(agent_home)), options_(std::move(options)) {}

WhatsAppBaileysBridge::~WhatsAppBaileysBridge() {
  if (stop_) stop_->cancel();
}

imloopback::IMLoopback WhatsAppBaileysBridge::Ports() const {
  return options_.ports ? options_.ports(agent_dir_) : imloopback::ProcessResolver().Resolve(agent_dir_);
}

void WhatsAppBaileysBridge::SetServiceHooks(WhatsAppServiceHooks hooks) {
  const std::lock_guard service_held(ServiceStateMutex());
  const std::lock_guard held(mu_);
  service_ = std::move(hooks);
  ++service_gen_;
  ForgetWhatsAppServiceProjection(WhatsAppServiceDir(agent_dir_));
}

void WhatsAppBaileysBridge::RecordServiceState() {
  const std::lock_guard service_held(ServiceStateMutex());
  (void)RecordLocked(mu_, service_, service_gen_, WhatsAppServiceDir(agent_dir_));
}

void WhatsAppBaileysBridge::SetStartErr(const Error& err) {
  const std::lock_guard held(mu_);
  start_err_ = err;
}

bool WhatsAppBaileysBridge::ClaimSlot(int port, const std::string& data_dir) {
  return bridgerecords::ClaimBridgeSlot(agent_dir_, kWhatsAppBaileysBridgePidfile, port, data_dir);
}

void WhatsAppBaileysBridge::Start() {
  if (!ModuleOn()) return;
  {
    const std::lock_guard held(mu_);
    if (running_ || closed_) return;
  }
  const imloopback::IMLoopback ports = Ports();
  if (ports.whatsapp_bridge == 0 || ports.whatsapp_webhook == 0) return SetStartErr(ErrNoPort);
  const std::optional<fs::path> dir = bridgecore::ResolveBridgeDir("whatsapp-baileys-bridge");
  if (!dir) return SetStartErr(ErrNoResource);
  auto secret = ReadWhatsAppBaileysBridgeSecret(agent_dir_);
  if (!secret) return SetStartErr(secret.error());
  std::error_code ec;
  (void)fs::status(*dir / "node_modules" / "@whiskeysockets" / "baileys", ec);
  if (ec) {
    return SetStartErr(errors::Wrap(Error(ec.message()), "experimental WhatsApp bridge dependencies are unavailable"));
  }
  auto node = bridgecore::ResolveWorkingNode(*dir, [this](const std::string& n) { return node_probes_.Probe(n); });
  if (!node) {
    if (errors::Is(node.error(), bridgecore::ErrBridgeClosed)) return;
    return SetStartErr(errors::Wrap(node.error(), "experimental WhatsApp bridge has no Node runtime"));
  }
  Launch launch{.node = *node,
                .dir = *dir,
                .script = (*dir / bridgecore::kBridgeScript).string(),
                .data_dir = WhatsAppBaileysDataDir(agent_dir_),
                .secret = *secret,
                .generation = 0};
  if (!ClaimSlot(ports.whatsapp_bridge, launch.data_dir)) return SetStartErr(ErrOwnedElsewhere);

  const std::lock_guard held(mu_);
  if (running_ || closed_ || !ModuleOn()) return;
  running_ = true;
  start_err_.reset();
  if (stop_) stop_->cancel();
  stop_ = ctx::WithCancel(ctx::Context::Background());
  secret_ = launch.secret;
  launch.generation = ++generation_;
  safego::Go("whatsapp-bridge", [self = shared_from_this(), launch = std::move(launch), stop = stop_->context] {
    const std::uint64_t generation = launch.generation;
    const std::string data_dir = launch.data_dir;
    const fs::path dir = launch.dir;
    bridgecore::RunBridgeLoop(
        launch, stop, self->options_.restart_unit,
        {.claim_slot = [&] { return self->ClaimSlot(self->Ports().whatsapp_bridge, data_dir); },
         .slot_lost =
             [&] {
               const std::lock_guard held(self->mu_);
               if (generation == self->generation_) {
                 self->running_ = false;
                 self->start_err_ = ErrOwnedElsewhere;
               }
             },
         .resolve_node = [&] { return bridgecore::ResolveNodeAgain(dir, self->node_probes_, Log()); },
         .run_once = [&](const Launch& current) { self->RunOnce(current); },
         .exited = [](std::chrono::milliseconds) {}});
  });
}

Result<envcontract::EnvList> WhatsAppBaileysBridge::SpawnEnv(const Launch& launch, std::function<void()>& close_relay) {
  auto proxied = WhatsAppBaileysProxyEnv(sysproc::Environ(), agent_dir_);
  if (!proxied) return Fail(proxied.error());
  envcontract::EnvList env = std::move(proxied->env);
  close_relay = std::move(proxied->close);

  // The lane, then the bridge's own variables.
  const imloopback::IMLoopback ports = Ports();
  env = envcontract::Build(envcontract::kLaneNodeBridge, env);
  env.push_back(fmt::format("ZOLT_WHATSAPP_BAILEYS_BRIDGE_PORT={}", ports.whatsapp_bridge));
  env.push_back("ZOLT_WHATSAPP_BAILEYS_BRIDGE_SUPERVISED=1");
  env.push_back("ZOLT_WHATSAPP_BAILEYS_WEBHOOK_URL=" + ports.WhatsAppWebhookURL());
  env.push_back("ZOLT_WHATSAPP_BAILEYS_BRIDGE_SECRET=" + launch.secret);
  env.push_back("ZOLT_WHATSAPP_BAILEYS_BRIDGE_DATA_DIR=" + launch.data_dir);

  // The service rows, recorded under the service-state lock.
  const std::lock_guard service_held(ServiceStateMutex());
  const ServiceRecording recorded = RecordLocked(mu_, service_, service_gen_, WhatsAppServiceDir(agent_dir_));
  const std::string key = options_.quote_send_key ? options_.quote_send_key() : std::string();
  return WithServiceEnv(std::move(env), recorded.hooks, recorded.tokens, recorded.failed,
                        WhatsAppServiceDir(agent_dir_), (agent_dir_ / "desktop" / "whatsapp-quotes").string(), key);
}

void WhatsAppBaileysBridge::RunOnce(const Launch& launch) {
  std::function<void()> close_relay = [] {};
  auto env = SpawnEnv(launch, close_relay);
  if (!env) {
    Log().Error("proxy configuration unavailable; fix proxy settings before retrying");
    return;
  }
  bridgecore::BridgeRun run({.node = launch.node,
                             .script = launch.script,
                             .dir = launch.dir.string(),
                             .env = std::move(*env),
                             .log_dir = agent_dir_ / "logs",
                             .log_base = "whatsapp-baileys-bridge",
                             .tree_label = "whatsapp-bridge"});
  if (auto failed = run.Prepare()) {
    close_relay();
    Log().Error(failed->step, {{"err", failed->err}});
    return;
  }
  std::optional<bridgecore::SpawnFailure> failed;
  {
    const std::lock_guard held(mu_);
    if (!running_ || closed_ || launch.generation != generation_) {
      close_relay();
      return;
    }
    failed = run.Start();
    if (!failed) child_ = run.Handle();
  }
  if (failed) {
    close_relay();
    Log().Error(failed->step, {{"err", failed->err}});
    return;
  }
  HandQuoteSendKey(run.Env(), run.StdinFd(), options_.quote_send_key ? options_.quote_send_key() : std::string());
  const int pid = run.Pid();
  const int port = Ports().whatsapp_bridge;
  if (auto written = bridgerecords::WriteBridgePidfile(agent_dir_, kWhatsAppBaileysBridgePidfile, port, pid,
                                                       launch.data_dir, launch.script);
      !written) {
    Log().Warn("pidfile write failed", {{"err", written.error()}});
  }
  run.Wait();
  close_relay();
  bridgerecords::RemoveBridgePidfileForChild(agent_dir_, kWhatsAppBaileysBridgePidfile, pid);
  const std::lock_guard held(mu_);
  if (child_ == run.Handle()) child_.reset();
}

Result<void> WhatsAppBaileysBridge::EnsureRunning() {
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
    return bridgecore::WaitUntilAccepting(Ports().whatsapp_bridge, kReadyWait,
                                          "experimental WhatsApp bridge did not become ready on");
  }
  if (start_err) return Fail(*start_err);
  return Fail("experimental WhatsApp bridge is unavailable");
}

bool WhatsAppBaileysBridge::ChildGone(const Handle& handle) const {
  if (handle && handle->done) return handle->done->Done();
  auto record = bridgerecords::ReadBridgePidfile(agent_dir_, kWhatsAppBaileysBridgePidfile);
  if (!record) return errors::Is(record.error(), errors::ErrNotExist);
  if (record->child_pid <= 0) return false;
  return !record->Holders().child.Alive();
}

bool WhatsAppBaileysBridge::Running() {
  std::vector<Handle> handles;
  {
    const std::lock_guard held(mu_);
    if (running_ || !lingering_) return running_;
    handles = unconfirmed_;
  }
  if (handles.empty()) return !ChildGone(nullptr);
  for (const Handle& handle : handles) {
    if (!ChildGone(handle)) return true;
  }
  const std::lock_guard held(mu_);
  if (running_) return true;
  std::erase_if(unconfirmed_, bridgecore::Exited);
  if (!unconfirmed_.empty()) return true;
  lingering_ = false;
  return false;
}

bool WhatsAppBaileysBridge::Stop() {
  std::vector<Handle> handles;
  {
    const std::lock_guard held(mu_);
    handles = unconfirmed_;
    if (running_) {
      running_ = false;
      if (stop_) stop_->cancel();
      if (child_) handles.insert(handles.begin(), child_);
      child_.reset();
    }
  }
  bool all_gone = handles.empty() ? ChildGone(nullptr) : true;
  const std::vector<Handle> confirmed =
      bridgecore::KillParked(handles, agent_dir_, kWhatsAppBaileysBridgePidfile, Log());
  const auto is_confirmed = [&](const Handle& h) {
    return std::find(confirmed.begin(), confirmed.end(), h) != confirmed.end();
  };
  if (confirmed.size() != handles.size()) all_gone = false;
  const std::lock_guard held(mu_);
  std::erase_if(unconfirmed_, is_confirmed);
  for (const Handle& handle : handles) {
    if (!is_confirmed(handle) && std::find(unconfirmed_.begin(), unconfirmed_.end(), handle) == unconfirmed_.end()) {
      unconfirmed_.push_back(handle);
    }
  }
  lingering_ = !unconfirmed_.empty() || !all_gone;
  return unconfirmed_.empty() && all_gone;
}

bool WhatsAppBaileysBridge::Close() {
  {
    const std::lock_guard held(mu_);
    node_probes_.Close();
    closed_ = true;
  }
  return Stop();
}

bool WhatsAppBaileysBridge::ReclaimLeftoverChild() {
  {
    const std::lock_guard held(mu_);
    if (running_ || !unconfirmed_.empty()) return true;
  }
  auto record = bridgerecords::ReadBridgePidfile(agent_dir_, kWhatsAppBaileysBridgePidfile);
  const int port = Ports().whatsapp_bridge;
  const std::string data_dir = WhatsAppBaileysDataDir(agent_dir_);
  if (record && bridgerecords::MatchesSlot(*record, port, data_dir) && !record->Holders().supervisor.Alive()) {
    // The keeper ended the child with the desktop that made it.
    bridgerecords::RemoveBridgePidfileForChild(agent_dir_, kWhatsAppBaileysBridgePidfile,
                                               static_cast<int>(record->child_pid));
    return true;
  }
  if (ClaimSlot(port, data_dir)) return true;
  Log().Warn("a leftover WhatsApp bridge could not be reclaimed at startup");
  const std::lock_guard held(mu_);
  lingering_ = true;
  return false;
}

std::string WhatsAppBaileysBridge::ConnectedAccountID() const {
  const fs::path dir = WhatsAppBaileysDataDir(agent_dir_);
  auto marker = sidecar::spawnenv::ReadBoundedConfigFileWith(fsretry::Open, dir / "connected.v1.json", kMarkerLimit,
                                                             "WhatsApp connection marker");
  if (!marker) return {};
  const Json connected = Json::parse(*marker, nullptr, /*allow_exceptions=*/false);
  if (!connected.is_object() || connected.value("v", Json()) != Json(1)) return {};
  const auto id_it = connected.find("accountId");
  if (id_it == connected.end() || !id_it->is_string()) return {};
  const std::string id = std::string(ascii::TrimSpace(id_it->get_ref<const std::string&>()));
  if (!ValidAccountID(id)) return {};

  auto sealed = sidecar::spawnenv::ReadBoundedConfigFileWith(fsretry::Open, dir / "session.v1.json", kSessionLimit,
                                                             "WhatsApp session");
  if (!sealed || ascii::TrimSpace(*sealed).empty()) return {};
  const Json session = Json::parse(*sealed, nullptr, /*allow_exceptions=*/false);
  if (!session.is_object() || session.value("v", Json()) != Json(1)) return {};
  for (const char* field : {"iv", "ciphertext", "tag"}) {
    const auto it = session.find(field);
    if (it == session.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return {};
  }
  return id;
}

Result<void> WhatsAppBaileysBridge::ClearLocalSession() {
  (void)Stop();
  const int port = Ports().whatsapp_bridge;
  if (bridgecore::AcceptsConnections(port, kUnlinkDial)) {
    return Fail(fmt::format("another Zolt is still running the WhatsApp bridge on port {}; close it first \u2014 "
                            "unlinking here would delete the session it is using",
                            port));
  }
  const fs::path dir = WhatsAppBaileysDataDir(agent_dir_);
  std::vector<Error> failures;
  for (const char* name : {"session.v1.json", "connected.v1.json", "peer-identities.v1.json",
                           "pairing-failures.v1.json"}) {
    std::error_code ec;
    fs::remove(dir / name, ec);
    if (ec) failures.push_back(errors::PathErrno("remove", (dir / name).string(), ec.value()));
  }
  if (failures.empty()) return Ok();
  return Fail(errors::Wrap(errors::Join(std::move(failures)), "remove local WhatsApp session"));
}

Result<void> WhatsAppBaileysBridge::Reset() {
  (void)Stop();
  std::error_code ec;
  fs::remove_all(WhatsAppBaileysDataDir(agent_dir_), ec);
  if (ec) return Fail(errors::Wrap(errors::Errno(ec.value()), "remove experimental WhatsApp bridge state"));
  fs::remove(agent_dir_ / kWhatsAppBaileysBridgePidfile, ec);
  if (ec) return Fail(errors::Wrap(errors::Errno(ec.value()), "remove experimental WhatsApp bridge pidfile"));
  return Ok();
}

}  // namespace zolt::sidechannels::whatsappbridge
