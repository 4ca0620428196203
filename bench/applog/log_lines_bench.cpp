// Log lines through the process-wide sink into desktop.log, with the rotating
// writer archiving every 1 MiB (and sweeping after each rotation), and the
// same writer without rotation, each against a bare append of a line of the
// same length to a file of its own with one write(2), alternating within one
// run (x_bare_append), from one thread and from four.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "backend/primitives/applog/level.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/applog/sink.h"
#include "backend/primitives/logbudget/writer.h"
#include "bench/support/interleaved.h"
#include "testsupport/temp_home.h"

namespace {

using zolt::bench::Interleaved;
using zolt::bench::TimeNs;
using zolt::logbudget::Writer;

// The app host's wiring: the sink writes each line to the writer.
class WriterSink final : public zolt::applog::Sink {
 public:
  explicit WriterSink(Writer& writer) : writer_(writer) {}
  void Write(std::string_view line) override { writer_.Write(line); }

 private:
  Writer& writer_;
};

// What the line below prints, for the bare append.
const std::string kLine =
    "2024/03/05 07:08:09 [be][info] bench: request served route=/api/agent/sessions status=200 n=123456\n";

void LogThroughSink(benchmark::State& state, std::int64_t max_file_bytes) {
  // Shared by the benchmark's threads: thread 0 sets them up before any
  // thread's loop starts (the loops meet at a barrier first) and tears them
  // down.
  static std::unique_ptr<zolt::testsupport::TempHome> home;
  static std::optional<Writer> writer;
  static std::unique_ptr<WriterSink> sink;
  static int bare_fd = -1;
  if (state.thread_index() == 0) {
    home = std::make_unique<zolt::testsupport::TempHome>();
    auto opened = Writer::New({.dir = home->agent_home() / "logs", .base = "desktop", .max_bytes = max_file_bytes});
    if (!opened.has_value()) {
      state.SkipWithError(opened.error().Text().c_str());
      return;
    }
    writer.emplace(std::move(*opened));
    sink = std::make_unique<WriterSink>(*writer);
    zolt::applog::SetBackendThreshold(zolt::applog::Level::kInfo);
    zolt::applog::SetSink(sink.get());
    bare_fd = ::open((home->agent_home() / "bare.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  const zolt::applog::Logger log = zolt::applog::For("bench");
  std::int64_t n = 0;
  Interleaved(
      state, "bare_append",
      [&] {
        return TimeNs([&] {
          log.Info("request served", {{"route", "/api/agent/sessions"}, {"status", 200}, {"n", ++n}});
        });
      },
      [&] { return TimeNs([&] { benchmark::DoNotOptimize(::write(bare_fd, kLine.data(), kLine.size())); }); });
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    zolt::applog::SetSink(&zolt::applog::StderrSink());
    ::close(bare_fd);
    sink.reset();
    writer.reset();
    home.reset();
  }
}

void BM_LinesToDesktopLogRotating(benchmark::State& state) { LogThroughSink(state, 1 << 20); }
BENCHMARK(BM_LinesToDesktopLogRotating)->Threads(1)->Threads(4)->UseManualTime();

void BM_LinesToDesktopLogNoRotation(benchmark::State& state) { LogThroughSink(state, std::int64_t{1} << 40); }
BENCHMARK(BM_LinesToDesktopLogNoRotation)->Threads(1)->Threads(4)->UseManualTime();

}  // namespace
