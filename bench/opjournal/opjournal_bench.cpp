// Operation journal costs:
//  - BM_JournalAppend: one durable record (one write, one fsync) under the
//    journal's locks, against a bare write + fsync of the same line written
//    here with system calls; the "ratio" counter is the append's time over
//    the baseline's.
//  - BM_RecoverRetainedRoot: the recovery a coordinator runs when it is built,
//    over a root holding the default retention of 128 finished journals (12
//    records each) and a quarantine directory of 49 entries.
//
// Files go to a fresh directory under $TMPDIR (else /tmp): point TMPDIR at a
// disk-backed directory for meaningful fsync figures (tmpfs ignores fsync).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/support/bench_dir.h"
#include <fmt/format.h>

#include "backend/adapters/cliinstall/opjournal/journal.h"
#include "backend/adapters/cliinstall/opjournal/recovery.h"

namespace {

namespace fs = std::filesystem;
namespace opjournal = zolt::cliinstall::opjournal;
using Clock = std::chrono::steady_clock;

constexpr int kRetainedJournals = 128;
constexpr int kRecordsPerJournal = 12;
constexpr int kQuarantineEntries = 49;
const std::string kKeyHash(64, 'a');

using zolt::bench::BenchDir;

// A snapshot the size of a typical install progress record.
opjournal::OperationSnapshot ProgressSnapshot(std::string id, uint64_t seq, std::string state) {
  return opjournal::OperationSnapshot{
      .operation_id = std::move(id), .seq = seq, .state = std::move(state), .stage = "acquire",
      .tier = "info", .percent = 42, .bytes = 1 << 20, .total = 5 << 20, .eta_ms = 1200,
      .source_used = "mirror", .version = "1.2.3",
      .updated_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
}

bool PlainAppend(int fd, const std::string& line) {
  return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
}

void BM_JournalAppend(benchmark::State& state) {
  BenchDir dir;
  auto journal = opjournal::OpenOperationJournal(dir.path() / "root", "0123456789abcdef0123456789abcdef");
  if (!journal) {
    state.SkipWithError(journal.error().Text().c_str());
    return;
  }
  const std::string baseline_path = (dir.path() / "plain.jsonl").string();
  const int fd = ::open(baseline_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("open baseline");
    return;
  }
  uint64_t seq = 0;
  Clock::duration ours{};
  Clock::duration plain{};
  for (auto _ : state) {
    const auto snapshot = ProgressSnapshot("0123456789abcdef0123456789abcdef", ++seq, "RUNNING");
    const std::string line = opjournal::EncodeOperationJournalLine(kKeyHash, snapshot).value() + "\n";
    auto started = Clock::now();
    if (!journal->Append(kKeyHash, snapshot)) state.SkipWithError("append");
    ours += Clock::now() - started;
    started = Clock::now();
    if (!PlainAppend(fd, line)) state.SkipWithError("plain append");
    plain += Clock::now() - started;
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  if (plain.count() > 0) {
    state.counters["ratio"] = static_cast<double>(ours.count()) / static_cast<double>(plain.count());
  }
}
BENCHMARK(BM_JournalAppend)->UseRealTime();

void BM_RecoverRetainedRoot(benchmark::State& state) {
  BenchDir dir;
  const fs::path root = dir.path() / "root";
  for (int j = 0; j < kRetainedJournals; ++j) {
    const std::string id = fmt::format("{:032x}", j + 1);
    auto journal = opjournal::OpenOperationJournal(root, id);
    if (!journal) {
      state.SkipWithError(journal.error().Text().c_str());
      return;
    }
    for (int r = 1; r <= kRecordsPerJournal; ++r) {
      const bool last = r == kRecordsPerJournal;
      if (!journal->AppendUnlocked(kKeyHash, ProgressSnapshot(id, r, last ? "DONE" : "RUNNING"))) {
        state.SkipWithError("seed append");
        return;
      }
    }
  }
  fs::create_directories(root / "operations" / "quarantine");
  for (int q = 0; q < kQuarantineEntries; ++q) {
    std::ofstream(root / "operations" / "quarantine" / fmt::format("{:032x}.jsonl.corrupt", 1000 + q)) << "x\n";
  }
  for (auto _ : state) {
    auto recovery = opjournal::RecoverOperationJournals(root);
    if (!recovery || recovery->records.size() != kRetainedJournals) {
      state.SkipWithError("recovery");
      break;
    }
    opjournal::CloseJournalRecoveryLocks(*recovery);
  }
  state.SetItemsProcessed(state.iterations() * kRetainedJournals);
}
BENCHMARK(BM_RecoverRetainedRoot)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
