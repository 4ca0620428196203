// What the page dispatcher costs for one bound call (decode the call, decode
// the argument, run the method, encode the answer) against parsing and dumping
// the same message with nlohmann alone, for a small and a 1 MiB text argument.
// The counter "vs_bare" is the dispatch time over the bare time, measured in
// the same run.
//
//   bench_shelldispatch

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/bindings/demo_testing.h"
#include "shell/dispatcher/dispatcher.h"
#include "shell/pagesink/page_sink_testing.h"

namespace {

using namespace zolt::shell;
using Clock = std::chrono::steady_clock;

std::string CallMessage(std::size_t size) {
  const nlohmann::json call = {
      {"name", "bindings.DemoAPI.Echo"}, {"args", {std::string(size, 'x')}}, {"callbackID", "bench-1"}};
  return "C" + call.dump();
}

void BM_DispatchCall(benchmark::State& state) {
  shelllog::DefaultOutput output;
  shelllog::Logger log(output);
  bindings::demo::DemoAPI demo;
  const bindings::Bindings registry(log, {bindings::Bind(&demo)}, {});
  events::Events hub(log);
  const runtime::Context ctx;
  dispatcher::Dispatcher dispatcher(log, registry, hub, ctx);
  pagesink::RecordingPage page;
  const std::string message = CallMessage(static_cast<std::size_t>(state.range(0)));

  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    dispatcher::Processed processed = dispatcher.ProcessMessage(message, page);
    benchmark::DoNotOptimize(processed);
  }
  const Clock::duration dispatch = Clock::now() - start;

  const Clock::time_point bare_start = Clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
    std::string dumped = nlohmann::json::parse(std::string_view(message).substr(1)).dump();
    benchmark::DoNotOptimize(dumped);
  }
  const Clock::duration bare = Clock::now() - bare_start;

  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
  if (bare.count() > 0) {
    state.counters["vs_bare"] = std::chrono::duration<double>(dispatch) / std::chrono::duration<double>(bare);
  }
}
BENCHMARK(BM_DispatchCall)->Arg(16)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
