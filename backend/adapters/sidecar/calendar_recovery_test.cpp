#include "backend/adapters/sidecar/calendar_recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "backend/adapters/sidecar/digest.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

void WriteAll(const fs::path& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }

std::string PidfileJson(const SupervisorPidfile& r) {
  return "{\"supervisor_pid\":" + std::to_string(r.supervisor_pid) + ",\"child_pid\":" + std::to_string(r.child_pid) +
         ",\"port\":" + std::to_string(r.port) + ",\"binary_digest\":\"" + r.binary_digest +
         "\",\"started_at\":" + std::to_string(r.started_at) + ",\"child_started_at_nanos\":0,\"child_start_token\":" +
         std::to_string(r.child_start_token) + "}";
}

// The platform with its probes faked: `alive` lists the live processes,
// `stopped` records what was signalled.
struct FakePlatform {
  std::set<std::int64_t> alive;
  std::set<std::int64_t> groups;
  std::vector<std::int64_t> stopped;
  bool identity = false;
  bool matching_exists = false;
  std::string image;
  int mutations = 0;

  AppleCalendarPlatform Build() {
    AppleCalendarPlatform p = LinuxAppleCalendarPlatform();
    p.process_alive = [this](std::int64_t pid) { return alive.contains(pid); };
    p.process_group_alive = [this](std::int64_t pid) { return groups.contains(pid); };
    p.process_identity_matches = [this](const SupervisorPidfile&) { return identity; };
    p.owned_by_this_app_family = [](const SupervisorPidfile&) { return true; };
    p.image_path = [this](std::int64_t) -> std::optional<std::string> { return image; };
    p.is_zolt_executable = [](const std::string&) { return true; };
    p.stop_gateway_tree = [this](std::int64_t pid) -> Result<void> {
      stopped.push_back(pid);
      alive.erase(pid);
      return {};
    };
    p.matching_gateway_process_exists = [this](const std::string&, const std::string&) -> Result<bool> {
      return matching_exists;
    };
    p.with_pidfile_mutation = [this](const std::function<Result<void>()>& body) {
      ++mutations;
      return body();
    };
    return p;
  }
};

class CalendarRecoveryTest : public ::testing::Test {
 protected:
  CalendarRecoveryTest() {
    image_ = home_.root() / "engine";
    WriteAll(image_, "engine bytes");
    record_ = {.supervisor_pid = 4242, .child_pid = 4343, .port = 9700,
               .binary_digest = BinaryFileDigest(image_).value(), .started_at = 100};
    fake_.image = image_.string();
  }
  fs::path agent() const { return home_.agent_home(); }

  TempHome home_;
  fs::path image_;
  SupervisorPidfile record_;
  FakePlatform fake_;
};

TEST_F(CalendarRecoveryTest, SwitchIsOffAndProbesAnswerUnknown) {
  EXPECT_FALSE(kAppleCalendarMigrationEnabled);
  const AppleCalendarPlatform p = LinuxAppleCalendarPlatform();
  EXPECT_FALSE(p.process_group_alive(::getpid()));
  EXPECT_FALSE(p.process_identity_matches(record_));
  EXPECT_FALSE(p.process_started_at_nanos(::getpid()));
  EXPECT_TRUE(p.process_alive(::getpid()));
  // Without a start-time identity a live recorded engine is never verified.
  fake_.identity = false;
  EXPECT_FALSE(AppleCalendarGatewayMatchesPidfile(fake_.Build(), record_));
  fake_.identity = true;
  EXPECT_TRUE(AppleCalendarGatewayMatchesPidfile(fake_.Build(), record_));
  SupervisorPidfile other = record_;
  other.binary_digest = std::string(64, 'a');
  EXPECT_FALSE(AppleCalendarGatewayMatchesPidfile(fake_.Build(), other));
}

