#include "backend/adapters/nativehost/service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/nativehost/listener.h"
#include "backend/adapters/nativehost/session_import.h"
#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::nativehost {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

const fs::path kStandin = ZOLT_ENGINE_STANDIN;

std::vector<json> JsonLines(const fs::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    json parsed = json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) out.push_back(std::move(parsed));
  }
  return out;
}

// Starts the host on a loopback listener, begins a launch and runs the engine
// stand-in with the launch's bootstrap on its standard input and `script` as
// its native host script. The stand-in's exchanges are read back from its
// record file.
class Harness {
 public:
  explicit Harness(Service::Config config) : service_(std::move(config)) {
    auto listener = Listener::Start(service_, {});
    EXPECT_TRUE(listener.has_value()) << listener.error().Text();
    listener_ = std::move(*listener);
  }
  ~Harness() {
    if (child_) {
      (void)child_->Kill();
      (void)child_->Wait();
    }
    listener_->Close();
  }

  Service& service() { return service_; }
  Listener& listener() { return *listener_; }
  const testsupport::TempHome& home() const { return home_; }
  Launch& launch() { return *launch_; }

  void Run(const json& script) {
    auto launch = service_.BeginLaunch(home_.agent_home().string(), 7);
    ASSERT_TRUE(launch.has_value()) << launch.error().Text();
    ASSERT_TRUE(launch->has_value());
    launch_.emplace(std::move(**launch));
    home_.Write("standin-engine/behaviour.json", json{{"native_host_script", script}}.dump());
    testsupport::ScopedEnv env;
    env.Set("ZOLT_STANDIN_TEST", "1");
    env.Set("ZOLT_NATIVE_HOST_BOOTSTRAP", "1");
    env.Set("ZOLT_GATEWAY_BIND", "127.0.0.1:0");
    auto child = testsupport::SpawnProgram(kStandin, {"gateway", "start", "--foreground"}, {.pipe_stdin = true});
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    child_.emplace(std::move(*child));
    auto bytes = BootstrapBytes(launch_->bootstrap());
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(child_->WriteStdin(*bytes).has_value());
  }

  fs::path RecordFile() const {
    return home_.agent_home() / "standin-engine" / "runs" / std::to_string(child_->pid()) / "native-host.jsonl";
  }
  std::vector<json> Records() const { return JsonLines(RecordFile()); }

  // Waits (bounded) until the script has run to its end.
  std::vector<json> WaitScriptDone(std::chrono::milliseconds limit = 60s) const {
    return WaitRecords([](const std::vector<json>& records) {
      return std::any_of(records.begin(), records.end(), [](const json& r) { return r.value("script", "") == "done"; });
    }, limit);
  }
  template <typename Pred>
  std::vector<json> WaitRecords(Pred pred, std::chrono::milliseconds limit = 60s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<json> records = Records();
    while (!pred(records) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      records = Records();
    }
    return records;
  }

 private:
  testsupport::TempHome home_;
  Service service_;
  std::unique_ptr<Listener> listener_;
  std::optional<Launch> launch_;
  std::optional<testsupport::ChildProcess> child_;
};

// Records of one script step that got an answer.
std::vector<json> Answers(const std::vector<json>& records, int step) {
  std::vector<json> out;
  for (const json& r : records) {
    if (r.value("step", -1) == step && r.contains("status")) out.push_back(r);
  }
  return out;
}

json Body(const json& record) { return json::parse(record.value("body", ""), nullptr, false); }

Service::Config Enabled() {
  Service::Config config;
  config.enabled = [] { return true; };
  return config;
}

TEST(NativeHostEndpoint, ReplayWindowAndSequenceTable) {
  Harness h(Enabled());
  const auto cwp = [](json extra) {
    json step = {{"op", "context_window_policy"}};
    step.update(extra);
    return step;
  };
  const json script = json::array({
      {{"op", "ready"}},                         // 0: sequence 1
      cwp({{"sequence", 5}}),                    // 1
      cwp({{"sequence", 261}}),                  // 2: takes over slot 5
      cwp({{"sequence", 5}}),                    // 3: stale, 261 - 256 = 5
      cwp({{"sequence", 6}}),                    // 4
      cwp({{"sequence", 300}}),                  // 5
      cwp({{"sequence", 44}}),                   // 6: 300 - 256
      cwp({{"sequence", 45}}),                   // 7
      cwp({{"sequence", 45}}),                   // 8: replayed
      cwp({{"sequence", 0}}),                    // 9
      cwp({{"sequence", 7}, {"fault", "noncanonical_sequence"}}),  // 10: "007"
      cwp({{"sequence", 301}, {"fault", "noncanonical_sequence"}}),  // 11: "00301"
      cwp({{"sequence", 301}}),                  // 12: the same number, canonical
      cwp({{"fault", "replay"}}),                // 13: the previous request verbatim
  });
  h.Run(script);
  const auto records = h.WaitScriptDone();
  const int want[] = {200, 200, 200, 401, 200, 200, 401, 200, 401, 401, 401, 401, 200, 401};
  for (int step = 0; step < static_cast<int>(std::size(want)); ++step) {
    SCOPED_TRACE(step);
    const auto answers = Answers(records, step);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["status"], want[step]) << answers[0].dump();
    if (want[step] == 401) {
      EXPECT_EQ(answers[0]["body"], "native_auth_failed\n");
      EXPECT_FALSE(answers[0]["signed"].get<bool>());
    } else {
      EXPECT_TRUE(answers[0]["verified"].get<bool>());
      EXPECT_FALSE(Body(answers[0]).contains("errorCode")) << answers[0].dump();
    }
  }
  EXPECT_EQ(Body(Answers(records, 1)[0])["windowEnabled"], false);
}

