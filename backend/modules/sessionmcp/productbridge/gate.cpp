#include "backend/modules/sessionmcp/productbridge/gate.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>

#include "backend/primitives/sys/random.h"

namespace zolt::sessionmcp::productbridge {

namespace {

// 29 bytes, the last a line feed.
constexpr std::string_view kDomain = "zolt.product-bridge.grant.v1\n";
static_assert(kDomain.size() == 29);

std::string Hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
  return out;
}

bool ValidNonce(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() % 2 != 0) return false;
  for (const char c : nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string GrantMAC(std::string_view key, std::string_view workspace_root, std::uint64_t boot_id,
                     std::string_view grant_id) {
  std::string message(kDomain);
  message += workspace_root;
  message += '\n';
  message += std::to_string(boot_id);
  message += '\n';
  message += grant_id;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest.data(), &size);
  return Hex(digest.data(), size);
}

Gate::Gate(std::function<std::int64_t()> now_ms) : now_ms_(std::move(now_ms)) {
  if (!now_ms_) {
    now_ms_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

Result<void> Gate::ResetBoot() {
  std::string key = TRY(sys::RandomHex(32));
  std::lock_guard lock(mu_);
  ++boot_id_;
  secret_ = std::move(key);
  grants_.clear();
  nonces_.clear();
  return Ok();
}

Result<Grant> Gate::Issue(std::string_view workspace_root) {
  std::string id = TRY(sys::RandomHex(16));
  std::lock_guard lock(mu_);
  if (secret_.empty()) return Fail("product-bridge is not serving");
  grants_[id] = Issued{.workspace_root = std::string(workspace_root),
                       .boot_id = boot_id_,
                       .mac = GrantMAC(secret_, workspace_root, boot_id_, id)};
  return Grant{.id = std::move(id), .boot_id = boot_id_};
}

Result<void> Gate::VerifyGrant(std::string_view grant_id) {
  if (grant_id.empty()) return Fail("product-bridge grant required");
  std::lock_guard lock(mu_);
  const auto it = grants_.find(std::string(grant_id));
  bool valid = it != grants_.end() && it->second.boot_id == boot_id_;
  if (valid) {
    const std::string mac = GrantMAC(secret_, it->second.workspace_root, it->second.boot_id, grant_id);
    valid = mac.size() == it->second.mac.size() && CRYPTO_memcmp(mac.data(), it->second.mac.data(), mac.size()) == 0;
  }
  if (!valid) return Fail("product-bridge grant is not valid for this desktop boot");
  return Ok();
}

Result<void> Gate::ConsumeNonce(std::string_view nonce) {
  if (!ValidNonce(nonce)) return Fail("product-bridge nonce required");
  std::lock_guard lock(mu_);
  const std::int64_t now = now_ms_();
  std::erase_if(nonces_, [&](const auto& seen) { return seen.second < now - kNonceWindowMs; });
  if (nonces_.contains(std::string(nonce))) return Fail("product-bridge nonce replayed");
  if (nonces_.size() >= kNonceCache) return Fail("product-bridge nonce cache is full");
  nonces_.emplace(std::string(nonce), now);
  return Ok();
}

std::uint64_t Gate::BootID() const {
  std::lock_guard lock(mu_);
  return boot_id_;
}

}  // namespace zolt::sessionmcp::productbridge
