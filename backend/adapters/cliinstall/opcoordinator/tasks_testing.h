#pragma once
// Test helpers of the coordinator's tests: scripted tasks, latches, journal
// reading. Only test programs include this.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/adapters/cliinstall/opjournal/recovery.h"
#include "backend/adapters/cliinstall/opsnapshot/operation_errors.h"
#include "backend/primitives/ctx/context.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::opcoordinator::testing {

using installresult::StageEvent;

// A task whose Run is a test's function; it sees the task, so it can call the
// hooks the coordinator set.
class ScriptedTask final : public CoordinatedTask {
 public:
  using Script = std::function<Outcome(ScriptedTask& task, const ctx::Context& run_ctx)>;
  explicit ScriptedTask(Script script) : script_(std::move(script)) {}
  Outcome Run(const ctx::Context& run_ctx) override { return script_(*this, run_ctx); }

 private:
  Script script_;
};

inline TaskFactory FactoryOf(ScriptedTask::Script script) {
  return [script]() -> Result<std::unique_ptr<CoordinatedTask>> {
    return std::unique_ptr<CoordinatedTask>(std::make_unique<ScriptedTask>(script));
  };
}

inline installresult::Result TaskResult(std::string state, std::string code = {}) {
  installresult::Result result;
  result.state = std::move(state);
  result.code = std::move(code);
  result.profile_id = "tool";
  return result;
}

// A task that ends at once with `state` (and `code`).
inline TaskFactory Finishing(std::string state, std::string code = {}) {
  return FactoryOf([state, code](ScriptedTask&, const ctx::Context&) {
    return CoordinatedTask::Outcome{TaskResult(state, code), std::nullopt};
  });
}

// Starts (or joins) the install of contract "tool" into "<home>/dest".
inline Result<OperationHandle> StartTool(OperationCoordinator& coordinator, const testsupport::TempHome& home,
                                         TaskFactory factory) {
  return coordinator.StartOrJoin(ctx::Context::Background(), "tool", (home.root() / "dest").string(),
                                 std::move(factory));
}

// A one-shot latch between a test and a task thread.
class Latch {
 public:
  Latch() : cancelable_(ctx::WithCancel(ctx::Context::Background())) {}
  void Open() const { cancelable_.cancel(); }
  // Bounded so a broken test fails instead of hanging.
  bool Wait() const { return cancelable_.context.WaitFor(std::chrono::seconds(60)); }
  const ctx::Context& context() const { return cancelable_.context; }

 private:
  ctx::Cancelable cancelable_;
};

// Every journal file under `root`, by name.
inline std::vector<std::filesystem::path> JournalFiles(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  const auto dir = root / "operations";
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline std::vector<opsnapshot::OperationSnapshot> JournalSnapshots(const std::filesystem::path& root,
                                                                   const std::string& id) {
  std::vector<opsnapshot::OperationSnapshot> snaps;
  auto records = opjournal::ReadOperationJournal(opjournal::OperationJournalPath(root, id));
  EXPECT_TRUE(records.has_value()) << records.error().Text();
  if (records) {
    for (auto& record : *records) snaps.push_back(record.snapshot);
  }
  return snaps;
}

inline std::string ErrText(const std::optional<Error>& err) { return err ? err->Text() : "<none>"; }

// The code of an OperationError; empty for no error.
inline std::string CodeOf(const std::optional<Error>& err) {
  if (!err) return "";
  const opsnapshot::OperationError* op_err = errors::As<opsnapshot::OperationError>(*err);
  return op_err ? op_err->code : "not an OperationError: " + err->Text();
}

}  // namespace zolt::cliinstall::opcoordinator::testing