// One request from an IPv6 loopback client.
int StatusFromIPv6(std::uint16_t port) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), port));
  http::request<http::string_body> request{http::verb::post, "/native-host/v1/recursive", 11};
  request.set(http::field::host, "127.0.0.1:1");
  request.body() = R"({"version":1,"op":"watch"})";
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  EXPECT_EQ(response.body(), "native_loopback_required\n");
  return static_cast<int>(response.result_int());
}

TEST(NativeHostEndpoint, PeerHeaderAndBodyRefusals) {
  Harness h(Enabled());
  auto v6 = Listener::Start(h.service(), {.address = "::1", .bind_service = false});
  ASSERT_TRUE(v6.has_value()) << v6.error().Text();
  EXPECT_EQ(StatusFromIPv6((*v6)->port()), 403);

  const auto cwp = [](json extra) {
    json step = {{"op", "context_window_policy"}};
    step.update(extra);
    return step;
  };
  const json script = json::array({
      {{"op", "ready"}},
      cwp({{"fault", "host_localhost"}}),
      cwp({{"fault", "upper_hex"}}),
      cwp({{"fault", "bad_signature"}}),
      cwp({{"fault", "query"}}),
      cwp({{"fault", "origin"}}),
      cwp({{"body", R"({"version":1,"op":"watch","Op":"watch"})"}}),
      cwp({{"body", R"({"version":1,"op":"watch","op":"watch"})"}}),
      cwp({{"body", R"({"version":1,"op":"watch","ready":null})"}}),
      cwp({{"fault", "big_body"}, {"body_size", 65537}}),
      cwp({{"fault", "big_body"}, {"body_size", 65536}}),
      cwp({{"body", R"({"version":1,"op":"context_window_policy"} {})"}}),
      cwp(json::object()),
      cwp({{"body", R"({"version":1,"op":"watch","protocols":[]})"}}),
  });
  h.Run(script);
  const auto records = h.WaitScriptDone();
  const struct {
    int step;
    int status;
    const char* plain;       // Plain-text refusal before authentication.
    const char* error_code;  // Signed answer after it.
  } cases[] = {
      {1, 401, "native_auth_failed\n", nullptr},
      {2, 401, "native_auth_failed\n", nullptr},
      {3, 401, "native_auth_failed\n", nullptr},
      {4, 400, "invalid_native_request\n", nullptr},
      {5, 400, "invalid_native_request\n", nullptr},
      {6, 400, nullptr, "invalid_native_request"},
      {7, 400, nullptr, "invalid_native_request"},
      {8, 400, nullptr, "invalid_native_request"},
      {9, 413, "native_body_limit\n", nullptr},
      {10, 400, nullptr, "invalid_native_request"},  // Read whole, then refused as JSON.
      {11, 400, nullptr, "invalid_native_request"},
      {12, 200, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const auto answers = Answers(records, c.step);
    ASSERT_EQ(answers.size(), 1u);
    const json& a = answers[0];
    EXPECT_EQ(a["status"], c.status) << a.dump();
    if (c.plain != nullptr) {
      EXPECT_EQ(a["body"], c.plain);
      EXPECT_FALSE(a["signed"].get<bool>());
      continue;
    }
    EXPECT_TRUE(a["verified"].get<bool>()) << a.dump();
    if (c.error_code != nullptr) {
      // A body that does not decode names no operation.
      EXPECT_EQ(Body(a), (json{{"version", 1}, {"op", ""}, {"errorCode", c.error_code}}));
    }
  }
  // A body that decodes but is no valid envelope (a watch with a payload)
  // is refused under its own operation name.
  const auto envelope = Answers(records, 13);
  ASSERT_EQ(envelope.size(), 1u);
  EXPECT_EQ(envelope[0]["status"], 400);
  EXPECT_TRUE(envelope[0]["verified"].get<bool>());
  EXPECT_EQ(Body(envelope[0]), (json{{"version", 1}, {"op", "watch"}, {"errorCode", "invalid_native_request"}}));
}

TEST(NativeHostEndpoint, DisabledHostAnswersNotFound) {
  Service service(Service::Config{});
  Service::HttpRequest request{.method = "POST", .target = std::string(kRecursivePath), .peer_host = "127.0.0.1"};
  const auto refused = service.Precheck(request);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(refused->body, "404 page not found\n");
  auto launch = service.BeginLaunch("/tmp", 1);
  ASSERT_TRUE(launch.has_value());
  EXPECT_FALSE(launch->has_value());
}

TEST(NativeHostLineage, WatchHeartbeatsPolicyChangeAndRearmUntilExhausted) {
  Service::Config config = Enabled();
  config.options.heartbeat = 50ms;
  Harness h(std::move(config));
  json script = json::array({
      {{"op", "ready"}},                                                  // 0
      {{"op", "negotiate"}},                                              // 1
      {{"op", "wait_file"}, {"path", (h.home().root() / "go").string()}}, // 2
      {{"op", "watch"}, {"until", "policy_changed"}},                     // 3
      // 4: the closed stream lost the root arm; its credentials now only re-arm.
      {{"op", "context_window_policy"}, {"until_status", 409}},
  });
  // Six committed re-arms, each confirmed by a watch that delivers its snapshot.
  for (int n = 1; n <= 6; ++n) {
    script.push_back({{"op", "rearm"}, {"arm", n}, {"cause", "closed"}});
    script.push_back({{"op", "ready"}});
    script.push_back({{"op", "watch"}, {"events", 1}});
  }
  script.push_back({{"op", "rearm"}, {"arm", 7}, {"cause", "closed"}});
  const int last = static_cast<int>(script.size()) - 1;
  // Starts the watch only once the test is ready to watch for heartbeats.
  h.Run(script);
  std::ofstream(h.home().root() / "go").put('\n');
  // Two heartbeats on the first stream, then a policy change.
  h.WaitRecords([](const std::vector<json>& records) {
    return std::count_if(records.begin(), records.end(), [](const json& r) {
             return r.value("step", -1) == 3 && r.contains("event") && r["event"].value("kind", "") == "heartbeat";
           }) >= 2;
  });
  h.service().PolicyChanged();
  const auto records = h.WaitScriptDone();

  std::vector<json> first;
  for (const json& r : records) {
    if (r.value("step", -1) == 3 && r.contains("event")) first.push_back(r);
  }
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first.front()["event"]["kind"], "snapshot");
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(first[i]["verified"].get<bool>());
    EXPECT_EQ(first[i]["event"]["sequence"], i + 1);
    EXPECT_EQ(first[i]["event"]["version"], 1);
  }
  for (std::size_t i = 1; i + 1 < first.size(); ++i) EXPECT_EQ(first[i]["event"]["kind"], "heartbeat");
  EXPECT_EQ(first.back()["event"],
            (json{{"version", 1}, {"sequence", first.size()}, {"kind", "policy_changed"}, {"policyGeneration", 2},
                  {"identityGeneration", 1}}));

  const auto lost = Answers(records, 4);
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost.back()["status"], 409);
  EXPECT_EQ(Body(lost.back())["errorCode"], "native_launch_revoked");

  std::set<std::string> arms;
  for (int n = 1; n <= 6; ++n) {
    const int base = 5 + (n - 1) * 3;
    SCOPED_TRACE(n);
    const auto rearm = Answers(records, base);
    ASSERT_EQ(rearm.size(), 1u);
    EXPECT_EQ(rearm[0]["status"], 200) << rearm[0].dump();
    EXPECT_TRUE(rearm[0]["verified"].get<bool>());
    EXPECT_EQ(Body(rearm[0])["rearm"]["arm"], n);
    const auto ready = Answers(records, base + 1);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(Body(ready[0]), (json{{"version", 1}, {"op", "ready"}}));
    EXPECT_TRUE(ready[0]["verified"].get<bool>());
    // The new arm's stream delivers its snapshot, signed with the derived key.
    bool snapshot = false;
    for (const json& r : records) {
      if (r.value("step", -1) == base + 2 && r.contains("event")) {
        EXPECT_TRUE(r["verified"].get<bool>());
        EXPECT_EQ(r["event"]["kind"], "snapshot");
        EXPECT_EQ(r["event"]["policyGeneration"], 2);
        arms.insert(r["arm"].get<std::string>());
        snapshot = true;
      }
    }
    EXPECT_TRUE(snapshot);
  }
  EXPECT_EQ(arms.size(), 6u);  // Every re-arm is a new arm.
  const auto exhausted = Answers(records, last);
  ASSERT_EQ(exhausted.size(), 1u);
  EXPECT_EQ(exhausted[0]["status"], 409);
  EXPECT_EQ(Body(exhausted[0])["errorCode"], "rearm_exhausted");
  ASSERT_TRUE(h.launch().WaitDone(10s));
  EXPECT_EQ(h.launch().EndCause(), "rearm_exhausted");
  EXPECT_FALSE(h.launch().TakeRearms().empty());
}

