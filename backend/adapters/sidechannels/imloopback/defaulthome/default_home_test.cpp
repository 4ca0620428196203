// The default agent home owns the fixed ports: nothing is probed, read or
// written, and the engine's settings are left alone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backend/adapters/sidechannels/imloopback/im_loopback.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/sys/unique_fd.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::sidechannels::imloopback {
namespace {

namespace fs = std::filesystem;

class DefaultHomeIMLoopback : public applog::CapturedLogTest {};

TEST_F(DefaultHomeIMLoopback, UsesTheFixedPortsWithoutProbingOrTouchingAnyFile) {
  testsupport::TempHome home;
  // The process's agent home is the default one: $HOME/.zolt/agent.
  testsupport::ScopedEnv env("ZOLT_AGENT_DIR", std::nullopt);
  // The fixed WeChat webhook port taken (by this test, or by whoever holds it
  // already): it is still the answer.
  sys::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8097);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    EXPECT_EQ(::listen(listener.get(), 1), 0);
  }

  const fs::path stray_record = home.home() / ".zolt" / "im-loopback-ports.json";
  const std::string record = "not a record";
  home.Write("../im-loopback-ports.json", record);
  const std::string settings = R"({"config":{"whatsapp":{"instances":{"desktop-baileys":{"listenAddr":"x"}}}}})";
  const fs::path settings_path = home.Write("settings.json", settings);

  IMLoopbackResolver::Checks checks = IMLoopbackResolver::DefaultChecks();
  int probes = 0;
  checks.bindable = [&](int) {
    ++probes;
    return true;
  };
  IMLoopbackResolver resolver(checks);
  for (const std::string& argument : {std::string(), home.agent_home().string(), std::string("/elsewhere/agent")}) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(resolver.Resolve(argument), (IMLoopback{18795, 8097, 18796, 8098}));
  }
  EXPECT_EQ(probes, 0);
  bool reaped = false;
  ASSERT_TRUE(resolver.SyncIsolatedKernelIMListen(home.agent_home(), [&](const fs::path&, int) {
    reaped = true;
    return ReapOutcome::kReaped;
  }));
  EXPECT_FALSE(reaped);
  EXPECT_EQ(testsupport::TempHome::Read(stray_record), record);
  EXPECT_FALSE(fs::exists(home.agent_home() / "desktop"));
  EXPECT_EQ(testsupport::TempHome::Read(settings_path), settings);
  EXPECT_FALSE(fs::exists(settings_path.string() + ".bak"));
  EXPECT_EQ(sink_.All(), "") << "not even a warning about the record";
}

}  // namespace
}  // namespace zolt::sidechannels::imloopback
