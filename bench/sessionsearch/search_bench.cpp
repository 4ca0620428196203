// The transcript search's matching over 2,000 sessions' text: case-folded
// search with positions mapped back to the text (FirstSnippet), against a
// plain byte search of the same texts for the same query (x_byte_find), so
// the ratio shows what folding costs.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/modules/sessionmcp/listing/fold.h"
#include "backend/modules/sessionmcp/listing/listing.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"

namespace {

using namespace zolt;

// 2,000 transcripts of about 2 KiB each, mostly ASCII with some accented and
// CJK text; the query is in every hundredth, near its end.
std::vector<std::vector<std::string>> Transcripts() {
  std::vector<std::vector<std::string>> sessions;
  const std::string words[] = {"Release ", "plan ", "Straße ", "naïve ", "build ", "测试 ", "DEPLOY ", "review "};
  for (int s = 0; s < 2000; ++s) {
    std::vector<std::string> messages;
    for (int m = 0; m < 4; ++m) {
      std::string text;
      for (int w = 0; text.size() < 512; ++w) text += words[(s * 7 + m * 3 + w) % 8];
      messages.push_back(std::move(text));
    }
    if (s % 100 == 0) messages.back() += " the Needle-Marker here";
    sessions.push_back(std::move(messages));
  }
  return sessions;
}

void BM_FoldedSearchOf2000Sessions(benchmark::State& state) {
  const auto sessions = Transcripts();
  const std::string query = "needle-marker";
  const std::string folded = sessionmcp::listing::CaseFold("NEEDLE-MARKER");
  std::size_t bytes = 0;
  for (const auto& messages : sessions) {
    for (const auto& text : messages) bytes += text.size();
  }
  bench::Interleaved(
      state, "byte_find",
      [&] {
        return bench::TimeNs([&] {
          int hits = 0;
          for (const auto& messages : sessions) hits += sessionmcp::listing::FirstSnippet(messages, folded) ? 1 : 0;
          if (hits != 20) bench::Die("the folded search missed");
        });
      },
      [&] {
        return bench::TimeNs([&] {
          int hits = 0;
          for (const auto& messages : sessions) {
            for (const auto& text : messages) {
              if (text.find("Needle-Marker") != std::string::npos) {
                ++hits;
                break;
              }
            }
          }
          benchmark::DoNotOptimize(query);
          if (hits != 20) bench::Die("the byte search missed");
        });
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FoldedSearchOf2000Sessions)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