// An evaluator the test controls: it counts calls, can block until released
// and can run an action while it holds the check.
struct HeldEvaluator {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool hold = false;
  bool released = false;
  std::function<void(const Check&)> during;

  Evaluator Make() {
    return [this](const ctx::Context&, const Scope&, const Check& check) {
      if (during) during(check);
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      if (hold) cv.wait(lock, [&] { return released; });
      return Decision{.effect = "allow", .reason = "test", .key = "k", .source = "test"};
    };
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool WaitEntered(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return entered >= n; });
  }
};

const json kFanout = {{"sessionId", "s1"}, {"surface", "code"}, {"workspace", "/w"}, {"turnId", "t1"},
                      {"fanoutId", "f1"}, {"postureGeneration", 1}};

class NativeHostWatchDiagnostics : public applog::CapturedLogTest {};

TEST_F(NativeHostWatchDiagnostics, LateTicksAndSlowLockWaitsAreReported) {
  const struct {
    const char* name;
    std::chrono::milliseconds bound;  // Both the late-tick and the slow-lock bound.
    bool reported;
  } cases[] = {
      {"every tick counts as late and slow", 0ms, true},
      {"no tick is late or slow", 1h, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service::Config config = Enabled();
    config.options.heartbeat = 20ms;
    config.options.late_tick = c.bound;
    config.options.slow_section = c.bound;
    Harness h(std::move(config));
    h.Run(json::array({{{"op", "ready"}}, {{"op", "negotiate"}}, {{"op", "watch"}, {"events", 3}}}));
    const auto records = h.WaitScriptDone();
    std::size_t heartbeats = 0;
    for (const json& r : records) {
      if (r.value("step", -1) == 2 && r.contains("event") && r["event"].value("kind", "") == "heartbeat") ++heartbeats;
    }
    EXPECT_EQ(heartbeats, 2u);
    // Everything queued before the marker is written before it.
    const std::string marker = "watch round " + std::to_string(++round);
    ReportDiagnostic(marker, "test", 0ms);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (sink_.All().find(marker) == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    std::string log = sink_.All();
    ASSERT_NE(log.find(marker), std::string::npos);
    log = log.substr(0, log.find(marker));
    if (round > 1) log = log.substr(log.find("watch round " + std::to_string(round - 1)));
    EXPECT_EQ(log.find("watch heartbeat tick late site=watch elapsed_ms=") != std::string::npos, c.reported) << log;
    EXPECT_EQ(log.find("native host lock wait slow site=watch_heartbeat elapsed_ms=") != std::string::npos, c.reported)
        << log;
  }
}

json CheckStep(const std::string& operation, const std::string& as = "") {
  json step = {{"op", "check"},
               {"check",
                {{"scopeHandle", "$s"}, {"operationId", operation}, {"action", "admit"}, {"stage", "publish"},
                 {"requestDigest", std::string(64, 'a')}, {"postureGeneration", 1}}}};
  if (!as.empty()) step["as"] = as;
  return step;
}

json FactStep(const std::string& operation, const std::string& decision, int completed) {
  return {{"op", "fact"},
          {"fact",
           {{"scopeHandle", "$s"}, {"operationId", operation}, {"decisionId", decision},
            {"action", "admission_published"}, {"outcome", "committed"},
            {"counts", {{"completed", completed}, {"failed", 0}, {"cancelled", 0}}}}}};
}

TEST(NativeHostOperations, PolicyChangeDuringEvaluationAndIdempotentFacts) {
  HeldEvaluator evaluator;
  std::atomic<int> emitted{0};
  Service* service = nullptr;
  evaluator.during = [&](const Check& check) {
    if (check.operation_id == "moved") service->PolicyChanged();
  };
  Service::Config config = Enabled();
  config.evaluate = evaluator.Make();
  config.emit = [&](const Scope&, const Fact&, const Decision&, const std::string&, const std::string&) { ++emitted; };
  Harness h(std::move(config));
  service = &h.service();
  const json script = json::array({
      {{"op", "ready"}},                                   // 0
      {{"op", "bind_scope"}, {"scope", kFanout}, {"as", "s"}},  // 1
      CheckStep("moved", "dm"),                            // 2: governance_changed
      FactStep("moved", "$dm", 1),                         // 3: nothing was stored
      CheckStep("op1", "d1"),                              // 4
      FactStep("op1", "$d1", 1),                           // 5
      FactStep("op1", "$d1", 1),                           // 6: the same fact again
      FactStep("op1", "$d1", 2),                           // 7: changed counts
  });
  h.Run(script);
  const auto records = h.WaitScriptDone();
  const auto answer = [&](int step) {
    const auto a = Answers(records, step);
    EXPECT_EQ(a.size(), 1u) << step;
    return a.empty() ? json() : a[0];
  };
  EXPECT_EQ(Body(answer(1))["scopeHandle"].get<std::string>().size(), 64u);
  EXPECT_EQ(Body(answer(2)), (json{{"version", 1}, {"op", "check"}, {"errorCode", "governance_changed"}}));
  EXPECT_EQ(Body(answer(3))["errorCode"], "fact_decision_mismatch");
  const json decision = Body(answer(4))["decision"];
  EXPECT_EQ(decision["effect"], "allow");
  EXPECT_EQ(decision["policyGeneration"], 2);
  EXPECT_EQ(decision["identityGeneration"], 1);
  EXPECT_EQ(Body(answer(5)), (json{{"version", 1}, {"op", "fact"}}));
  EXPECT_EQ(Body(answer(6)), (json{{"version", 1}, {"op", "fact"}}));
  EXPECT_EQ(Body(answer(7))["errorCode"], "fact_conflict");
  for (int step = 1; step <= 7; ++step) EXPECT_TRUE(answer(step)["verified"].get<bool>()) << step;
  EXPECT_EQ(emitted.load(), 1);
}

TEST(NativeHostOperations, PendingLimitRefusesTheSixtyFifthCheck) {
  HeldEvaluator evaluator;
  evaluator.hold = true;
  Service::Config config = Enabled();
  config.evaluate = evaluator.Make();
  config.options.request_deadline = 60s;  // The held checks must not time out first.
  Harness h(std::move(config));
  json check = CheckStep("many");
  check["concurrent"] = 65;
  h.Run(json::array({{{"op", "ready"}}, {{"op", "bind_scope"}, {"scope", kFanout}, {"as", "s"}}, check}));
  // 64 checks held in the evaluator and one refused, then they are let go.
  ASSERT_TRUE(evaluator.WaitEntered(64, 10s));
  h.WaitRecords([](const std::vector<json>& records) { return Answers(records, 2).size() == 1; });
  evaluator.Release();
  const auto records = h.WaitScriptDone();
  const auto answers = Answers(records, 2);
  ASSERT_EQ(answers.size(), 65u);
  int refused = 0;
  for (const json& a : answers) {
    EXPECT_TRUE(a["verified"].get<bool>());
    if (a["status"] == 429) {
      ++refused;
      EXPECT_EQ(Body(a), (json{{"version", 1}, {"op", "check"}, {"errorCode", "native_pending_limit"}}));
    } else {
      EXPECT_EQ(a["status"], 200);
      EXPECT_EQ(Body(a)["decision"]["effect"], "allow") << a.dump();
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(evaluator.entered, 64);
}

TEST(NativeHostOperations, CheckPastTheDeadlineTimesOut) {
  HeldEvaluator evaluator;
  evaluator.hold = true;
  Service::Config config = Enabled();
  config.evaluate = evaluator.Make();
  config.options.request_deadline = 300ms;
  Harness h(std::move(config));
  h.Run(json::array({{{"op", "ready"}}, {{"op", "bind_scope"}, {"scope", kFanout}, {"as", "s"}}, CheckStep("slow")}));
  const auto records =
      h.WaitRecords([](const std::vector<json>& records) { return Answers(records, 2).size() == 1; });
  evaluator.Release();
  const auto answers = Answers(records, 2);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["status"], 504);
  EXPECT_TRUE(answers[0]["verified"].get<bool>());
  EXPECT_EQ(Body(answers[0]), (json{{"version", 1}, {"op", "check"}, {"errorCode", "check_timeout"}}));
}

TEST(NativeHostSecrets, NoFileOfTheRunHoldsTheBootstrapSecret) {
  Harness h(Enabled());
  h.Run(json::array({{{"op", "ready"}}, {{"op", "negotiate"}}, {{"op", "watch"}, {"events", 2}}}));
  const auto records = h.WaitScriptDone();
  ASSERT_EQ(Answers(records, 0).at(0)["status"], 200);
  const std::string secret = h.launch().bootstrap().secret.RevealHex();
  ASSERT_EQ(secret.size(), 64u);
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(h.home().root())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const auto text = testsupport::TempHome::Read(entry.path());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find(secret), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 0);
  EXPECT_EQ(h.launch().bootstrap().Redacted().find(secret), std::string::npos);
}

}  // namespace
}  // namespace zolt::nativehost

