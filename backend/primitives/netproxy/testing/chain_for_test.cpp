#include "backend/primitives/netproxy/testing/chain_for_test.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "backend/primitives/netproxy/proxy.h"

namespace zolt::netproxy::testing {
namespace {

const char* const kVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

// The proxy variables are the process's environment: one lock for every test.
std::mutex& SystemMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

IsolatedChain::IsolatedChain() : system_(std::make_shared<std::optional<InternetSettings>>()) {
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    ::unsetenv(name);
  }
  SetManagedProxyResolver({});
  SetUserProxyResolver({});
  ResetEnvironmentProxyForTest();
  ResetLoopbackProbeForTest(nullptr);
  SetInternetSettingsReaderForTest([system = system_] {
    std::lock_guard lock(SystemMu());
    return *system;
  });
}

IsolatedChain::~IsolatedChain() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  SetManagedProxyResolver({});
  SetUserProxyResolver({});
  ResetEnvironmentProxyForTest();
  ResetLoopbackProbeForTest(nullptr);
  SetInternetSettingsReaderForTest({});
}

void IsolatedChain::SetSystem(std::optional<InternetSettings> settings) {
  {
    std::lock_guard lock(SystemMu());
    *system_ = std::move(settings);
  }
  RefreshSystemProxy();
}

void IsolatedChain::SetEnv(const std::string& name, std::optional<std::string> value) {
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  ResetEnvironmentProxyForTest();
}

}  // namespace zolt::netproxy::testing
