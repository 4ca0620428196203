// zolt-cli stand-in: a small program in place of the agent engine, serving the
// contract the desktop relies on (its command lines, health routes, token,
// endpoint and pid files) and nothing of an engine's inner working. It runs no
// model.

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/contract/clock/clock.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sys/env.h"

#include "standins/engine/agent_files.h"
#include "standins/engine/behaviour.h"
#include "standins/engine/bind_address.h"
#include "standins/engine/gateway.h"
#include "standins/engine/maintenance.h"
#include "standins/engine/native_host.h"
#include "standins/engine/recorder.h"

extern char** environ;

namespace {

namespace engine = zolt::standin::engine;

constexpr std::string_view kUsage =
    "usage: zolt-cli --version | zolt-cli gateway start --foreground | zolt-cli session-maintenance ...";

using zolt::sys::EnvOr;
using zolt::ascii::TrimSpace;

std::filesystem::path AgentHome() {
  for (const char* name : {"ZOLT_CODING_AGENT_DIR", "ZOLT_AGENT_DIR"}) {
    const std::string value(TrimSpace(EnvOr(name, "")));
    if (!value.empty()) return value;
  }
  std::string home(TrimSpace(EnvOr("HOME", "")));
  if (home.empty()) {
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      home = entry->pw_dir;
    }
  }
  return std::filesystem::path(home) / ".zolt" / "agent";
}

std::uint16_t DefaultPort(bool test_switch) {
  if (!test_switch) return engine::kDefaultGatewayPort;
  const std::string text = EnvOr(std::string(engine::kTestDefaultPortVar).c_str(), "");
  const auto port = engine::ParsePort(TrimSpace(text));
  return port && *port != 0 ? *port : engine::kDefaultGatewayPort;
}

void SleepMillis(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int PrintVersion(const engine::Behaviour& behaviour) {
  SleepMillis(behaviour.version_delay_ms);
  if (behaviour.version_blank) {
    fmt::print(" \n");
  } else {
    fmt::print("zolt-cli {}\n", ZOLT_ENGINE_VERSION);
  }
  return 0;
}

// Leaves a process behind that shares standard output and error, as an engine
// does whose helper outlives it. Called while the process has one thread.
void StartGrandchild(std::int64_t ms, const engine::Recorder* recorder) {
  const pid_t child = ::fork();
  if (child < 0) {
    fmt::print("zolt gateway: grandchild not started: {}\n", zolt::errors::Errno(errno).Text());
    return;
  }
  if (child == 0) {
    ::close_range(3, ~0U, 0);
    if (ms < 0) {
      for (;;) ::pause();
    }
    timespec left{.tv_sec = static_cast<time_t>(ms / 1000), .tv_nsec = static_cast<long>(ms % 1000) * 1000000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  if (recorder != nullptr) {
    if (auto written = engine::WriteFileAtomic(recorder->dir() / "grandchild.pid", fmt::format("{}\n", child), 0600);
        !written) {
      fmt::print("zolt gateway: {}\n", written.error().Text());
    }
  }
  fmt::print("zolt gateway: grandchild {} holds standard output (test behaviour)\n", child);
}

}  // namespace

int main(int argc, char** argv) {
  const auto process_start = engine::Clock::now();
  const std::int64_t process_start_unix_ms = zolt::clock::UnixMillis(zolt::clock::System().Now());
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool test_switch = EnvOr(std::string(engine::kTestSwitch).c_str(), "") == "1";
  const auto agent_home = AgentHome();

  if (engine::IsMaintenanceCommand(args)) {
    return engine::RunMaintenance({.args = args,
                                   .argv = std::vector<std::string>(argv, argv + argc),
                                   .agent_home = agent_home,
                                   .test_switch = test_switch,
                                   .envp = environ});
  }

  const bool version = args == std::vector<std::string>{"--version"};
  const bool gateway = args == std::vector<std::string>{"gateway", "start", "--foreground"};
  // In test mode a command line that is none of the stand-in's own (what
  // `zolt --zolt-cli` passes on) is recorded and ends with the behaviour's
  // exit code; a malformed one of its own still gets the usage.
  const bool proxied = test_switch && !args.empty() && args.front() != "--version" && args.front() != "gateway";
  if (!version && !gateway && !proxied) {
    fmt::print(stderr, "zolt-cli: unsupported command line\n{}\n", kUsage);
    return 2;
  }

  engine::Behaviour behaviour;
  std::optional<engine::Recorder> recorder;
  if (test_switch) {
    auto loaded = engine::LoadBehaviour(agent_home);
    if (!loaded) {
      fmt::print(stderr, "zolt-cli: {}\n", loaded.error().Text());
      return 2;
    }
    behaviour = std::move(*loaded);
    auto opened = engine::Recorder::Open(agent_home, ::getpid());
    if (!opened) {
      fmt::print(stderr, "zolt-cli: recording: {}\n", opened.error().Text());
      return 2;
    }
    recorder.emplace(std::move(*opened));
    std::vector<std::string> all_args(argv, argv + argc);
    if (auto recorded = recorder->RecordLaunch(all_args, environ); !recorded) {
      fmt::print(stderr, "zolt-cli: recording: {}\n", recorded.error().Text());
      return 2;
    }
    if (behaviour.missing_library) {
      // The loader's own words; a program it refuses never says anything else.
      fmt::print(stderr, "{}: error while loading shared libraries: {}: cannot open shared object file: No such file "
                 "or directory\n", argv[0], *behaviour.missing_library);
      std::fflush(nullptr);
      ::_exit(127);
    }
  }

  if (proxied) {
    const std::string tty = ::isatty(STDIN_FILENO) == 1 ? "true\n" : "false\n";
    if (auto written = engine::WriteFileAtomic(recorder->dir() / "stdin_tty", tty, 0600); !written) {
      fmt::print(stderr, "zolt-cli: recording: {}\n", written.error().Text());
      return 2;
    }
    fmt::print("zolt-cli stand-in: ran {} (test behaviour)\n", fmt::join(args, " "));
    return behaviour.exit_code;
  }
  if (version) return PrintVersion(behaviour);

  // Before the grandchild starts, so it inherits the disposition.
  if (behaviour.ignore_sigterm) std::signal(SIGTERM, SIG_IGN);
  if (behaviour.grandchild_ms) StartGrandchild(*behaviour.grandchild_ms, recorder ? &*recorder : nullptr);
  if (EnvOr(std::string(engine::kNativeHostBootstrapVar).c_str(), "") == "1") {
    // The bootstrap frame comes first on standard input, before anything the pump reads.
    if (auto started = engine::StartNativeHostClient(STDIN_FILENO, behaviour.native_host_script,
                                                     recorder ? recorder->dir() : agent_home,
                                                     /*record_stdin=*/recorder.has_value());
        !started) {
      fmt::print(stderr, "zolt-cli: {}\n", started.error().Text());
      return 2;
    }
  }
  if (recorder) recorder->StartStdinPump();
  const int code = engine::RunGateway({.agent_home = agent_home,
                                       .version = ZOLT_ENGINE_VERSION,
                                       .behaviour = std::move(behaviour),
                                       .test_switch = test_switch,
                                       .bind_text = EnvOr("ZOLT_GATEWAY_BIND", ""),
                                       .default_port = DefaultPort(test_switch),
                                       .recorder = recorder ? &*recorder : nullptr,
                                       .process_start = process_start,
                                       .process_start_unix_ms = process_start_unix_ms});
  // The standard-input pump may still sit in read(); end without unwinding.
  std::fflush(nullptr);
  ::_exit(code);
}
