#pragma once
// The product bridge lets local programs other than the engine use the
// desktop's tools. Its gate issues grants (ids bound by a MAC to a workspace
// root and to the current boot of the listener) and accepts each tool call's
// nonce once within five minutes. Every mount of the route is a new boot: a
// new key, and every earlier grant and nonce void.
//
//   Gate gate;
//   TRY(gate.ResetBoot());
//   TRY(auto grant, gate.Issue("/home/u/.zolt/agent"));
//   TRY(gate.VerifyGrant(grant.id));
//   TRY(gate.ConsumeNonce(nonce_header));
//
// Thread-safety: any thread; one lock makes grant checks and nonce use
// atomic, so a nonce is accepted by at most one request. The key never
// reaches a log line.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::sessionmcp::productbridge {

inline constexpr std::int64_t kNonceWindowMs = 300000;
inline constexpr std::size_t kNonceCache = 8192;

struct Grant {
  std::string id;  // 32 lower-case hexadecimal characters.
  std::uint64_t boot_id = 0;
};

// HMAC-SHA-256 under `key` over a fixed domain label, the root, the boot and
// the grant id, as 64 lower-case hexadecimal characters.
std::string GrantMAC(std::string_view key, std::string_view workspace_root, std::uint64_t boot_id,
                     std::string_view grant_id);

class Gate {
 public:
  // `now_ms`: Unix time in milliseconds; empty: the system clock.
  explicit Gate(std::function<std::int64_t()> now_ms = {});

  // Starts a new boot: a new key, no grants, no nonces. A failed draw of the
  // key changes nothing.
  Result<void> ResetBoot();
  // A further grant for `workspace_root` in the current boot.
  // "product-bridge is not serving" before the first boot.
  Result<Grant> Issue(std::string_view workspace_root);
  // "product-bridge grant required", "product-bridge grant is not valid for
  // this desktop boot".
  Result<void> VerifyGrant(std::string_view grant_id);
  // "product-bridge nonce required" (at least 16 lower-case hexadecimal
  // characters, an even count), "product-bridge nonce replayed",
  // "product-bridge nonce cache is full".
  Result<void> ConsumeNonce(std::string_view nonce);
  std::uint64_t BootID() const;

 private:
  struct Issued {
    std::string workspace_root;
    std::uint64_t boot_id = 0;
    std::string mac;
  };
  std::function<std::int64_t()> now_ms_;
  mutable std::mutex mu_;
  std::uint64_t boot_id_ = 0;                    // Guarded by mu_.
  std::string secret_;                            // Guarded by mu_. Never logged.
  std::map<std::string, Issued> grants_;          // Guarded by mu_.
  std::map<std::string, std::int64_t> nonces_;    // Guarded by mu_: nonce -> first use.
};

}  // namespace zolt::sessionmcp::productbridge
