#include "backend/adapters/mcpregistry/bundles/bundles.h"

#include <algorithm>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/safego/safego.h"

namespace zolt::mcpregistry {

const Error ErrBundleWaiterReleased = errors::New("mcpb ensure waiter released; operation still running");

namespace {

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count();
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09d}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "Z";
}

std::string Triage(const Error& err) {
  const auto* coded = errors::As<BundleStoreError>(err);
  if (coded == nullptr) return "internal";
  if (coded->code == "MCPB_VERIFY_INTEGRITY") return "integrity";
  if (coded->code == "MCPB_STORE_IO") return "store";
  if (coded->code == "MCPB_ACQUIRE_NETWORK") return "network";
  return "internal";
}

}  // namespace

std::string BundleLaneStatus::ToJSON() const {
  nlohmann::ordered_json out;
  out["capability"] = capability;
  out["state"] = state;
  if (!triage.empty()) out["triage"] = triage;
  out["lastGood"] = last_good;
  out["pinnedVersion"] = pinned_version;
  if (!installed_version.empty()) out["installedVersion"] = installed_version;
  out["sequence"] = sequence;
  out["updatedAt"] = updated_at == std::chrono::system_clock::time_point{} ? "0001-01-01T00:00:00Z"
                                                                             : Rfc3339(updated_at);
  return out.dump();
}

const std::vector<BundlePin>& BundlePins() {
  static const std::vector<BundlePin> pins = {{"playwright-mcp", "0.0.75"},
                                              {"pdf-mcp", "1.1.0-tollan.14.security.1"}};
  return pins;
}

McpBundleAPI::McpBundleAPI(Deps deps) : deps_(std::move(deps)) {}

McpBundleAPI::~McpBundleAPI() { tasks_.Close(); }

void McpBundleAPI::SetContext(Emitter emit) {
  const std::lock_guard lock(ctx_mu_);
  emit_ = std::move(emit);
}

bool McpBundleAPI::Enabled() const {
  return !deps_.agent_dir.empty() && deps_.goos == "darwin" && deps_.flag_enabled &&
         deps_.flag_enabled(deps_.agent_dir) && deps_.extensions_enabled && deps_.extensions_enabled();
}

Result<std::shared_ptr<BundleStore>> McpBundleAPI::EnsureStore() {
  const std::lock_guard lock(store_mu_);
  if (store_ != nullptr) return store_;
  if (!deps_.new_store) return Fail("bundle store is not available");
  store_ = TRY(deps_.new_store());
  return store_;
}

BundleLaneStatus McpBundleAPI::SetLocked(const std::string& capability, BundleLaneStatus status) {
  ++seq_;
  status.capability = capability;
  for (const BundlePin& pin : BundlePins()) {
    if (pin.capability == capability) status.pinned_version = pin.version;
  }
  status.sequence = seq_;
  status.updated_at = deps_.now ? deps_.now() : std::chrono::system_clock::now();
  statuses_[capability] = status;
  return status;
}

void McpBundleAPI::BlockLocked(const BundlePin& pin, std::vector<BundleLaneStatus>* out) {
  ++epochs_[pin.capability];
  inflight_[pin.capability] = false;
  BundleLaneStatus blocked = SetLocked(pin.capability, {.state = "blocked"});
  if (out != nullptr) out->push_back(std::move(blocked));
}

void McpBundleAPI::Emit() {
  Emitter emit;
  {
    const std::lock_guard lock(ctx_mu_);
    emit = emit_;
  }
  if (!emit) return;
  std::string payload = "[";
  {
    const std::lock_guard lock(mu_);
    for (const BundlePin& pin : BundlePins()) {
      const auto lane = statuses_.find(pin.capability);
      if (lane == statuses_.end()) continue;
      if (payload.size() > 1) payload += ',';
      payload += lane->second.ToJSON();
    }
  }
  emit("mcp:bundle:status", payload + "]");
}

