#include "backend/adapters/sidecar/prewarm.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::sidecar {
namespace {

constexpr std::string_view kPrewarmFlag = "--prewarm-sidecar";
constexpr std::chrono::seconds kPrewarmLimit{40};

// A channel with room for the one answer of the location task.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> value;  // Guarded by mu.
};

}  // namespace

PrewarmOutcome RunPrewarm(const std::function<Result<std::string>()>& locate,
                                     std::chrono::nanoseconds limit, std::FILE* err) {
  auto answer = std::make_shared<Answer>();
  safego::Go("sidecar-prewarm", [answer, locate] {
    Result<std::string> located = locate();
    const std::lock_guard lock(answer->mu);
    answer->value = std::move(located);
    answer->cv.notify_all();
  });
  std::unique_lock lock(answer->mu);
  if (!answer->cv.wait_for(lock, limit, [&] { return answer->value.has_value(); })) {
    fmt::print(err, "zolt: sidecar prewarm exceeded {}, leaving it to first launch\n", timetext::FormatDuration(limit));
  } else if (!*answer->value) {
    fmt::print(err, "zolt: sidecar prewarm failed, first launch will extract instead: {}\n",
               answer->value->error().Text());
  }
  return {.handled = true, .exit_code = 0};
}

PrewarmOutcome RunPrewarmCommand(std::span<const std::string> args, const std::filesystem::path& agent_home,
                                 std::FILE* err) {
  if (args.empty() || args.front() != kPrewarmFlag) return {};
  // The location task may outlive this call when the limit passes; it keeps
  // the supervisor's record alive.
  std::shared_ptr<Supervisor> supervisor = Supervisor::New(agent_home);
  return RunPrewarm([supervisor] { return supervisor->PrewarmEmbeddedBinary(); }, kPrewarmLimit, err);
}

std::optional<int> RunPrewarmMode(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const PrewarmOutcome outcome = RunPrewarmCommand(args, agenthome::Dir(), stderr);
  if (!outcome.handled) return std::nullopt;
  return outcome.exit_code;
}

}  // namespace zolt::sidecar
