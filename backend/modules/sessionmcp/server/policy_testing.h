#pragma once
// Test-only: an empty managed policy of the test's own, in a temporary home,
// for servers built in tests.

#include <chrono>
#include <filesystem>

#include "backend/contract/clock/clock.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "testsupport/temp_home.h"

namespace zolt::sessionmcp::server::testing {

struct PolicyHome {
  PolicyHome() { policy.InvalidateCaches(); }
  testsupport::TempHome home;
  std::filesystem::path managed = home.Write("managed-settings.json", "{}");
  clock::FakeClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};
  managedsettings::ManagedSettings policy{{.default_path = managed, .clock = &clock}};
};

}  // namespace zolt::sessionmcp::server::testing
