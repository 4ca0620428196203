#pragma once
// The four loopback ports that connect the IM bridges with the engine: the
// WeChat bridge's admin RPC port, the engine's WeChat webhook port, the
// WhatsApp bridge's port and the engine's WhatsApp webhook port.
//
// The default agent home always uses 18795, 8097, 18796 and 8098. Any other
// (isolated) home allocates its own ports in 21000-29999, starting at a place
// derived from the home's path, records them in `im-loopback-ports.json` of
// its adjacent state directory, and keeps a recorded port for as long as it
// can be bound or is held by this home's own bridge or engine. The ports of a
// home are decided once per process.
//
//   IMLoopback ports = imloopback::ProcessResolver().Resolve(agent_home);
//   env.push_back("PORT=" + std::to_string(ports.whatsapp_bridge));
//
// Log records carry the domain "im_loopback_ports". Thread-safety: any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::sidechannels::imloopback {

// The ports of one agent home; 0: the slot has no port this launch and its
// listener stays off. A plain value.
struct IMLoopback {
  int weixin_bridge_rpc = 0;  // Slot 0, the WeChat bridge (admin RPC).
  int weixin_webhook = 0;     // Slot 1, the engine (WeChat webhook).
  int whatsapp_bridge = 0;    // Slot 2, the WhatsApp bridge.
  int whatsapp_webhook = 0;   // Slot 3, the engine (WhatsApp webhook).

  // "127.0.0.1:<port>" and URLs on it.
  std::string WeixinListenAddr() const;
  std::string WeixinWebhookURL() const;    // ".../weixin/webhook"
  std::string WeixinBridgeRPCURL() const;  // ".../api/v1/admin/rpc"
  std::string WhatsAppBridgeURL() const;   // Nothing after the port.
  std::string WhatsAppListenAddr() const;
  std::string WhatsAppWebhookURL() const;  // ".../whatsapp/baileys-webhook"

  std::array<int, 4> Slots() const { return {weixin_bridge_rpc, weixin_webhook, whatsapp_bridge, whatsapp_webhook}; }
  bool operator==(const IMLoopback&) const = default;
};

inline constexpr IMLoopback kDefaultHomePorts{18795, 8097, 18796, 8098};
inline constexpr std::string_view kRecordName = "im-loopback-ports.json";
// The slots' names in log records.
inline constexpr std::array<std::string_view, 4> kSlotNames = {"weixin_bridge_rpc", "weixin_webhook",
                                                                 "whatsapp_bridge", "whatsapp_webhook"};

// "127.0.0.1:<port>".
std::string LoopbackHostPort(int port);

// Where candidates for `agent_home` start, 0 to 8999: the 32-bit FNV-1a hash
// of its absolute, cleaned path modulo 9000.
unsigned IMLoopbackCandidateStart(const std::filesystem::path& agent_home);

// Whether this home's own holder of `slot` still holds `port`: for the bridge
// slots (0 and 2), the bridge's pidfile records `port` and a live child; for
// the engine slots (1 and 3), the supervisor pidfile records a child that is
// not reported gone.
bool IMLoopbackOwnHolderAlive(const std::filesystem::path& agent_home, int slot, int port);

// The four ports of the record at `path` as stored; zeros when there is no
// file, or (with a warning) when it cannot be read, is over 4096 bytes, is not
// JSON or is not version 1.
std::array<std::int64_t, 4> ReadIMLoopbackRecord(const std::filesystem::path& path);

// Writes `ports` as version 1, indented by two spaces with a final newline,
// creating the directory (0700) and replacing the file owner-only.
[[nodiscard]] Result<void> WriteIMLoopbackRecord(const std::filesystem::path& path, const IMLoopback& ports);

// What the supervisor achieved when asked to reap the engine it recorded.
enum class ReapOutcome { kNothingReaped, kReaped, kUnverified };
// Asks the engine supervisor of `agent_home` to reap the engine its pidfile
// records, on any port when `port` is -1.
using ReapOwnedEngine = std::function<ReapOutcome(const std::filesystem::path& agent_home, int port)>;

// Decides and remembers the ports of agent homes. Its checks are replaceable
// for tests; the program uses ProcessResolver.
class IMLoopbackResolver {
 public:
  struct Checks {
    // 127.0.0.1:<port> can be listened on right now.
    std::function<bool(int port)> bindable;
    // IMLoopbackOwnHolderAlive.
    std::function<bool(const std::filesystem::path& agent_home, int slot, int port)> own_holder_alive;
    // A port the system hands out on 127.0.0.1, or nullopt.
    std::function<std::optional<int>()> pick_unused;
  };
  // Listening probes on 127.0.0.1 and IMLoopbackOwnHolderAlive.
  static Checks DefaultChecks();

  explicit IMLoopbackResolver(Checks checks = DefaultChecks());

  // The ports of `agent_home` (empty: the process's agent home). The default
  // ports when the process's own agent home is the default one, whatever the
  // argument; otherwise the allocation's result, computed once per cleaned
  // path and kept for the life of the resolver (also when a slot got no
  // port). Blocks on probes and the record; concurrent first calls for a home
  // wait for one allocation.
  IMLoopback Resolve(const std::filesystem::path& agent_home);

  // Brings an isolated home's engine webhook settings in line with its ports
  // before the engine starts: rewrites the WhatsApp instance's `listenAddr`
  // in settings.json (saving the previous content to settings.json.bak),
  // and when an engine left running by an earlier run of another desktop
  // process does not listen on a webhook port it is configured for, has
  // `reap` stop it. Nothing on the default home. `agent_home` empty: the
  // process's agent home. Errors: the settings transaction's.
  [[nodiscard]] Result<void> SyncIsolatedKernelIMListen(const std::filesystem::path& agent_home,
                                                         const ReapOwnedEngine& reap);

 private:
  IMLoopback Allocate(const std::filesystem::path& agent_home);
  // The webhook ports the engine is configured to listen on, with the
  // transaction's error.
  std::pair<std::vector<int>, std::optional<Error>> SyncWebhookSettings(const std::filesystem::path& agent_home,
                                                                         const IMLoopback& ports);
  void ReapEngineOffItsWebhooks(const std::filesystem::path& agent_home, const std::vector<int>& webhook_ports,
                                const ReapOwnedEngine& reap);

  const Checks checks_;
  std::mutex mu_;                             // Held for whole allocations.
  std::map<std::string, IMLoopback> cache_;   // Guarded by mu_; never shrinks.
};

// The program's one resolver.
IMLoopbackResolver& ProcessResolver();

}  // namespace zolt::sidechannels::imloopback
