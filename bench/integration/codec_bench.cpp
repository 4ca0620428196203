// What the record codec costs on the largest routine answers: a ListSessions
// reply of 2,000 sessions and an evolution genes page of 5,000 genes, each
// decoded into its record and encoded again (what the desktop does to every
// reply it passes on), against a plain nlohmann parse and dump of the same
// bytes, alternating within one run (x_plain_json).

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/contract/integration/codec.h"
#include "backend/contract/integration/evolution_records.h"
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

// A genes page as the engine writes one: optional members present or null,
// each gene's raw object with a list and a null inside, and keys the records
// do not list.
std::string GenesPageAnswer(int genes) {
  std::string out = R"({"items":[)";
  for (int i = 0; i < genes; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"id":"gene-{0}","category":"{1}","summary":"Repair the failing step {0} of the build","signals":)"
        R"(["build_failed","test_failed","lint-{2}"],"strategy_steps":{2},"validation_steps":{3},"confidence":0.{4},)"
        R"("origin":"local","reuse_count":{5},"raw":{{"id":"gene-{0}","steps":["a","b"],"notes":null,"v":{0}}},)"
        R"("engine_private":{{"hint":"dropped"}}}})",
        i, i % 2 == 0 ? "repair" : "optimize", i % 9, i % 4, 1000 + i, i % 3 == 0 ? "null" : "3");
  }
  out += fmt::format(R"(],"page":{{"page":1,"limit":{0},"total":{0}}},"by_category":{{"repair":{1},"optimize":{2}}}}})",
                     genes, (genes + 1) / 2, genes / 2);
  return out;
}

// `answer` through the record R and back, against plain JSON.
template <typename R>
void ThroughRecordCodec(benchmark::State& state, const std::string& answer) {
  std::size_t sink = 0;
  Interleaved(
      state, "plain_json",
      [&] {
        return TimeNs([&] {
          auto decoded = Decode<R>(answer);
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

void BM_ListSessionsThroughRecordCodec(benchmark::State& state) {
  ThroughRecordCodec<SessionListResponse>(state, ListSessionsAnswer(2000));
}
BENCHMARK(BM_ListSessionsThroughRecordCodec)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GenesPageThroughRecordCodec(benchmark::State& state) {
  ThroughRecordCodec<EvolutionGenesPage>(state, GenesPageAnswer(5000));
}
BENCHMARK(BM_GenesPageThroughRecordCodec)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
