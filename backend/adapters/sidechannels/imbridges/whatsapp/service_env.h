#pragma once
// What a WhatsApp bridge child is told besides its ports and secret: the
// service switches and directory, the reconnect window, the quote variables,
// and whether the quote-send key follows on its standard input. Also the
// process-wide record, per service directory, of whether the service snapshot
// for the current switches was written. Any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/primitives/envcontract/envcontract.h"

namespace zolt::sidechannels::whatsappbridge {

// Installed by the channel-connection flow; each may be empty.
struct WhatsAppServiceHooks {
  // Whether switch `key` is on; `fallback` when the switch is unknown.
  std::function<bool(std::string_view key, bool fallback)> pre_switch{};
  // Writes the service snapshot for the switch tokens that are on.
  std::function<Result<void>(const std::vector<std::string>& tokens)> before_spawn{};
  std::function<std::int64_t()> reconnect_window_sec{};
};

// The tokens of the service switches that `hooks` reports on, in the order
// scope, group, digest, salesDigest; none without pre_switch.
std::vector<std::string> ServiceSwitches(const WhatsAppServiceHooks& hooks);

// The service rows of a spawn's environment added to `env` (every name
// compared without regard to case): switches and directory when a token is on,
// the reconnect window when its switch is on and it lies in 0..86400, the
// quote variables by their switches (ZOLT_WHATSAPP_QUOTE_SEND_KEY always
// removed; the key's two rows only with a non-empty `quote_key`), and
// ZOLT_WHATSAPP_SERVICE_POLICY_UNAVAILABLE=1 when a token is on and
// `snapshot_failed`.
envcontract::EnvList WithServiceEnv(envcontract::EnvList env, const WhatsAppServiceHooks& hooks,
                                    const std::vector<std::string>& tokens, bool snapshot_failed,
                                    std::string_view service_dir, std::string_view quotes_dir,
                                    std::string_view quote_key);

// `env` without any entry named `name` (any case), then name=value appended.
envcontract::EnvList SetEnvValue(envcontract::EnvList env, std::string_view name, std::string_view value);

// Starts a new, not ready projection for `service_dir`; calling the returned
// completion with success makes it ready while it is still the one in force.
std::function<void(const std::optional<Error>& result)> BeginWhatsAppServiceProjection(std::string service_dir);
// Whether the projection in force for `service_dir` is ready.
bool WhatsAppServiceStateReady(const std::string& service_dir);
// Forgets the projection of `service_dir`.
void ForgetWhatsAppServiceProjection(const std::string& service_dir);

}  // namespace zolt::sidechannels::whatsappbridge
