// What supervising a bridge costs from start to ready: a WeChat bridge on a
// fresh agent home brought up with EnsureRunning (script and runtime search,
// the runtime probe, the slot claim, the settings transaction, the process
// tree, the pidfile and the readiness dial), against a bare posix_spawn of
// the Node stand-in with the same arguments and environment port, polled until
// its port accepts. Each iteration runs both (x_bare_spawn); stopping is not
// timed. The bridge's dial pauses 150 ms after a refused attempt, so a child
// that is not listening at the first attempt costs at least that.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/bench_dir.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"

#include "backend/adapters/noderuntime/lookup.h"
#include "backend/adapters/sidechannels/imbridges/bridgecore/dial.h"
#include "backend/adapters/sidechannels/imbridges/weixin/weixin_bridge.h"
#include "backend/primitives/applog/level.h"
#include "backend/primitives/loopbackport/loopbackport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zolt::bench::Die;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;
namespace bridgecore = zolt::sidechannels::bridgecore;
namespace weixinbridge = zolt::sidechannels::weixinbridge;

struct Installation {
  zolt::bench::BenchDir root;
  fs::path bridge_dir = root.path() / "app" / "resources" / "weixin-bridge";
  fs::path node = bridge_dir / "runtime" / "node";
  fs::path script = bridge_dir / "bridge.ts";

  Installation() {
    fs::create_directories(node.parent_path());
    fs::copy_file(ZOLT_NODE_STANDIN, node);
    std::ofstream(script) << R"({"listen_env": "ZOLT_WEIXIN_BRIDGE_PORT"})";
    zolt::noderuntime::SetExecutablePathForTest(root.path() / "app" / "zolt");
  }
};

int FreePort() {
  const auto port = zolt::loopbackport::PickUnused();
  if (!port) Die("no free loopback port");
  return *port;
}

void WaitAccepting(int port) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!bridgecore::AcceptsConnections(port, 500ms)) {
    if (std::chrono::steady_clock::now() > deadline) Die("the stand-in never listened");
  }
}

double BridgeStartToReady(const Installation& install, int round) {
  const fs::path home = install.root.path() / ("home-" + std::to_string(round));
  zolt::sidechannels::imloopback::IMLoopback ports;
  ports.weixin_bridge_rpc = FreePort();
  ports.weixin_webhook = FreePort();
  auto bridge = weixinbridge::WeixinBridge::New(home, {.ports = [ports](const fs::path&) { return ports; }});
  const double ns = TimeNs([&] {
    if (auto ready = bridge->EnsureRunning(); !ready) Die("bridge: " + ready.error().Text());
  });
  bridge->Close();
  return ns;
}

double BareSpawnToReady(const Installation& install) {
  const int port = FreePort();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("ZOLT_WEIXIN_BRIDGE_PORT=" + std::to_string(port));
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string node = install.node.string(), flag = "--experimental-strip-types", script = install.script.string();
  char* const argv[] = {node.data(), flag.data(), script.data(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const double ns = TimeNs([&] {
    if (::posix_spawn(&pid, node.c_str(), &actions, nullptr, argv, envp.data()) != 0) Die("posix_spawn");
    WaitAccepting(port);
  });
  ::posix_spawn_file_actions_destroy(&actions);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0) {
  }
  return ns;
}

void BM_WeixinBridgeStartToReady(benchmark::State& state) {
  zolt::applog::SetBackendThreshold(zolt::applog::Level::kError);
  Installation install;
  int round = 0;
  Interleaved(
      state, "bare_spawn", [&] { return BridgeStartToReady(install, round++); },
      [&] { return BareSpawnToReady(install); });
}

BENCHMARK(BM_WeixinBridgeStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
