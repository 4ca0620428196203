// What the composition root costs at start-up: a fresh runtime record, all 50
// boot steps, the modules' bound entries, the registry built from them and its
// JSON for the page, against building the registry alone from the same
// entries, alternating within one run (x_registry_alone).
//
//   bench_bootplan

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/adapters/sidecar/supervisor.h"
#include "backend/appwiring/modules/catalogue.h"
#include "backend/modulewiring/boot.h"
#include "bench/support/bench_dir.h"
#include "bench/support/interleaved.h"
#include "shell/bindings/bindings.h"
#include "shell/shelllog/shelllog.h"

namespace {

using namespace zolt;
using zolt::bench::TimeNs;

std::vector<shell::bindings::BoundObject> Objects(const std::vector<modulewiring::BoundEntry>& entries) {
  std::vector<shell::bindings::BoundObject> objects;
  for (const modulewiring::BoundEntry& entry : entries) objects.push_back(entry.object);
  return objects;
}

void BM_BootAndBindings(benchmark::State& state) {
  const zolt::bench::BenchDir dir;
  modulewiring::Deps deps;
  deps.version = "bench";
  deps.boot = {dir.path(), std::shared_ptr<sidecar::Supervisor>(sidecar::Supervisor::New(dir.path()))};
  const modulewiring::Modules modules = appwiring::ModuleList();
  shell::shelllog::DefaultOutput output;
  shell::shelllog::Logger log(output);

  // The baseline's entries, built once: it times only the registry.
  modulewiring::Runtime booted;
  modulewiring::Run(booted, modules, deps);
  const std::vector<modulewiring::BoundEntry> entries = modulewiring::Bindings(booted, modules);

  zolt::bench::Interleaved(
      state, "registry_alone",
      [&] {
        return TimeNs([&] {
          modulewiring::Runtime runtime;
          modulewiring::Run(runtime, modules, deps);
          const std::vector<modulewiring::BoundEntry> bound = modulewiring::Bindings(runtime, modules);
          const shell::bindings::Bindings registry(log, Objects(bound), {});
          Result<std::string> json = registry.ToJSON();
          benchmark::DoNotOptimize(json);
        });
      },
      [&] {
        std::vector<shell::bindings::BoundObject> objects = Objects(entries);
        return TimeNs([&] {
          const shell::bindings::Bindings registry(log, std::move(objects), {});
          benchmark::DoNotOptimize(&registry);
        });
      });
}
BENCHMARK(BM_BootAndBindings)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
