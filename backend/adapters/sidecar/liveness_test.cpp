#include <atomic>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/engine_child.h"
#include "backend/adapters/sidecar/record.h"
#include "backend/adapters/sidecar/sidecar_testing.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/sysproc/process_tree.h"
#include "testsupport/child_program.h"
#include "testsupport/loopback_server.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

using namespace std::chrono_literals;
using testsupport::TempHome;

int Count(const std::vector<SidecarEvent>& events, std::string_view kind) {
  return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind; }));
}

std::string DetailOf(const std::vector<SidecarEvent>& events, std::string_view kind) {
  for (const auto& e : events) {
    if (e.kind == kind) return e.detail;
  }
  return {};
}

// A running child of a supervisor whose health route fails `misses` times
// (-1: always) before it answers, with the liveness interval shortened.
class SidecarLiveness : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    server_.AddRoute({.method = "GET", .path = "/api/health", .handler = [this](const testsupport::HttpRequest&) {
                        const int seen = probes_.fetch_add(1);
                        if (misses_ < 0 || seen < misses_) return testsupport::Reply{.status = 500, .body = "down"};
                        return testsupport::Reply{.body = R"({"crate_name":"other"})"};
                      }});
    ASSERT_TRUE(server_.Start().has_value());
    supervisor_ = Supervisor::New(home_.agent_home());
    Record& r = record();
    r.tunables.liveness_probe_interval = 10ms;
    r.tunables.gateway_graceful_stop_timeout = 50ms;
    cmd_ = sysproc::Command(testsupport::ChildProgramPath(), {"sleep", "600000"});
    auto tree = sysproc::NewProcessTree(&cmd_, {});
    ASSERT_TRUE(tree.has_value());
    tree_ = *tree;
    ASSERT_TRUE(cmd_.Start().has_value());
    ASSERT_TRUE(tree_->Attach().has_value());
    auto handle = sysproc::OsProcessHandle(cmd_);
    ASSERT_TRUE(handle.has_value());
    child_ = std::make_shared<SupervisedChild>(SupervisedChild{std::move(*handle)});
    const std::lock_guard lock(r.mu);
    r.log.EnsureOpen();
    r.child = child_;
    r.child_tree = tree_;
    r.SetStatusLocked(StatusRunning{.pid = child_->pid()});
  }

  void TearDown() override {
    (void)tree_->Kill();
    (void)cmd_.Wait();
    tree_->Release();
    CapturedLogTest::TearDown();
  }

  Record& record() { return supervisor_->record(); }

  TempHome home_;
  testsupport::LoopbackServer server_;
  std::atomic<int> probes_{0};
  int misses_ = 0;
  std::unique_ptr<Supervisor> supervisor_;
  sysproc::Cmd cmd_;
  std::shared_ptr<sysproc::ProcessTree> tree_;
  std::shared_ptr<const SupervisedChild> child_;
};

TEST_F(SidecarLiveness, EightMissesThenAnAnswerRecoverWithoutAKill) {
  misses_ = 8;
  ctx::Cancelable exited = ctx::WithCancel(ctx::Context::Background());
  std::thread watch([&] { record().WatchLiveness(child_, server_.url(), exited.context); });
  // The ninth probe answers; a few more show the watch keeps going.
  ASSERT_TRUE(server_.WaitForRequests(12));
  exited.cancel();
  watch.join();

  const auto events = supervisor_->Events();
  EXPECT_EQ(Count(events, "liveness_lost"), 1);
  EXPECT_NE(DetailOf(events, "liveness_lost").find("holding for 8 more probe(s)"), std::string::npos);
  EXPECT_EQ(Count(events, "liveness_recovered"), 1);
  EXPECT_NE(DetailOf(events, "liveness_recovered").find("no restart needed"), std::string::npos);
  EXPECT_EQ(Count(events, "liveness_kill"), 0);
  const SidecarStatus status = supervisor_->Status();
  ASSERT_TRUE(std::holds_alternative<StatusRunning>(status));
  EXPECT_EQ(std::get<StatusRunning>(status).pid, child_->pid());
  EXPECT_FALSE(child_->process.Exited());
  EXPECT_EQ(supervisor_->BootEpoch(), 0U);
}

TEST_F(SidecarLiveness, NineMissesKillTheTreeAndWriteTheBanner) {
  misses_ = -1;
  ctx::Cancelable exited = ctx::WithCancel(ctx::Context::Background());
  // The watch ends by itself after the kill.
  record().WatchLiveness(child_, server_.url(), exited.context);

  EXPECT_EQ(probes_.load(), 9);
  const auto status = cmd_.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->Success());
  const auto events = supervisor_->Events();
  EXPECT_EQ(Count(events, "liveness_lost"), 1);
  ASSERT_EQ(Count(events, "liveness_kill"), 1);
  EXPECT_NE(DetailOf(events, "liveness_kill").find("(9 consecutive)"), std::string::npos);
  const std::string log_path = record().log.OpenedPath();
  ASSERT_FALSE(log_path.empty());
  const std::string log = testing::ReadAll(log_path);
  EXPECT_NE(log.find(fmt::format("--- liveness probe: gateway {} stopped answering while pid {} was still alive (9 "
                                 "consecutive misses over",
                                 server_.url(), child_->pid())),
            std::string::npos);
  EXPECT_NE(sink_.All().find("liveness probe: running gateway stopped answering; restarting it"), std::string::npos);
}

}  // namespace
}  // namespace zolt::sidecar