std::optional<BundleLaneStatus> McpBundleAPI::EnsurePin(const BundlePin& pin) {
  auto store = EnsureStore();
  if (!store) return BundleLaneStatus{.state = "failed", .triage = "internal"};
  const ctx::Context wait = ctx::Context::Background();
  const std::string region = deps_.region ? deps_.region() : "";
  std::vector<std::string> files;
  const std::string platform = deps_.goos + "/" + deps_.goarch;
  const std::string stem = pin.capability + "-" + pin.version + "-";
  if (platform == "darwin/amd64") files.push_back(stem + "x86_64-apple-darwin.mcpb");
  if (platform == "darwin/arm64") files.push_back(stem + "aarch64-apple-darwin.mcpb");
  files.push_back(stem + "universal.mcpb");
  std::vector<std::string> triages;
  for (const std::string& file : files) {
    auto done = (*store)->Ensure(
        wait, {.capability = pin.capability, .version = pin.version, .file = file, .region = region});
    if (done && (done->committed || done->already_installed)) {
      const bool integrity = std::find(triages.begin(), triages.end(), "integrity") != triages.end();
      return BundleLaneStatus{.state = "ready", .triage = integrity ? "integrity" : "",
                              .installed_version = done->version};
    }
    if (!done && errors::Is(done.error(), ErrBundleWaiterReleased)) return std::nullopt;
    triages.push_back(done ? "internal" : Triage(done.error()));
  }
  std::string overall = "network";
  for (const char* rank : {"integrity", "store", "internal"}) {
    if (std::find(triages.begin(), triages.end(), rank) != triages.end()) {
      overall = rank;
      break;
    }
  }
  if (const std::optional<std::string> installed = (*store)->ResolveInstalled(pin.capability)) {
    return BundleLaneStatus{.state = "ready", .triage = overall, .last_good = true, .installed_version = *installed};
  }
  return BundleLaneStatus{.state = "failed", .triage = overall};
}

BundleLaneStatus McpBundleAPI::Kick(const BundlePin& pin) {
  if (!deps_.runtime_ready || !deps_.runtime_ready(deps_.agent_dir)) {
    BundleLaneStatus lane;
    {
      const std::lock_guard lock(mu_);
      std::vector<BundleLaneStatus> out;
      BlockLocked(pin, &out);
      lane = out.front();
    }
    Emit();
    return lane;
  }
  BundleLaneStatus lane;
  std::uint64_t token = 0;
  {
    const std::lock_guard lock(mu_);
    if (inflight_[pin.capability]) return statuses_[pin.capability];
    inflight_[pin.capability] = true;
    token = ++epochs_[pin.capability];
    lane = SetLocked(pin.capability, {.state = "preparing"});
  }
  Emit();
  const bool started = tasks_.Go("mcp-bundle-ensure", [this, pin, token] {
    const std::optional<BundleLaneStatus> status = EnsurePin(pin);
    bool wrote = false;
    {
      const std::lock_guard lock(mu_);
      if (epochs_[pin.capability] != token) return;
      if (status) {
        SetLocked(pin.capability, *status);
        wrote = true;
      }
      inflight_[pin.capability] = false;
    }
    if (wrote) Emit();
  });
  if (!started) {
    const std::lock_guard lock(mu_);
    inflight_[pin.capability] = false;
  }
  return lane;
}

Result<std::vector<BundleLaneStatus>> McpBundleAPI::Status() {
  if (!Enabled()) return std::vector<BundleLaneStatus>{};
  auto store = EnsureStore();
  if (!store) {
    return Fail(errors::WrapText(fmt::format("mcp bundle store unavailable: {}", store.error().Text()), store.error()));
  }
  const bool ready = deps_.runtime_ready && deps_.runtime_ready(deps_.agent_dir);
  std::vector<BundleLaneStatus> out;
  const std::lock_guard lock(mu_);
  for (const BundlePin& pin : BundlePins()) {
    const auto lane = statuses_.find(pin.capability);
    if (lane != statuses_.end()) {
      if (ready || lane->second.state == "blocked") {
        out.push_back(lane->second);
      } else {
        BlockLocked(pin, &out);
      }
      continue;
    }
    const std::optional<std::string> installed = (*store)->ResolveInstalled(pin.capability);
    if (!installed) continue;
    if (ready) {
      out.push_back(SetLocked(pin.capability, {.state = "ready", .last_good = *installed != pin.version,
                                               .installed_version = *installed}));
    } else {
      BlockLocked(pin, &out);
    }
  }
  return out;
}

BundleLaneStatus McpBundleAPI::Recheck(std::string_view capability) {
  if (!Enabled()) return {};
  for (const BundlePin& pin : BundlePins()) {
    if (pin.capability == capability) return Kick(pin);
  }
  return {};
}

void McpBundleAPI::StartupReconcile() {
  if (!Enabled()) return;
  auto store = EnsureStore();
  if (!store) return;
  for (const BundlePin& pin : BundlePins()) {
    const std::optional<std::string> installed = (*store)->ResolveInstalled(pin.capability);
    if (installed == pin.version && deps_.runtime_ready && deps_.runtime_ready(deps_.agent_dir)) {
      {
        const std::lock_guard lock(mu_);
        SetLocked(pin.capability, {.state = "ready", .installed_version = pin.version});
      }
      Emit();
      continue;
    }
    (void)Kick(pin);  // The lane it returns is also emitted.
  }
}

}  // namespace zolt::mcpregistry