namespace zolt::nativehost {
namespace {

json SkillCheck(const std::string& operation, const std::string& action, json target, int posture = 1) {
  return {{"op", "check"},
          {"check",
           {{"scopeHandle", "$k"}, {"operationId", operation}, {"action", action}, {"stage", "dispatch"},
            {"requestDigest", std::string(64, 'b')}, {"postureGeneration", posture}, {"target", target}}}};
}

TEST(NativeHostOperations, SkillScopesNegotiationAndASecondReady) {
  std::atomic<int> evaluations{0};
  Service::Config config = Enabled();
  config.evaluate = [&](const ctx::Context&, const Scope&, const Check& check) {
    ++evaluations;
    return Decision{.effect = check.operation_id == "capital" ? "Allow" : "allow", .reason = "", .key = "",
                    .source = "", .decision_id = ""};
  };
  Harness h(std::move(config));
  const json skill = {{"sessionId", "s"}, {"surface", "chat"}, {"turnId", "t"}, {"postureGeneration", 1}};
  json upper = skill;
  upper["surface"] = "Code";
  h.Run(json::array({
      {{"op", "ready"}},                                                            // 0
      {{"op", "negotiate"}, {"protocols", {"skill-load/v1", "rearm/v1"}}},          // 1
      {{"op", "negotiate"}, {"protocols", {"recursive-lifecycle/v1"}}},             // 2
      {{"op", "bind_scope"}, {"scope", skill}, {"as", "k"}},                        // 3
      SkillCheck("t1", "tool_dispatch", {{"tool", "bash"}}),                        // 4
      SkillCheck("ok", "skill_load", {{"path", "skills/a"}}),                       // 5
      SkillCheck("capital", "skill_load", {{"path", "skills/a"}}),                  // 6
      {{"op", "fact"},
       {"fact",
        {{"scopeHandle", "$k"}, {"operationId", "o"}, {"action", "stop_sealed"}, {"outcome", "stopped"}}}},  // 7
      {{"op", "bind_scope"}, {"scope", upper}},                                     // 8
      SkillCheck("posture", "skill_load", {{"path", "skills/a"}}, 2),               // 9
      {{"op", "ready"}},                                                            // 10
      {{"op", "context_window_policy"}},                                            // 11
  }));
  const auto records = h.WaitScriptDone();
  const auto body = [&](int step) {
    const auto a = Answers(records, step);
    EXPECT_EQ(a.size(), 1u) << step;
    if (a.empty()) return json();
    EXPECT_TRUE(a[0]["verified"].get<bool>()) << a[0].dump();
    return Body(a[0]);
  };
  const json agreed = json::array({"rearm/v1", "skill-load/v1"});
  EXPECT_EQ(body(1)["protocols"], agreed);
  EXPECT_EQ(body(2)["protocols"], agreed);  // Only the first negotiation decides.
  EXPECT_EQ(body(4)["errorCode"], "stale_scope");
  EXPECT_EQ(body(5)["decision"]["effect"], "allow");
  EXPECT_EQ(body(6)["errorCode"], "invalid_decision");
  EXPECT_EQ(body(7)["errorCode"], "invalid_scope");
  EXPECT_EQ(body(8)["errorCode"], "invalid_scope");
  EXPECT_EQ(body(9)["errorCode"], "stale_scope");
  EXPECT_EQ(evaluations.load(), 2);  // Steps 5 and 6 only.
  EXPECT_EQ(body(10)["errorCode"], "native_ack_invalid");
  // The second ready lost the root arm; its credentials now only re-arm.
  const auto after = Answers(records, 11);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["status"], 409);
  EXPECT_EQ(Body(after[0])["errorCode"], "native_launch_revoked");
}

}  // namespace
}  // namespace zolt::nativehost

