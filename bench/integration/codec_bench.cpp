// What the record codec costs on the largest routine answer: a ListSessions
// reply of 2,000 sessions decoded into its record and encoded again (what the
// desktop does to every reply it passes on), against a plain nlohmann parse
// and dump of the same bytes, alternating within one run (x_plain_json).

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/contract/integration/codec.h"
#include "backend/contract/integration/session_records.h"
#include "bench/support/interleaved.h"

namespace {

using zolt::bench::Interleaved;
using zolt::bench::TimeNs;
using namespace zolt::integration;

// A reply as the engine writes one: every summary member present, some
// nullable ones null, a few with members the record does not list.
std::string ListSessionsAnswer(int sessions) {
  std::string out = R"({"sessions":[)";
  for (int i = 0; i < sessions; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"id":"session-{0}","path":"/home/u/.zolt/agent/sessions/session-{0}.jsonl","cwd":"/home/u/work/project-{1}",)"
        R"("source_project_status":"linked","source_project":{{"source":"local","source_project_id":"p{1}","name":"project {1}",)"
        R"("root_paths":["/home/u/work/project-{1}"],"repository_url":null}},"model":"model-a","name":"Session number {0}",)"
        R"("created_iso":"2026-12-01T10:00:00Z","modified_iso":"2026-12-02T11:30:00Z","last_reply_iso":null,)"
        R"("message_count":{2},"first_message":"Please look at the build failure in module {1}",)"
        R"("last_message":"The fix is committed; the tests pass again.","turn_count":{3},"total_input_tokens":{4},)"
        R"("total_output_tokens":{5},"total_cost_usd":0.{6},"source":"desktop","surface":"chat",)"
        R"("prs":[{{"repository":"u/project-{1}","number":{0},"url":"https://example.invalid/pr/{0}"}}],)"
        R"("engine_private":{{"hint":"dropped"}}}})",
        i, i % 37, 10 + i % 90, i % 40, 100000 + i, 20000 + i, 1000 + i);
  }
  out += R"(],"limit":2000,"not_modified":false,"etag":"W/\"e-2000\""})";
  return out;
}

void BM_ListSessionsThroughRecordCodec(benchmark::State& state) {
  const std::string answer = ListSessionsAnswer(2000);
  std::size_t sink = 0;
  Interleaved(
      state, "plain_json",
      [&] {
        return TimeNs([&] {
          auto decoded = Decode<SessionListResponse>(answer);
          if (!decoded) state.SkipWithError(decoded.error().Text().c_str());
          FillAbsentLists(*decoded);
          sink += Encode(*decoded).size();
        });
      },
      [&] {
        return TimeNs([&] { sink += nlohmann::json::parse(answer).dump().size(); });
      });
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_ListSessionsThroughRecordCodec)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
