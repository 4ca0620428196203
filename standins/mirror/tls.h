#pragma once
// The stand-in's own certificate authority and the leaf it signs for
// 127.0.0.1 and localhost, made fresh at every start.

#include <filesystem>
#include <string>

namespace zolt::standin::mirror {

struct TLSMaterial {
  std::string ca_pem;    // Written as <state>/ca.pem for clients to trust.
  std::string cert_pem;  // The leaf.
  std::string key_pem;   // The leaf's private key.
};

// Empty texts when OpenSSL fails.
TLSMaterial MakeTLSMaterial();

}  // namespace zolt::standin::mirror