namespace zolt::nativehost {
namespace {

json FanoutScope() {
  return {{"op", "bind_scope"},
          {"scope", {{"sessionId", "s"}, {"surface", "code"}, {"turnId", "t"}, {"fanoutId", "f"},
                     {"postureGeneration", 1}}},
          {"as", "h"}};
}

// The status and error code of a step's one answer (0 and a failure without one).
std::pair<int, std::string> StatusAndCode(const std::vector<json>& records, int step) {
  const auto answers = Answers(records, step);
  EXPECT_EQ(answers.size(), 1u) << step;
  if (answers.empty()) return {0, ""};
  EXPECT_TRUE(answers[0]["verified"].get<bool>()) << step;
  return {answers[0]["status"].get<int>(), Body(answers[0]).value("errorCode", "")};
}

using Answered = std::pair<int, std::string>;  // Status and error code.

json Interruption(std::uint64_t arm) {
  return {{"op", "interruption"},
          {"credentials", "root"},
          {"interruption", {{"arm", arm}, {"scopeHandle", "$h"}, {"identityGeneration", 1}}}};
}

TEST(NativeHostInterruption, ReportedOnceWhenDeclaredAndRearmed) {
  Harness h(Enabled());
  h.Run(json::array({
      {{"op", "ready"}},                                   // 0
      {{"op", "negotiate"}},                               // 1
      FanoutScope(),                                       // 2
      {{"op", "rearm"}, {"arm", 1}, {"cause", "closed"}},  // 3: loses the root arm and its scope
      Interruption(0),                                     // 4: before the re-arm completes
      Interruption(0),                                     // 5: the same loss again
      Interruption(1),                                     // 6: another arm number
      {{"op", "ready"}},                                   // 7
      {{"op", "watch"}, {"events", 1}},                    // 8: completes the re-arm
  }));
  const auto records = h.WaitScriptDone();
  for (const int step : {4, 5}) {
    ASSERT_EQ(Answers(records, step).size(), 1u) << step;
    EXPECT_EQ(Answers(records, step)[0]["status"], 200) << step;
    EXPECT_EQ(Body(Answers(records, step)[0]), (json{{"version", 1}, {"op", "interruption"}}));
  }
  EXPECT_EQ(StatusAndCode(records, 6), (Answered{409, "stale_scope"}));

  std::vector<ArmLoss> reports;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (reports.empty() && std::chrono::steady_clock::now() < until) {
    h.launch().WaitRearmed(50ms);
    reports = h.launch().TakeRearms();
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].arm, 0u);
  EXPECT_EQ(reports[0].cause, "rearm_requested");
  EXPECT_TRUE(reports[0].interrupted_work);
  EXPECT_TRUE(reports[0].evidence_verified);
  EXPECT_FALSE(h.launch().WaitRearmed(300ms));  // The second declaration reported nothing more.
}

TEST(NativeHostInterruption, ADeclarationAfterTheRetentionIsStale) {
  Service::Config config = Enabled();
  config.options.interruption_retention = 300ms;  // 90 s, shortened.
  Harness h(std::move(config));
  h.Run(json::array({
      {{"op", "ready"}},
      {{"op", "negotiate"}},
      FanoutScope(),
      {{"op", "rearm"}, {"arm", 1}, {"cause", "closed"}},
      {{"op", "sleep"}, {"ms", 600}},
      Interruption(0),  // 5
  }));
  const auto records = h.WaitScriptDone();
  EXPECT_EQ(StatusAndCode(records, 5), (Answered{409, "stale_scope"}));
}

}  // namespace
}  // namespace zolt::nativehost

