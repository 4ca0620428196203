// The page channel on headless Chromium, each figure beside a plain
// Runtime.evaluate round trip measured in the same run:
//  - a page call (page -> binding -> the shell's dispatcher and a bound
//    DemoAPI.Echo -> answer script -> promise) with p50 and p99 as counters;
//  - serving a 5 MB bundle through request interception and the asset server.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "backend/platform/cdp/browser.h"
#include "shell/pagescript/pagescript.h"
#include "shell/webview/shell_testing.h"
#include "shell/webview/webview.h"
#include "testsupport/temp_home.h"

namespace {

using nlohmann::json;
using namespace zolt;

struct Page {
  webview::TestShell shell;  // Before the view, whose tasks use it.
  testsupport::TempHome home;
  std::unique_ptr<cdp::Browser> browser;
  std::unique_ptr<webview::WebView> view;

  Page() {
    browser = cdp::Browser::Launch({.profile_dir = home.agent_home() / "desktop" / "webview",
                                    .headless = true,
                                    .extra_args = webview::BrowserArgs()})
                  .value();
    assetserver::Files files = {{"index.html", "<html><head></head><body></body></html>"},
                                {"bundle.js", std::string(5 * 1024 * 1024, 'x')}};
    auto assets = assetserver::AssetServer::New(shell.BindingsJSON(), {.assets = files}, false, applog::For("bench"),
                                                pagescript::RuntimeAssets())
                      .value();
    view = webview::WebView::Open(*browser, std::move(assets), shell.Handler(), {}, applog::For("bench")).value();
    while (Eval("!!(window.zolt && window.zolt.bindings)") != true) {
    }
  }
  ~Page() {
    (void)view->Close();
    (void)browser->Close();
  }
  json Eval(const std::string& expression) {
    auto answer = browser->Call("Runtime.evaluate",
                                {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                                view->session_id());
    if (!answer) return nullptr;
    return (*answer)["result"].value("value", json());
  }
};

Page& Shared() {
  static Page page;
  return page;
}

void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// One round trip of `expression` per iteration.
void BM_RoundTrip(benchmark::State& state, const char* expression) {
  Page& page = Shared();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(page.Eval(expression));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, micros);
}
BENCHMARK_CAPTURE(BM_RoundTrip, RuntimeEvaluate, "1")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTrip, PageCall, "window.zolt.bindings.DemoAPI.Echo('x')")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_AssetBundle5MB(benchmark::State& state) {
  Page& page = Shared();
  for (auto _ : state) {
    benchmark::DoNotOptimize(page.Eval("fetch('/bundle.js', {cache: 'no-store'}).then(r => r.arrayBuffer()).then(b => b.byteLength)"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 5 * 1024 * 1024);
}
BENCHMARK(BM_AssetBundle5MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
