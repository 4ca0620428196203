#pragma once
// SHA-256 digests as 64 lower-case hex digits, of a string at once or of data
// fed in pieces. A failure inside the crypto library is a bug (Panic).

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace zolt::sha256 {

// The digest of `data`. Thread-safety: any thread.
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256. Thread-safety: one owner.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  // The digest of everything given to Update; the hasher is spent afterwards.
  std::string HexDigest();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace zolt::sha256