namespace zolt::nativehost {
namespace {

// A session import port for tests: answers every op with a binding id, after
// a delay for the binding "slow", with a huge answer for "huge", and by
// throwing for "throw".
class TestImportPort : public SessionImportPort {
 public:
  explicit TestImportPort(std::chrono::milliseconds slow) : slow_(slow) {}
  bool Enabled() override { return true; }
  ImportResponse Handle(const ctx::Context& /*limit*/, const ImportPeer& peer, const ImportRequest& request) override {
    const json payload = json::parse(request.payload);
    const std::string binding = payload.contains("binding") ? payload["binding"].value("bindingId", "") : "";
    if (binding == "slow") std::this_thread::sleep_for(slow_);
    if (binding == "throw") throw std::runtime_error("port failed");
    if (!peer.current()) return {.error_code = "governance_changed", .members = ""};
    const std::string id = binding == "huge" ? std::string(70000, 'x') : "b1";
    handled_.fetch_add(1);
    return {.error_code = "", .members = json{{"bindingId", id}}.dump()};
  }
  int handled() const { return handled_.load(); }

 private:
  std::chrono::milliseconds slow_;
  std::atomic<int> handled_{0};
};

json Import(const std::string& op, json payload) {
  return {{"op", "import"}, {"request", {{"op", op}, {"payload", std::move(payload)}}}};
}

json Binding(const std::string& id) { return {{"binding", {{"bindingId", id}}}}; }

json Prepare(std::uint64_t messages, std::uint64_t epoch) {
  return {{"prepare", {{"bindingId", "b"}, {"operationId", "o"}, {"publicationId", "p"}, {"sessionId", "s"},
                       {"source", "codex"}, {"messageCount", messages}, {"epoch", epoch}}}};
}

json Reconcile(json fields) {
  json r = {{"bindingId", "b"}, {"limit", 10}};
  r.update(fields);
  return {{"reconcile", r}};
}

json Attempt() {
  return {{"runtimeSessionKey", "k"}, {"sessionId", "s"}, {"publicationId", "p"}, {"requestId", "r"},
          {"requestGeneration", 1}};
}

json Native() {
  return {{"runtimeSessionKey", "k"}, {"sessionId", "s"}, {"requestId", "r"}, {"requestGeneration", 1}, {"cwd", "/w"}};
}

json Transfer() {
  return {{"operationId", "op-1"}, {"digest", std::string(64, 'a')}, {"requestDigest", std::string(64, 'b')},
          {"stage", "read_source"}, {"sourceIds", {"a"}}, {"targetIds", json::array()}};
}

TEST(NativeHostSessionImport, RequestChecksTable) {
  struct Case {
    std::string name;
    json step;
    int status;
  };
  const json completion = {{"reconciliationId", "c"}, {"executorLease", 1}, {"currentScanned", true},
                           {"trashScanned", true}, {"retirementScanned", true},
                           {"absent", {{{"sessionId", "s"}, {"operationId", "o"}, {"publicationId", "p"},
                                        {"reservationId", "r1"}}}},
                           {"terminated", {{{"sessionId", "s"}, {"operationId", "o"}, {"publicationId", "p"},
                                            {"reservationId", "r1"}, {"terminationReceiptId", "t"}}}}};
  const std::vector<Case> cases = {
      {"bind", Import("import_bind", json::object()), 200},
      {"bind with a binding", Import("import_bind", Binding("b")), 400},
      {"bind with two protocols",
       Import("import_bind", {{"protocols", {"session-import-workspace.v2", "session-import-workspace.v2"}}}), 400},
      {"state with protocols", Import("import_state", {{"binding", {{"bindingId", "b"}}}, {"protocols", {"x"}}}), 400},
      {"state", Import("import_state", Binding("b")), 200},
      {"binding id of 256 bytes", Import("import_state", Binding(std::string(256, 'b'))), 200},
      {"binding id of 257 bytes", Import("import_state", Binding(std::string(257, 'b'))), 400},
      {"binding id with a line feed", Import("import_state", Binding("a\nb")), 400},
      {"applied epoch 0", Import("import_state_applied", Binding("b")), 400},
      {"prepare 200000 messages", Import("import_prepare", Prepare(200000, 1)), 200},
      {"prepare 200001 messages", Import("import_prepare", Prepare(200001, 1)), 400},
      {"prepare epoch 0", Import("import_prepare", Prepare(1, 0)), 400},
      {"reconcile limit 0", Import("import_reconcile", Reconcile({{"limit", 0}})), 400},
      {"reconcile limit 101", Import("import_reconcile", Reconcile({{"limit", 101}})), 400},
      {"reconcile limit 100", Import("import_reconcile", Reconcile({{"limit", 100}})), 200},
      {"reconcile cursor of 300 bytes", Import("import_reconcile", Reconcile({{"cursor", std::string(300, 'c')}})), 400},
      {"reconcile one reservation twice", Import("import_reconcile", Reconcile({{"completion", completion}})), 400},
      {"confirm with a native statement",
       Import("import_workspace_confirm", {{"workspace", {{"bindingId", "b"}, {"native", Native()}}}}), 400},
      {"restore with a native statement",
       Import("import_workspace_restore", {{"workspace", {{"bindingId", "b"}, {"native", Native()}}}}), 200},
      {"confirm",
       Import("import_workspace_confirm",
              {{"workspace", {{"bindingId", "b"}, {"confirm", {{"attempt", Attempt()}, {"candidateCwd", "/w"}}}}}}),
       200},
      {"transfer alone", Import("task_transfer_check", {{"transfer", Transfer()}}), 400},
      {"transfer with its binding", Import("task_transfer_check", {{"binding", {{"bindingId", "b"}}}, {"transfer",
                                                                                                       Transfer()}}),
       200},
      {"unknown op", Import("import_other", json::object()), 400},
      {"unknown key", {{"op", "import"}, {"request", {{"op", "import_bind"}, {"extra", 1}}}}, 400},
  };
  Harness h(Enabled());
  h.service().SetSessionImportPort(std::make_shared<TestImportPort>(0ms));
  json script = json::array({{{"op", "ready"}}, {{"op", "negotiate"}}});
  for (const Case& c : cases) script.push_back(c.step);
  h.Run(script);
  const auto records = h.WaitScriptDone();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto answers = Answers(records, static_cast<int>(i + 2));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["status"], cases[i].status) << answers[0].dump();
    EXPECT_TRUE(answers[0]["verified"].get<bool>());
    const json body = Body(answers[0]);
    EXPECT_EQ(body["protocol"], "session-import/v1");
    if (cases[i].status == 400) {
      EXPECT_EQ(body["errorCode"], "invalid_native_request");
    } else {
      EXPECT_EQ(body["bindingId"], "b1");
    }
  }
}