TEST_F(CalendarRecoveryTest, MarkersPersistReadAndClear) {
  const AppleCalendarPlatform p = fake_.Build();
  auto refused = PersistAppleCalendarLaunchIntent(agent(), p, "  ", "", 9700, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Apple Calendar launch intent requires a binary digest or path");
  EXPECT_FALSE(fs::exists(AppleCalendarRecoveryMarkerPath(agent())));

  ASSERT_TRUE(PersistAppleCalendarLaunchIntent(agent(), p, " abc ", "/opt/zolt-cli", 9700, std::string(2000, 'r')));
  auto intent = ReadAppleCalendarRecoveryMarker(agent());
  ASSERT_TRUE(intent) << intent.error().Text();
  EXPECT_FALSE(intent->has_gateway);
  EXPECT_EQ(intent->expected_binary_digest, "abc");
  EXPECT_EQ(intent->expected_binary_path, "/opt/zolt-cli");
  EXPECT_EQ(intent->expected_port, 9700);
  EXPECT_EQ(intent->owner_pid, ::getpid());
  EXPECT_EQ(intent->owner_started_at_nanos, 0);
  EXPECT_EQ(intent->reason, std::string(1024, 'r'));
  EXPECT_GT(intent->recorded_at, 0);
  struct ::stat info{};
  ASSERT_EQ(::stat(AppleCalendarRecoveryMarkerPath(agent()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(PersistAppleCalendarRecoveryMarker(agent(), p, record_, "teardown"));
  auto gateway = ReadAppleCalendarRecoveryMarker(agent());
  ASSERT_TRUE(gateway);
  EXPECT_TRUE(gateway->has_gateway);
  EXPECT_EQ(gateway->gateway, record_);
  EXPECT_EQ(gateway->expected_port, 9700);
  EXPECT_EQ(gateway->expected_binary_digest, record_.binary_digest);
  // Without a record, a marker that names a gateway stays as it is.
  ASSERT_TRUE(PersistAppleCalendarRecoveryMarker(agent(), p, std::nullopt, "other"));
  EXPECT_EQ(ReadAppleCalendarRecoveryMarker(agent()).value(), *gateway);

  ASSERT_TRUE(ClearAppleCalendarRecoveryMarker(agent()));
  EXPECT_TRUE(errors::Is(ReadAppleCalendarRecoveryMarker(agent()).error(), errors::ErrNotExist));
  EXPECT_TRUE(ClearAppleCalendarRecoveryMarker(agent()));
  // No temporary files are left behind.
  for (const auto& entry : fs::directory_iterator(agent())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".apple-calendar-recovery.tmp.")) << entry.path();
  }
}

TEST_F(CalendarRecoveryTest, BadMarkersBlockResolution) {
  const struct Case {
    std::string name, content, want;
  } cases[] = {
      {"too large", std::string(5000, ' '), "Apple Calendar recovery marker exceeds 4096 byte budget"},
      {"not json", "{", "parse Apple Calendar recovery marker: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(AppleCalendarRecoveryMarkerPath(agent()), c.content);
    auto resolved = ResolveAppleCalendarRecoveryMarker(agent(), fake_.Build());
    ASSERT_FALSE(resolved);
    EXPECT_TRUE(resolved.error().Text().starts_with("Apple Calendar restart recovery is unresolved: " + c.want))
        << resolved.error().Text();
    EXPECT_TRUE(fs::exists(AppleCalendarRecoveryMarkerPath(agent())));
  }
}

TEST_F(CalendarRecoveryTest, ResolveProvesTheGatewayGone) {
  // No marker: nothing to do.
  EXPECT_TRUE(ResolveAppleCalendarRecoveryMarker(agent(), fake_.Build()));
  EXPECT_EQ(fake_.mutations, 0);

  // A live recorded gateway whose identity cannot be proven is never signalled.
  ASSERT_TRUE(PersistAppleCalendarRecoveryMarker(agent(), fake_.Build(), record_, "teardown"));
  WriteAll(PidfilePath(agent()), PidfileJson(record_));
  fake_.alive = {record_.child_pid};
  auto refused = ResolveAppleCalendarRecoveryMarker(agent(), fake_.Build());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "cannot verify recovered Apple Calendar gateway process 4343; refusing to signal a possibly reused PID");
  EXPECT_TRUE(fake_.stopped.empty());

  // A live group after the root is gone.
  fake_.alive.clear();
  fake_.groups = {record_.child_pid};
  auto group = ResolveAppleCalendarRecoveryMarker(agent(), fake_.Build());
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().Text(), "recovered Apple Calendar gateway process group 4343 remains after its root exited");
  fake_.groups.clear();

  // A matching engine still running.
  fake_.matching_exists = true;
  auto matching = ResolveAppleCalendarRecoveryMarker(agent(), fake_.Build());
  ASSERT_FALSE(matching);
  EXPECT_EQ(matching.error().Text(),
            "Apple Calendar launch recovery still sees a matching gateway process; fully quit it before retrying");
  fake_.matching_exists = false;

  // With the identity proven, the engine is stopped; pidfile and marker go.
  fake_.alive = {record_.child_pid};
  fake_.identity = true;
  ASSERT_TRUE(ResolveAppleCalendarRecoveryMarker(agent(), fake_.Build()));
  EXPECT_EQ(fake_.stopped, std::vector<std::int64_t>{record_.child_pid});
  EXPECT_FALSE(fs::exists(PidfilePath(agent())));
  EXPECT_FALSE(fs::exists(AppleCalendarRecoveryMarkerPath(agent())));
}

TEST_F(CalendarRecoveryTest, ResolveKeepsAPidfileOfAnotherGateway) {
  // A launch intent with another digest does not claim the pidfile's engine,
  // so the pidfile (describing something else) blocks resolution.
  ASSERT_TRUE(PersistAppleCalendarLaunchIntent(agent(), fake_.Build(), std::string(64, 'b'), "", 9700, "launch"));
  WriteAll(PidfilePath(agent()), PidfileJson(record_));
  auto changed = ResolveAppleCalendarRecoveryMarker(agent(), fake_.Build());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "Zolt gateway ownership changed while resolving Apple Calendar recovery");
  EXPECT_TRUE(fs::exists(PidfilePath(agent())));
  EXPECT_TRUE(fs::exists(AppleCalendarRecoveryMarkerPath(agent())));

  // A launch intent whose digest names the pidfile's (dead) engine resolves.
  ASSERT_TRUE(PersistAppleCalendarLaunchIntent(agent(), fake_.Build(), record_.binary_digest, "", 9700, "launch"));
  ASSERT_TRUE(ResolveAppleCalendarRecoveryMarker(agent(), fake_.Build()));
  EXPECT_FALSE(fs::exists(PidfilePath(agent())));
  EXPECT_FALSE(fs::exists(AppleCalendarRecoveryMarkerPath(agent())));
  EXPECT_TRUE(fake_.stopped.empty());
}

}  // namespace
}  // namespace zolt::sidecar
