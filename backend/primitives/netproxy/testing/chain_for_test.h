#pragma once
// Puts the proxy chain into a known state for one test and back afterwards:
// no proxy variables, no managed or user resolver, no system proxy (unless the
// test sets one), fresh environment reading and probe state.

#include <map>
#include <optional>
#include <string>

#include "backend/primitives/netproxy/system_proxy.h"

namespace zolt::netproxy::testing {

class IsolatedChain {
 public:
  IsolatedChain();
  ~IsolatedChain();
  IsolatedChain(const IsolatedChain&) = delete;
  IsolatedChain& operator=(const IsolatedChain&) = delete;

  // The system settings the chain sees from now on (nullopt: unreadable).
  void SetSystem(std::optional<InternetSettings> settings);
  // Sets (or with nullopt unsets) a variable and makes the chain read the
  // environment again.
  void SetEnv(const std::string& name, std::optional<std::string> value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  std::shared_ptr<std::optional<InternetSettings>> system_;
};

}  // namespace zolt::netproxy::testing