TEST(NativeHostSessionImport, TimeLimitSlotsBodyLimitPanicAndStaleArms) {
  Service::Config config = Enabled();
  config.options.import_deadline = 400ms;  // 2 s, shortened.
  config.options.pending_slots = 1;
  Harness h(std::move(config));
  auto port = std::make_shared<TestImportPort>(1500ms);  // 3 s, shortened alike.
  h.service().SetSessionImportPort(port);
  h.Run(json::array({
      Import("import_state", Binding("b")),  // 0: before the arm is acknowledged
      {{"op", "ready"}},                     // 1
      {{"op", "negotiate"}},                 // 2
      Import("import_state", Binding("slow")),  // 3: 504 at the limit
      Import("import_state", Binding("b")),     // 4: the slow one still holds the only slot
      {{"op", "sleep"}, {"ms", 1500}},          // 5
      Import("import_state", Binding("b")),     // 6: the slot is free again
      Import("import_state", Binding("huge")),  // 7
      Import("import_state", Binding("throw")), // 8
      {{"op", "rearm"}, {"arm", 1}, {"cause", "closed"}},  // 9
      {{"op", "import"}, {"credentials", "root"}, {"request", {{"op", "import_state"},
                                                              {"payload", Binding("b")}}}},  // 10
  }));
  const auto records = h.WaitScriptDone();
  EXPECT_EQ(StatusAndCode(records, 0), (Answered{409, "native_launch_revoked"}));
  EXPECT_EQ(StatusAndCode(records, 3), (Answered{504, "check_timeout"}));
  EXPECT_EQ(StatusAndCode(records, 4), (Answered{429, "native_pending_limit"}));
  EXPECT_EQ(StatusAndCode(records, 6), (Answered{200, ""}));
  EXPECT_EQ(StatusAndCode(records, 7), (Answered{500, "native_body_limit"}));
  EXPECT_EQ(StatusAndCode(records, 8), (Answered{200, "native_host_unavailable"}));
  EXPECT_EQ(StatusAndCode(records, 10), (Answered{409, "native_launch_revoked"}));
}

}  // namespace
}  // namespace zolt::nativehost

