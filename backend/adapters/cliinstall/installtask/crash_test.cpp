#include <signal.h>

#include "backend/adapters/cliinstall/installtask/installtask_testing.h"
#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/adapters/cliinstall/opcoordinator/handle.h"
#include "testsupport/scoped_env.h"

namespace zolt::cliinstall::installtask {
namespace {

// args: coordinator root, destination, mirror port, CA file. Runs the direct
// install under the coordinator; the mirror stalls the body, and the test
// kills this process mid-download.
ZOLT_CHILD_ROUTINE(InstallUnderCoordinator) {
  auto transport = std::make_shared<netproxy::Transport>();
  transport->options().ca_file_for_test = args.at(3);
  SetSharedTransportForTest(transport);
  opcoordinator::OperationCoordinator coordinator = opcoordinator::NewOperationCoordinator(args.at(0)).value();
  const int port = std::stoi(args.at(2));
  Options options;
  options.dest_root = args.at(1);
  opcoordinator::OperationHandle handle =
      coordinator
          .StartOrJoin(ctx::Context::Background(), "office-direct", args.at(1),
                       [port, options]() -> zolt::Result<std::unique_ptr<opcoordinator::CoordinatedTask>> {
                         std::unique_ptr<Task> task = TRY(New(DirectProfile(port), options));
                         return std::unique_ptr<opcoordinator::CoordinatedTask>(std::move(task));
                       })
          .value();
  testsupport::AnnounceForTest("started");
  handle.Wait();
  return 1;  // Unreachable: the kill comes first.
}

using InstallCrash = InstallFixture;

TEST_F(InstallCrash, KilledMidDownloadIsInterruptedAndResumes) {
  const std::string key = "* " + AssetTarget();
  SetBehaviour({{key, {{"stall_after", 1 << 20}}}});
  const fs::path coordinator_root = home_->root() / "coordinator";
  zolt::Result<testsupport::ChildProcess> child = testsupport::SpawnChildRoutine(
      "InstallUnderCoordinator",
      {coordinator_root.string(), dest_.string(), std::to_string(port_), (state_ / "ca.pem").string()});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_TRUE(child->WaitAnnouncement("started").has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::error_code ec;
  while ((!fs::exists(PartPath(), ec) || fs::file_size(PartPath(), ec) < (std::size_t{1} << 20)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(fs::file_size(PartPath()), std::size_t{1} << 20) << "the download stalls at 1 MiB";
  ASSERT_TRUE(child->Kill(SIGKILL).has_value());
  EXPECT_EQ(child->Wait()->signal, SIGKILL);

  // The next process settles the operation as interrupted; nothing became
  // active.
  zolt::Result<opcoordinator::OperationCoordinator> next = opcoordinator::NewOperationCoordinator(coordinator_root);
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  int journals = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(coordinator_root / "operations")) {
    if (entry.path().extension() != ".jsonl") continue;
    ++journals;
    const std::vector<nlohmann::json> records = JSONLines(entry.path());
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().value("/snapshot/state"_json_pointer, std::string()), "INTERRUPTED") << records.back().dump();
  }
  EXPECT_EQ(journals, 1);
  EXPECT_FALSE(fs::exists(StoreRoot() / "active.json"));

  // The next install continues the part the killed one left.
  SetBehaviour(nlohmann::json::object());
  const installresult::Result resumed = RunOnce(Direct(), Opts());
  ASSERT_EQ(resumed.state, "done") << resumed.err;
  bool asked_rest = false;
  for (const nlohmann::json& r : Requests()) asked_rest = asked_rest || r["range"] == "bytes=1048576-";
  EXPECT_TRUE(asked_rest);
}

}  // namespace
}  // namespace zolt::cliinstall::installtask
