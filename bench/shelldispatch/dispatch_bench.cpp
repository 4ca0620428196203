// What the page dispatcher costs for one bound call (decode the call, decode
// the argument, run the method, encode the answer) against parsing and dumping
// the same message with nlohmann alone, for a small and a 1 MiB text argument,
// alternating within one run (x_bare_parse_dump).
//
//   bench_shelldispatch

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/support/interleaved.h"
#include "shell/bindings/demo_testing.h"
#include "shell/dispatcher/dispatcher.h"
#include "shell/pagesink/page_sink_testing.h"

namespace {

using namespace zolt::shell;
using zolt::bench::TimeNs;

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

  zolt::bench::Interleaved(
      state, "bare_parse_dump",
      [&] {
        return TimeNs([&] {
          dispatcher::Processed processed = dispatcher.ProcessMessage(message, page);
          benchmark::DoNotOptimize(processed);
        });
      },
      [&] {
        return TimeNs([&] {
          std::string dumped = nlohmann::json::parse(std::string_view(message).substr(1)).dump();
          benchmark::DoNotOptimize(dumped);
        });
      });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}
BENCHMARK(BM_DispatchCall)->Arg(16)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