namespace zolt::nativehost {
namespace {

TEST(NativeHostSkillScopes, ASkillScopeLapsesAfterItsLifetime) {
  Service::Config config = Enabled();
  config.options.skill_scope_lifetime = 400ms;  // 30 min, shortened.
  config.evaluate = [](const ctx::Context&, const Scope&, const Check&) {
    return Decision{.effect = "allow", .reason = "", .key = "", .source = "", .decision_id = ""};
  };
  Harness h(std::move(config));
  const json skill = {{"op", "bind_scope"},
                      {"scope", {{"sessionId", "s"}, {"surface", "code"}, {"turnId", "t"}, {"postureGeneration", 1}}},
                      {"as", "k"}};
  h.Run(json::array({
      {{"op", "ready"}},                                   // 0
      {{"op", "negotiate"}},                               // 1
      skill,                                               // 2
      SkillCheck("op-1", "skill_load", {{"path", "skills/a"}}),  // 3: within its lifetime
      {{"op", "sleep"}, {"ms", 800}},                      // 4
      SkillCheck("op-2", "skill_load", {{"path", "skills/a"}}),  // 5: lapsed
      {{"op", "release_scope"}, {"releaseScope", {{"scopeHandle", "$k"}}}},  // 6: gone: success
  }));
  const auto records = h.WaitScriptDone();
  ASSERT_EQ(Answers(records, 3).size(), 1u);
  EXPECT_EQ(Body(Answers(records, 3)[0])["decision"]["effect"], "allow");
  ASSERT_EQ(Answers(records, 5).size(), 1u);
  EXPECT_EQ(Body(Answers(records, 5)[0])["errorCode"], "stale_scope");
  ASSERT_EQ(Answers(records, 6).size(), 1u);
  EXPECT_EQ(Body(Answers(records, 6)[0]), (json{{"version", 1}, {"op", "release_scope"}}));
}

}  // namespace
}  // namespace zolt::nativehost

namespace zolt::nativehost {
namespace {

TEST(NativeHostSessionImport, RevokeRecursiveKeepsTheLaunchForImport) {
  Harness h(Enabled());
  h.service().SetSessionImportPort(std::make_shared<TestImportPort>(0ms));
  const json admit = {{"op", "check"},
                      {"check", {{"scopeHandle", "$h"}, {"operationId", "o"}, {"action", "admit"},
                                 {"stage", "prepare"}, {"requestDigest", std::string(64, 'a')},
                                 {"postureGeneration", 1}, {"target", json::object()}}}};
  h.Run(json::array({
      {{"op", "ready"}},                                                   // 0
      {{"op", "negotiate"}},                                               // 1
      FanoutScope(),                                                       // 2
      {{"op", "wait_file"}, {"path", (h.home().root() / "go").string()}},  // 3
      admit,                                                               // 4
      Import("import_state", Binding("b")),                                // 5
  }));
  h.WaitRecords([](const std::vector<json>& records) { return !Answers(records, 2).empty(); });
  h.service().RevokeRecursive();
  std::ofstream(h.home().root() / "go").put('\n');
  const auto records = h.WaitScriptDone();
  ASSERT_EQ(Answers(records, 2).size(), 1u);
  EXPECT_TRUE(Body(Answers(records, 2)[0]).contains("scopeHandle"));
  ASSERT_EQ(Answers(records, 4).size(), 1u);
  EXPECT_EQ(Body(Answers(records, 4)[0])["errorCode"], "stale_scope");
  ASSERT_EQ(Answers(records, 5).size(), 1u);
  EXPECT_EQ(Answers(records, 5)[0]["status"], 200);
  EXPECT_FALSE(h.launch().WaitDone(0ms));
}

}  // namespace
}  // namespace zolt::nativehost

namespace zolt::nativehost {
namespace {

TEST(NativeHostSessionImport, ANewPortMakesTheAnswerInFlightStale) {
  Service::Config config = Enabled();
  config.options.import_deadline = 5s;
  Harness h(std::move(config));
  h.service().SetSessionImportPort(std::make_shared<TestImportPort>(1500ms));
  h.Run(json::array({{{"op", "ready"}}, {{"op", "negotiate"}}, Import("import_state", Binding("slow"))}));
  h.WaitRecords([](const std::vector<json>& records) { return !Answers(records, 1).empty(); });
  std::this_thread::sleep_for(500ms);  // The request is in the port now.
  h.service().SetSessionImportPort(std::make_shared<TestImportPort>(0ms));
  const auto records = h.WaitScriptDone();
  EXPECT_EQ(StatusAndCode(records, 2), (Answered{409, "native_launch_revoked"}));
}

}  // namespace
}  // namespace zolt::nativehost
