#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/adapters/cliinstall/opcoordinator/tasks_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::opcoordinator {
namespace {

namespace fs = std::filesystem;
using testing::Finishing;
using testing::StartTool;
using testsupport::TempHome;

const ctx::Context kBackground = ctx::Context::Background();

TEST(ReadOperationSnapshot, ReadsTheLastDurableRecord) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  OperationCoordinator coordinator = NewOperationCoordinator(root).value();
  OperationHandle handle = StartTool(coordinator, home, Finishing("done")).value();
  const auto final_snapshot = handle.Wait().snapshot;

  Result<opsnapshot::OperationSnapshot> read = ReadOperationSnapshot(kBackground, root, handle.ID());
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, final_snapshot);

  // A half-written line after it is not a record yet.
  const fs::path journal = opjournal::OperationJournalPath(root, handle.ID());
  std::ofstream(journal, std::ios::app) << "{\"schema\":2,\"key_ha";
  read = ReadOperationSnapshot(kBackground, root, handle.ID());
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, final_snapshot);

  // Under another id's name the evidence is not that operation's.
  const std::string other = std::string(32, 'a');
  fs::copy_file(journal, opjournal::OperationJournalPath(root, other));
  Result<opsnapshot::OperationSnapshot> copied = ReadOperationSnapshot(kBackground, root, other);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().Text(), "operation evidence identity mismatch");
}

TEST(ReadOperationSnapshot, RefusesBadIdsAndMissingEvidence) {
  TempHome home;
  const fs::path root = home.root() / "coord";
  fs::create_directories(root / "operations");
  std::ofstream(root / "operations" / "empty.jsonl").flush();
  ctx::Cancelable ended = ctx::WithCancel(kBackground);
  ended.cancel();

  const struct {
    const char* name;
    std::string id;
    ctx::Context context;
    const char* error;
  } cases[] = {
      {"129 characters", std::string(129, 'a'), kBackground, "invalid operation id"},
      {"a dot", "a.b", kBackground, "invalid operation id"},
      {"empty", "", kBackground, "invalid operation id"},
      {"empty journal", "empty", kBackground, "operation evidence missing"},
      {"ended context", "empty", ended.context, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<opsnapshot::OperationSnapshot> read = ReadOperationSnapshot(c.context, root, c.id);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Text(), c.error);
  }
  Result<opsnapshot::OperationSnapshot> missing = ReadOperationSnapshot(kBackground, root, "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist)) << missing.error().Text();
}

}  // namespace
}  // namespace zolt::cliinstall::opcoordinator
