// What asking policy costs. ModuleEnabled served from the read cache (one
// stat of the managed file and a map lookup) against a bare stat of the same
// file; and a full uncached read of the managed scope (open, bounded read,
// parse, observation) against a bare open, read and close. Each pair
// alternates within one run (x_<baseline>).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "bench/support/die.h"
#include "bench/support/bench_dir.h"
#include "bench/support/interleaved.h"

namespace {

namespace fs = std::filesystem;
using zolt::bench::Die;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;
using zolt::managedsettings::ManagedSettings;

// A managed file of typical size, modified long enough ago to be cached.
fs::path ManagedFile(const fs::path& dir) {
  std::string doc = R"({"featureProfile":{"disabled":{"im":true}},"allowedModels":["a","b","c"])";
  for (int i = 0; i < 40; ++i) doc += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  doc += "}";
  const fs::path file = dir / "managed-settings.json";
  std::ofstream(file) << doc;
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(60));
  return file;
}

void BareStat(const fs::path& file) {
  struct ::stat st {};
  if (::stat(file.c_str(), &st) != 0) Die("stat");
  benchmark::DoNotOptimize(st.st_size);
}

void BareRead(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open");
  char buffer[16384];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) benchmark::DoNotOptimize(buffer[0]);
  ::close(fd);
}

void BM_ModuleEnabled(benchmark::State& state) {
  zolt::bench::BenchDir dir;
  const fs::path file = ManagedFile(dir.path());
  ManagedSettings policy({.default_path = file});
  if (policy.ModuleEnabled("im")) Die("im should be off");
  Interleaved(
      state, "bare_stat", [&] { return TimeNs([&] { benchmark::DoNotOptimize(policy.ModuleEnabled("im")); }); },
      [&] { return TimeNs([&] { BareStat(file); }); });
}

void BM_ManagedScopeRead(benchmark::State& state) {
  zolt::bench::BenchDir dir;
  const fs::path file = ManagedFile(dir.path());
  ManagedSettings policy({.default_path = file});
  if (!policy.ReadManagedScope(false).file.parsed) Die("managed file not parsed");
  Interleaved(
      state, "bare_read",
      [&] { return TimeNs([&] { benchmark::DoNotOptimize(policy.ReadManagedScope(false).file.key_count); }); },
      [&] { return TimeNs([&] { BareRead(file); }); });
}

BENCHMARK(BM_ModuleEnabled)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManagedScopeRead)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
