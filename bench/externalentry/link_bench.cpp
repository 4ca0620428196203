// Reading one session link with a workspace and a pane into its entry (URL
// parse, query decode, secret-name check, pane and identifier rules, JSON
// form), against the plain URL parse of the same link (x_url_parse).

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "backend/modules/externalentry/entry.h"
#include "backend/primitives/netproxy/url.h"
#include "bench/support/interleaved.h"

namespace {

using namespace zolt;

void BM_SessionLink(benchmark::State& state) {
  const std::string link = "zolt://code/session/2f6c1d0e-5a7b-4c9d-8e21-a0b1c2d3e4f5?cwd=/home/user/src/project&pane=diff";
  bench::Interleaved(
      state, "url_parse",
      [&] {
        return bench::TimeNs([&] {
          const std::string json = externalentry::ToJSON(externalentry::ParseURL(link)).dump();
          benchmark::DoNotOptimize(json);
        });
      },
      [&] {
        return bench::TimeNs([&] {
          auto url = netproxy::ParseURL(link);
          benchmark::DoNotOptimize(url);
        });
      });
}
BENCHMARK(BM_SessionLink)->UseManualTime();

}  // namespace
