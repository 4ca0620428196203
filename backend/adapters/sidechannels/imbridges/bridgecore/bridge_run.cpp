#include "backend/adapters/sidechannels/imbridges/bridgecore/bridge_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "backend/adapters/sidechannels/bridgerecords/bridge_pidfile.h"
#include "backend/primitives/logbudget/writer.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sysproc/process_tree.h"

namespace zolt::sidechannels::bridgecore {

namespace {

// Copies everything read from `from` into the log until every writer of the
// pipe (the child and whatever it left behind) has closed it.
void CopyIntoLog(sys::UniqueFd from, std::shared_ptr<logbudget::Writer> log, std::string name) {
  safego::Go(std::move(name), [from = std::make_shared<sys::UniqueFd>(std::move(from)), log] {
    char buf[16384];
    for (;;) {
      const ssize_t n = read(from->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      log->Write(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    log->Close();
  });
}

}  // namespace

BridgeRun::BridgeRun(BridgeSpawnSpec spec)
    : spec_(std::move(spec)),
      cmd_(sysproc::Command(spec_.node, {"--experimental-strip-types", spec_.script})),
      handle_(std::make_shared<bridgerecords::BridgeChildHandle>()) {
  cmd_.dir = spec_.dir;
  cmd_.env = spec_.env;
}

BridgeRun::~BridgeRun() {
  if (handle_->tree) handle_->tree->Release();
  if (done_) done_->cancel();
}

std::optional<SpawnFailure> BridgeRun::Prepare() {
  auto log = logbudget::Writer::New({.dir = spec_.log_dir, .base = spec_.log_base});
  int pipe_fds[2];
  if (log && pipe2(pipe_fds, O_CLOEXEC) == 0) {
    output_ = sys::UniqueFd(pipe_fds[1]);
    cmd_.stdout_stream = sysproc::Stdio::Fd(output_.get());
    cmd_.stderr_stream = sysproc::Stdio::Fd(output_.get());
    CopyIntoLog(sys::UniqueFd(pipe_fds[0]), std::make_shared<logbudget::Writer>(std::move(*log)),
                spec_.log_base + "-log");
  }
  auto stdin_end = cmd_.StdinPipe();
  if (!stdin_end) return SpawnFailure{"stdin pipe failed", stdin_end.error()};
  stdin_ = std::move(*stdin_end);
  auto tree = sysproc::NewProcessTree(&cmd_, {.background = true, .label = spec_.tree_label});
  if (!tree) {
    stdin_ = sys::UniqueFd();
    return SpawnFailure{"process tree failed", tree.error()};
  }
  handle_->tree = *tree;
  return std::nullopt;
}

std::optional<SpawnFailure> BridgeRun::Start() {
  auto started = cmd_.Start();
  output_ = sys::UniqueFd();  // The child holds its own copy now.
  if (!started) {
    stdin_ = sys::UniqueFd();
    handle_->tree->Release();
    return SpawnFailure{"spawn failed", started.error()};
  }
  if (auto attached = handle_->tree->Attach(); !attached) {
    (void)handle_->tree->Kill();
    (void)cmd_.Wait();
    waited_ = true;
    handle_->tree->Release();
    stdin_ = sys::UniqueFd();
    return SpawnFailure{"process tree attach failed", attached.error()};
  }
  if (auto process = sysproc::OsProcessHandle(cmd_)) handle_->process = std::move(*process);
  done_ = ctx::WithCancel(ctx::Context::Background());
  handle_->done = done_->context;
  return std::nullopt;
}

int BridgeRun::Pid() const { return static_cast<int>(cmd_.Pid()); }

void BridgeRun::Wait() {
  if (!waited_) (void)cmd_.Wait();
  waited_ = true;
  if (done_) done_->cancel();
  stdin_ = sys::UniqueFd();
  handle_->tree->Release();
}

std::vector<ChildHandle> KillParked(const std::vector<ChildHandle>& handles, const std::filesystem::path& agent_home,
                                    std::string_view pidfile, const applog::Logger& log) {
  std::vector<ChildHandle> confirmed;
  for (const ChildHandle& handle : handles) {
    if (handle->Kill([&](int pid) { bridgerecords::RemoveBridgePidfileForChild(agent_home, pidfile, pid); })) {
      confirmed.push_back(handle);
    } else {
      log.Warn("stop not confirmed; the child stays parked for the next stop or slot claim",
               {{"pid", static_cast<std::int64_t>(handle->process.pid())}});
    }
  }
  return confirmed;
}

}  // namespace zolt::sidechannels::bridgecore
