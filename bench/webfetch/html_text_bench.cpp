// The text extraction of a fetched page on 1 MiB of HTML, which stops once
// it holds 32 KiB of text, against gumbo parsing the whole page
// (x_gumbo_parse): the ratio shows that a long page costs about its first
// part, not its length.
//
//   bench_webfetch --benchmark_min_time=0.5

#include <gumbo.h>

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "backend/modules/sessionmcp/webfetch/html_text.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"

namespace {

using namespace zolt;

// An article-like page: headings, paragraphs with inline markup and links,
// lists, a script and a style block, until it passes 1 MiB.
std::string Page() {
  std::string html =
      "<!DOCTYPE html><html><head><title>Bench</title><style>p{margin:0}</style>"
      "<script>var tracking = {id: 1};</script></head><body><nav><a href=\"/\">Home</a></nav>";
  for (int i = 0; html.size() < (1u << 20); ++i) {
    html += fmt::format(
        "<section><h2>Section {0}</h2><p>Paragraph {0} with <b>bold</b>, <i>italic</i> and a "
        "<a href=\"/docs/{0}\">link to page {0}</a>; caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC.</p>"
        "<ul><li>first</li><li>second &amp; third</li></ul><script>f({0});</script></section>",
        i);
  }
  return html + "</body></html>";
}

void BM_HtmlToTextOf1MiB(benchmark::State& state) {
  const std::string page = Page();
  const sessionmcp::webfetch::ExtractedText check = sessionmcp::webfetch::HtmlToText(page);
  if (!check.stopped_early || check.text.size() < sessionmcp::webfetch::kMaxTextBytes ||
      check.text.size() > sessionmcp::webfetch::kMaxTextBytes + 1024) {
    bench::Die(fmt::format("the extraction did not stop near 32 KiB: {} bytes", check.text.size()));
  }
  bench::Interleaved(
      state, "gumbo_parse",
      [&] {
        return bench::TimeNs([&] { benchmark::DoNotOptimize(sessionmcp::webfetch::HtmlToText(page)); });
      },
      [&] {
        return bench::TimeNs([&] {
          GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
          benchmark::DoNotOptimize(output);
          gumbo_destroy_output(&kGumboDefaultOptions, output);
        });
      });
  state.counters["text_bytes"] = static_cast<double>(check.text.size());
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_HtmlToTextOf1MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
