// What consulting a feature flag costs. A flag read (Get over the managed
// file's policy: the forced lists and the module hold, served from the read
// cache) and an admission check (TryCommit of an admitted operation, which
// takes the observation lock and walks the refusal chain), each against a
// plain atomic load. Each side times a batch of calls, alternating within one
// run (x_<baseline>).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "backend/modules/managed-settings/admission/admission.h"
#include "backend/modules/managed-settings/flagsapi/flags_api.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "bench/support/bench_dir.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"

namespace {

namespace fs = std::filesystem;
using zolt::bench::Die;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;

constexpr int kBatch = 1000;

// A managed file with a forced-off list, old enough to be served from cache.
fs::path ManagedFile(const fs::path& dir) {
  const fs::path file = dir / "managed-settings.json";
  std::ofstream(file) << R"({"forcedOffFeatureFlags":["marketRecall"],"featureProfile":{"disabled":{"im":true}}})";
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(60));
  return file;
}

std::atomic<bool> plain{true};

double PlainLoads() {
  return TimeNs([] {
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(plain.load(std::memory_order_acquire));
  });
}

void BM_FlagEnabled(benchmark::State& state) {
  zolt::bench::BenchDir dir;
  zolt::managedsettings::ManagedSettings policy({.default_path = ManagedFile(dir.path())});
  zolt::admission::Admissions admissions(policy);
  auto flags = zolt::featureflags::NewFeatureFlagsAPI(dir.path(), policy, &admissions);
  if (!flags->Get("browserPane") || flags->Get("marketRecall")) Die("unexpected flag values");
  Interleaved(
      state, "atomic_load",
      [&] {
        return TimeNs([&] {
          for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(flags->Get("browserPane"));
        });
      },
      PlainLoads);
}

void BM_AdmissionCheck(benchmark::State& state) {
  zolt::bench::BenchDir dir;
  zolt::managedsettings::ManagedSettings policy({.default_path = ManagedFile(dir.path())});
  zolt::admission::Admissions admissions(policy);
  auto flags = zolt::featureflags::NewFeatureFlagsAPI(dir.path(), policy, &admissions);
  auto admitted = flags->OperationAdmission("browserPane", "browser-pane")(zolt::ctx::Context::Background(), "bench",
                                                                           nullptr);
  if (!admitted) Die("operation not admitted");
  const zolt::admission::AdmissionHandle operation = *admitted;
  Interleaved(
      state, "atomic_load",
      [&] {
        return TimeNs([&] {
          for (int i = 0; i < kBatch; ++i) {
            benchmark::DoNotOptimize(operation->TryCommit([] { return zolt::Ok(); }).committed);
          }
        });
      },
      PlainLoads);
  operation->Release();
}

BENCHMARK(BM_FlagEnabled)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdmissionCheck)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
