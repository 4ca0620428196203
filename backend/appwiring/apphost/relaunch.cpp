#include "backend/appwiring/apphost/relaunch.h"

#include <spawn.h>

#include <filesystem>
#include <memory>

#include "backend/appwiring/apphost/switches.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sys/file.h"

namespace zolt::apphost {
namespace {

std::unique_ptr<Relaunch> process_relaunch;

// posix_spawn's own attribute and action objects, released at scope end.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> RelaunchArgs(const std::vector<std::string>& captured) {
  std::vector<std::string> out;
  for (const std::string& arg : captured) {
    if (arg == kStartHiddenSwitch) continue;
    if (ascii::Lower(ascii::TrimSpace(arg)).starts_with("zolt://")) continue;
    out.push_back(arg);
  }
  return out;
}

Relaunch::Relaunch(std::string executable, std::vector<std::string> args, std::vector<std::string> env)
    : executable_(std::move(executable)), args_(std::move(args)), env_(std::move(env)) {}

void Relaunch::SetArmed(bool armed) { armed_.store(armed); }

Result<bool> Relaunch::LaunchIfArmed() {
  bool was_armed = true;
  if (!armed_.compare_exchange_strong(was_armed, false)) return false;
  if (executable_.empty()) return Fail(std::string("relaunch: the executable path is unknown"));
  TRY(sys::Stat(executable_));

  std::vector<std::string> argv = {executable_};
  for (std::string& arg : RelaunchArgs(args_)) argv.push_back(std::move(arg));
  std::vector<std::string> envp = env_;
  const std::string dir = std::filesystem::path(executable_).parent_path().string();

  SpawnSetup setup;
  // A session of its own: the next instance outlives this one and its terminal.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addchdir_np(&setup.actions, dir.c_str());
  pid_t pid = 0;
  std::vector<char*> c_argv = CStrings(argv);
  std::vector<char*> c_envp = CStrings(envp);
  if (const int rc = ::posix_spawn(&pid, executable_.c_str(), &setup.actions, &setup.attr, c_argv.data(),
                                   c_envp.data());
      rc != 0) {
    return Fail(errors::PathErrno("posix_spawn", executable_, rc));
  }
  // Not waited for: the quitting process ends soon, and the system reaps it then.
  return true;
}

void Relaunch::OnShutdown() {
  const applog::Logger log = applog::For("app");
  auto launched = LaunchIfArmed();
  if (!launched) {
    log.Error("restart: next instance failed to start", {{"err", launched.error()}});
  } else if (*launched) {
    log.Info("restart: next instance handed off");
  }
}

void CaptureRelaunchState(int argc, char** argv, char** envp) {
  auto exe = sys::ReadLink("/proc/self/exe");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> env;
  for (char** at = envp; at != nullptr && *at != nullptr; ++at) env.emplace_back(*at);
  process_relaunch = std::make_unique<Relaunch>(exe ? *exe : std::string(), std::move(args), std::move(env));
}

Relaunch& ProcessRelaunch() { return *process_relaunch; }

}  // namespace zolt::apphost
