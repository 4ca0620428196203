#include "backend/appwiring/quitgate/coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/primitives/applog/capture_testing.h"
#include "shell/events/events.h"
#include "shell/shelllog/shelllog.h"

namespace zolt::quitgate {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Nanos = std::chrono::nanoseconds;
constexpr auto kWait = std::chrono::minutes(1);

// Waits on a predicate over state guarded by `mu`, for at most kWait.
template <typename Pred>
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, kWait, pred);
}

// The hub runs every listener on a task of its own. Each listener of a test
// goes through a Tracker, which the test closes before its objects go away:
// from then on listeners do nothing, and the close waits for those running.
class Tracker {
 public:
  shell::events::Callback Guard(shell::events::Callback callback) {
    return [self = self_, callback = std::move(callback)](const json& args) {
      if (!self->Enter()) return;
      callback(args);
      self->Leave();
    };
  }
  void Close() { self_->Close(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    int running = 0;
    bool Enter() {
      const std::lock_guard lock(mu);
      if (closed) return false;
      ++running;
      return true;
    }
    void Leave() {
      const std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    }
    void Close() {
      std::unique_lock lock(mu);
      closed = true;
      cv.wait(lock, [&] { return running == 0; });
    }
  };
  std::shared_ptr<State> self_ = std::make_shared<State>();
};

// Timers on a clock the test moves: Advance runs every timer that falls due,
// in order, on the calling thread.
class ManualTimers {
 public:
  AfterFunc Func() {
    return [this](Nanos delay, std::function<void()> fn) {
      const std::lock_guard lock(mu_);
      pending_.push_back({now_ + delay, seq_++, std::move(fn)});
    };
  }
  void Advance(Nanos by) {
    Nanos until;
    {
      const std::lock_guard lock(mu_);
      until = now_ + by;
    }
    for (;;) {
      std::function<void()> fn;
      {
        const std::lock_guard lock(mu_);
        const auto next = std::min_element(pending_.begin(), pending_.end(), [](const Timer& a, const Timer& b) {
          return a.due != b.due ? a.due < b.due : a.seq < b.seq;
        });
        if (next == pending_.end() || next->due > until) {
          now_ = until;
          return;
        }
        now_ = next->due;
        fn = std::move(next->fn);
        pending_.erase(next);
      }
      fn();
    }
  }

 private:
  struct Timer {
    Nanos due;
    std::uint64_t seq;
    std::function<void()> fn;
  };
  std::mutex mu_;
  Nanos now_{0};
  std::uint64_t seq_ = 0;
  std::vector<Timer> pending_;
};

struct FailOpen {
  std::string phase;
  std::uint64_t generation;
  std::string reason;
};

// What the app sees of the gate: its callbacks, and what the gate reported.
class App {
 public:
  explicit App(shell::events::Events& hub) : hub_(hub) {}

  Host MakeHost() {
    return {
        .has_runtime = [this] { return runtime_.load(); },
        .emit = [this](std::string_view name, const json& data) { hub_.Emit(name, json::array({data})); },
        .present_window = [this] { Count("present"); },
        .hide_window = [this] { Count("hide"); },
        .visual_shutdown_started = [this] { return Calls("begin_visual_shutdown") > 0; },
        .begin_visual_shutdown = [this] { Count("begin_visual_shutdown"); },
        .quit = [this] { Count("quit"); },
    };
  }
  FailOpenReporter Reporter() {
    return [this](std::string_view phase, std::uint64_t generation, std::string_view reason) {
      const std::lock_guard lock(mu_);
      reports_.push_back({std::string(phase), generation, std::string(reason)});
      cv_.notify_all();
    };
  }

  int Calls(const std::string& what) {
    const std::lock_guard lock(mu_);
    return calls_[what];
  }
  bool WaitCalls(const std::string& what, int n) {
    return WaitUntil(mu_, cv_, [&] { return calls_[what] >= n; });
  }
  std::vector<FailOpen> Reports() {
    const std::lock_guard lock(mu_);
    return reports_;
  }
  void SetRuntime(bool on) { runtime_ = on; }

 private:
  void Count(const std::string& what) {
    const std::lock_guard lock(mu_);
    ++calls_[what];
    cv_.notify_all();
  }

  shell::events::Events& hub_;
  std::atomic<bool> runtime_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  std::vector<FailOpen> reports_;
};

// A page taking part in the handshake as the real page does, scripted: how
// many sessions it reports working (or no answer), whether it acknowledges a
// confirmation request, and what the user answers.
struct PageScript {
  enum class Answer { kNone, kConfirm, kCancel };
  bool answers = true;
  std::int64_t working = 0;
  bool receipts = true;
  Answer answer = Answer::kNone;
  bool as_text = false;  // Payloads as JSON texts rather than objects.
};

class FakePage {
 public:
  FakePage(shell::events::Events& hub, Tracker& tracker, std::string id, std::string incarnation,
           PageScript script)
      : hub_(hub), id_(std::move(id)), incarnation_(std::move(incarnation)), script_(script) {
    hub_.On(std::string(kProbeEvent), tracker.Guard([this](const json& args) { OnProbe(args.at(0)); }));
    hub_.On(std::string(kConfirmEvent), tracker.Guard([this](const json& args) { OnConfirm(args.at(0)); }));
    hub_.On(std::string(kAbortedEvent), tracker.Guard([this](const json& args) { Record(kAbortedEvent, args.at(0)); }));
  }

  void Ready() { Send(kHostReadyEvent, {{"hostId", id_}, {"incarnation", incarnation_}}); }
  void NotReady() { Send(kHostNotReadyEvent, {{"hostId", id_}, {"incarnation", incarnation_}}); }
  void Send(std::string_view name, const json& payload) {
    hub_.Emit(name, json::array({script_.as_text ? json(payload.dump()) : payload}));
  }
  json Snapshot(std::uint64_t generation, std::uint64_t probe_attempt, std::int64_t working) const {
    return {{"probeAttempt", probe_attempt},
            {"generation", generation},
            {"workingCount", working},
            {"hostId", id_},
            {"incarnation", incarnation_}};
  }
  json Receipt(std::uint64_t generation, std::uint64_t attempt) const {
    return {{"generation", generation}, {"attempt", attempt}, {"hostId", id_}, {"incarnation", incarnation_}};
  }

  // The payloads of `name` this page received, oldest first.
  std::vector<json> Seen(std::string_view name) {
    const std::lock_guard lock(mu_);
    return seen_[std::string(name)];
  }
  // Waits until this page received at least `n` events `name`; returns the last.
  json WaitSeen(std::string_view name, std::size_t n) {
    std::vector<json> got;
    WaitUntil(mu_, cv_, [&] {
      got = seen_[std::string(name)];
      return got.size() >= n;
    });
    return got.size() >= n ? got.back() : json();
  }

 private:
  void Record(std::string_view name, const json& payload) {
    const std::lock_guard lock(mu_);
    seen_[std::string(name)].push_back(payload);
    cv_.notify_all();
  }
  void OnProbe(const json& probe) {
    Record(kProbeEvent, probe);
    if (!script_.answers) return;
    Send(kSnapshotEvent, Snapshot(probe.at("generation"), probe.at("probeAttempt"), script_.working));
  }
  void OnConfirm(const json& request) {
    if (request.at("hostId") != id_ || request.at("incarnation") != incarnation_) return;
    Record(kConfirmEvent, request);
    const json receipt = Receipt(request.at("generation"), request.at("attempt"));
    if (script_.receipts) Send(kReceivedEvent, receipt);
    if (script_.answer == PageScript::Answer::kConfirm) Send(kConfirmedEvent, receipt);
    if (script_.answer == PageScript::Answer::kCancel) Send(kCancelEvent, receipt);
  }

  shell::events::Events& hub_;
  const std::string id_;
  const std::string incarnation_;
  const PageScript script_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<json>> seen_;
};

// The gate over a real event hub, its clock in the test's hand. Counts the
// page events the gate has finished handling, so a test knows when an answer
// has been taken in (or ignored).
class Handshake {
 public:
  Handshake() : Handshake(Options{}) {}
  // Fields of `options` left empty are the test's clock and reporter; with
  // `default_timer` the gate keeps its own timer.
  explicit Handshake(Options options, bool default_timer = false) {
    if (!options.after_func && !default_timer) options.after_func = timers.Func();
    if (!options.report_fail_open) options.report_fail_open = app.Reporter();
    gate = NewCoordinator(app.MakeHost(), std::move(options));
    gate->Listen([this](std::string name, Handler handler) {
      hub.On(name, tracker.Guard([this, name, handler](const json& args) {
        handler(args);
        const std::lock_guard lock(mu_);
        ++handled_[name];
        cv_.notify_all();
      }));
    });
  }
  ~Handshake() { tracker.Close(); }

  FakePage& AddPage(std::string id, std::string incarnation, PageScript script = {}) {
    pages.push_back(std::make_unique<FakePage>(hub, tracker, std::move(id), std::move(incarnation), script));
    return *pages.back();
  }
  // Waits until the gate has handled `n` events `name` in all.
  bool WaitHandled(std::string_view name, int n) {
    return WaitUntil(mu_, cv_, [&] { return handled_[std::string(name)] >= n; });
  }
  // Registers every page and waits until the gate knows them.
  void ReadyAll() {
    for (auto& page : pages) page->Ready();
    ASSERT_TRUE(WaitHandled(kHostReadyEvent, static_cast<int>(pages.size())));
  }

  shell::shelllog::DefaultOutput output;
  shell::shelllog::Logger log{output};
  shell::events::Events hub{log};
  Tracker tracker;
  ManualTimers timers;
  App app{hub};
  std::shared_ptr<Coordinator> gate;
  std::vector<std::unique_ptr<FakePage>> pages;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> handled_;
};


using Answer = PageScript::Answer;

TEST(QuitHandshake, OutcomesOfACloseRequest) {
  const struct {
    const char* name;
    std::vector<PageScript> pages;
    bool refused;                // What the first BeforeClose answers.
    int snapshots;               // Answers the gate takes in before the outcome.
    int confirms;                // Confirmation requests the first page receives.
    Nanos advance;               // Time that passes before the outcome.
    const char* reason;          // Fail-open reported, or "" for none.
    const char* phase;           // Phase it was reported in.
    int quits;                   // Quits the gate asks for.
    bool aborted;                // The pages hear the attempt is over.
  } cases[] = {
      {"no host", {}, false, 0, 0, 0ms, "no_host", "probing", 0, false},
      {"silent host", {{.answers = false}}, true, 0, 0, kProbeDeadline, "probe_deadline", "probing", 1, false},
      {"all hosts idle", {{}, {.as_text = true}, {}}, true, 3, 0, 0ms, "", "", 1, false},
      {"work, no receipt",
       {{.working = 3, .receipts = false}, {}},
       true, 2, 1, kDeliveryDeadline, "confirmation_delivery_timeout", "active_pending", 1, false},
      {"work, confirmed", {{.working = 3, .answer = Answer::kConfirm}}, true, 1, 1, 0ms, "", "", 1, false},
      {"work, confirmed as text",
       {{.working = 2, .answer = Answer::kConfirm, .as_text = true}}, true, 1, 1, 0ms, "", "", 1, false},
      {"work, cancelled", {{.working = 3, .answer = Answer::kCancel}}, true, 1, 1, 0ms, "", "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h;
    for (std::size_t i = 0; i < c.pages.size(); ++i) h.AddPage("host-" + std::to_string(i), "load-1", c.pages[i]);
    h.ReadyAll();
    EXPECT_EQ(h.gate->BeforeClose(), c.refused);
    if (!c.pages.empty()) {
      const json probe = h.pages[0]->WaitSeen(kProbeEvent, 1);
      EXPECT_EQ(probe, json({{"generation", 1}, {"probeAttempt", 1}}));
    }
    ASSERT_TRUE(h.WaitHandled(kSnapshotEvent, c.snapshots));
    if (c.confirms > 0) {
      const json request = h.pages[0]->WaitSeen(kConfirmEvent, c.confirms);
      EXPECT_EQ(request.at("workingCount"), c.pages[0].working);
      EXPECT_EQ(request.at("generation"), 1);
      EXPECT_EQ(request.at("probeAttempt"), 1);
      EXPECT_EQ(request.at("attempt"), 1);
      EXPECT_GE(h.app.Calls("present"), 1);
    }
    if (c.pages.size() > 0 && c.pages[0].answer != Answer::kNone) {
      ASSERT_TRUE(h.WaitHandled(c.pages[0].answer == Answer::kConfirm ? kConfirmedEvent : kCancelEvent, 1));
    }
    if (c.quits > 0 && c.advance == 0ms) {
      ASSERT_TRUE(h.app.WaitCalls("quit", c.quits));
    }
    if (c.advance > 0ms) {
      // Nothing gives way before the deadline.
      h.timers.Advance(c.advance - 1ms);
      EXPECT_TRUE(h.app.Reports().empty());
      EXPECT_EQ(h.app.Calls("quit"), 0);
      h.timers.Advance(1ms);
    }
    const std::vector<FailOpen> reports = h.app.Reports();
    if (*c.reason == '\0') {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].reason, c.reason);
      EXPECT_EQ(reports[0].phase, c.phase);
      EXPECT_EQ(reports[0].generation, 1u);
    }
    EXPECT_EQ(h.app.Calls("quit"), c.quits);
    EXPECT_EQ(h.app.Calls("begin_visual_shutdown"), c.quits > 0 || *c.reason != '\0' ? 1 : 0);

    if (c.aborted) {
      EXPECT_EQ(h.pages[0]->WaitSeen(kAbortedEvent, 1), json({{"generation", 1}}));
      // The next close request is a new attempt, asked anew.
      EXPECT_TRUE(h.gate->BeforeClose());
      EXPECT_EQ(h.pages[0]->WaitSeen(kProbeEvent, 2), json({{"generation", 2}, {"probeAttempt", 2}}));
      continue;
    }
    if (c.quits > 0) {
      // The shell's quit comes back through the hook: the permit lets it pass once.
      EXPECT_FALSE(h.gate->BeforeClose());
      EXPECT_EQ(h.app.Calls("begin_visual_shutdown"), 2);
      EXPECT_FALSE(h.gate->BeforeClose());
      EXPECT_EQ(h.app.Calls("begin_visual_shutdown"), 2);
    }
    // The deadlines that were set change nothing afterwards.
    h.timers.Advance(10s);
    EXPECT_EQ(h.app.Reports().size(), reports.size());
    EXPECT_EQ(h.app.Calls("quit"), c.quits);
  }
}


// Identifies the attempt under way when a case sends its events.
struct Under {
  std::uint64_t generation = 0;
  std::uint64_t probe_attempt = 0;
  std::uint64_t attempt = 0;      // Of the current confirmation request.
  std::uint64_t old_attempt = 0;  // Of the one before it.
};
using Sent = std::vector<std::pair<std::string_view, json>>;  // Event names and argument lists.

json One(json payload) { return json::array({std::move(payload)}); }
json Host(std::string id, std::string incarnation) { return {{"hostId", id}, {"incarnation", incarnation}}; }
json Snap(json generation, json probe_attempt, json working, std::string id = "host-a",
          std::string incarnation = "load-1") {
  json out = {{"probeAttempt", probe_attempt}, {"generation", generation}, {"hostId", id}, {"incarnation", incarnation}};
  if (!working.is_discarded()) out["workingCount"] = working;
  return out;
}
json Rec(std::uint64_t generation, std::uint64_t attempt, std::string id = "host-a", std::string incarnation = "load-1") {
  return {{"generation", generation}, {"attempt", attempt}, {"hostId", id}, {"incarnation", incarnation}};
}
const json kMissing = json::value_t::discarded;

TEST(QuitHandshake, AnswersThatDoNotCountAreIgnored) {
  enum class Stage {
    kIdle,        // No host known yet; a host that counted would stop the no-host pass.
    kProbing,     // Second attempt (generation 2, probe attempt 2) waiting for host-a's count.
    kConfirming,  // host-a reported work and holds request 2; request 1 was acknowledged.
  };
  const struct {
    const char* name;
    Stage stage;
    std::function<Sent(const Under&)> send;
  } cases[] = {
      {"host ready with empty id", Stage::kIdle,
       [](const Under&) { return Sent{{kHostReadyEvent, One(Host("", "load-1"))}}; }},
      {"host ready with empty incarnation", Stage::kIdle,
       [](const Under&) { return Sent{{kHostReadyEvent, One(Host("host-a", ""))}}; }},
      {"host ready without argument", Stage::kIdle,
       [](const Under&) { return Sent{{kHostReadyEvent, json::array()}}; }},
      {"host ready as broken text", Stage::kIdle,
       [](const Under&) { return Sent{{kHostReadyEvent, json::array({R"({"hostId":"host-a",)"})}}; }},
      {"host ready with a numeric id", Stage::kIdle,
       [](const Under&) { return Sent{{kHostReadyEvent, One({{"hostId", 7}, {"incarnation", "load-1"}})}}; }},
      {"retired incarnation registering again", Stage::kIdle,
       [](const Under&) {
         return Sent{{kHostNotReadyEvent, One(Host("host-a", "load-1"))},
                     {kHostReadyEvent, One(Host("host-a", "load-1"))}};
       }},

      {"snapshot of an earlier generation", Stage::kProbing,
       [](const Under& u) { return Sent{{kSnapshotEvent, One(Snap(u.generation - 1, u.probe_attempt, 0))}}; }},
      {"snapshot of an earlier probe", Stage::kProbing,
       [](const Under& u) { return Sent{{kSnapshotEvent, One(Snap(u.generation, u.probe_attempt - 1, 0))}}; }},
      {"snapshot of generation 0", Stage::kProbing,
       [](const Under& u) { return Sent{{kSnapshotEvent, One(Snap(0, u.probe_attempt, 0))}}; }},
      {"snapshot of probe attempt 0", Stage::kProbing,
       [](const Under& u) { return Sent{{kSnapshotEvent, One(Snap(u.generation, 0, 0))}}; }},
      {"snapshot with empty id", Stage::kProbing,
       [](const Under& u) { return Sent{{kSnapshotEvent, One(Snap(u.generation, u.probe_attempt, 0, ""))}}; }},
      {"snapshot with empty incarnation", Stage::kProbing,
       [](const Under& u) {
         return Sent{{kSnapshotEvent, One(Snap(u.generation, u.probe_attempt, 0, "host-a", ""))}};
       }},
      {"snapshot without working count", Stage::kProbing,
       [](const Under& u) { return Sent{{kSnapshotEvent, One(Snap(u.generation, u.probe_attempt, kMissing))}}; }},
      {"snapshot with null working count", Stage::kProbing,
       [](const Under& u) { return Sent{{kSnapshotEvent, One(Snap(u.generation, u.probe_attempt, nullptr))}}; }},
      {"snapshot with negative working count", Stage::kProbing,
       [](const Under& u) { return Sent{{kSnapshotEvent, One(Snap(u.generation, u.probe_attempt, -1))}}; }},
      {"snapshot with fractional working count", Stage::kProbing,
       [](const Under& u) { return Sent{{kSnapshotEvent, One(Snap(u.generation, u.probe_attempt, 0.5))}}; }},
      {"snapshot with working count as text", Stage::kProbing,
       [](const Under& u) { return Sent{{kSnapshotEvent, One(Snap(u.generation, u.probe_attempt, "0"))}}; }},
      {"snapshot with negative generation", Stage::kProbing,
       [](const Under& u) { return Sent{{kSnapshotEvent, One(Snap(-2, u.probe_attempt, 0))}}; }},
      {"snapshot with fractional probe attempt", Stage::kProbing,
       [](const Under& u) { return Sent{{kSnapshotEvent, One(Snap(u.generation, 2.5, 0))}}; }},
      {"snapshot as a list", Stage::kProbing,
       [](const Under& u) {
         return Sent{{kSnapshotEvent, One(json::array({Snap(u.generation, u.probe_attempt, 0)}))}};
       }},
      {"snapshot from an unregistered host", Stage::kProbing,
       [](const Under& u) {
         return Sent{{kSnapshotEvent, One(Snap(u.generation, u.probe_attempt, 0, "host-z", "load-9"))}};
       }},

      {"receipt of attempt 0", Stage::kConfirming,
       [](const Under& u) { return Sent{{kReceivedEvent, One(Rec(u.generation, 0))}}; }},
      {"receipt of the earlier request", Stage::kConfirming,
       [](const Under& u) { return Sent{{kReceivedEvent, One(Rec(u.generation, u.old_attempt))}}; }},
      {"receipt from another host", Stage::kConfirming,
       [](const Under& u) { return Sent{{kReceivedEvent, One(Rec(u.generation, u.attempt, "host-b"))}}; }},
      {"receipt from another incarnation", Stage::kConfirming,
       [](const Under& u) { return Sent{{kReceivedEvent, One(Rec(u.generation, u.attempt, "host-a", "load-2"))}}; }},
      {"confirmed with attempt 0", Stage::kConfirming,
       [](const Under& u) { return Sent{{kConfirmedEvent, One(Rec(u.generation, 0))}}; }},
      {"confirmed for the earlier request", Stage::kConfirming,
       [](const Under& u) { return Sent{{kConfirmedEvent, One(Rec(u.generation, u.old_attempt))}}; }},
      {"confirmed for a later generation", Stage::kConfirming,
       [](const Under& u) { return Sent{{kConfirmedEvent, One(Rec(u.generation + 1, u.attempt))}}; }},
      {"confirmed with empty id", Stage::kConfirming,
       [](const Under& u) { return Sent{{kConfirmedEvent, One(Rec(u.generation, u.attempt, ""))}}; }},
      {"confirmed without argument", Stage::kConfirming,
       [](const Under&) { return Sent{{kConfirmedEvent, json::array()}}; }},
      {"cancel with attempt 0", Stage::kConfirming,
       [](const Under& u) { return Sent{{kCancelEvent, One(Rec(u.generation, 0))}}; }},
      {"cancel for the earlier request", Stage::kConfirming,
       [](const Under& u) { return Sent{{kCancelEvent, One(Rec(u.generation, u.old_attempt))}}; }},
      {"cancel with empty incarnation", Stage::kConfirming,
       [](const Under& u) { return Sent{{kCancelEvent, One(Rec(u.generation, u.attempt, "host-a", ""))}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h;
    FakePage& page = h.AddPage("host-a", "load-1", {.answers = false, .receipts = false});
    Under u;
    std::map<std::string_view, int> handled;
    if (c.stage != Stage::kIdle) {
      h.ReadyAll();
      handled[kHostReadyEvent] = 1;
    }
    if (c.stage == Stage::kProbing) {
      // A first attempt, cancelled, so that an earlier generation exists.
      ASSERT_TRUE(h.gate->BeforeClose());
      page.WaitSeen(kProbeEvent, 1);
      page.Send(kSnapshotEvent, page.Snapshot(1, 1, 3));
      const json request = page.WaitSeen(kConfirmEvent, 1);
      page.Send(kCancelEvent, page.Receipt(1, request.at("attempt")));
      ASSERT_FALSE(page.WaitSeen(kAbortedEvent, 1).is_null());
      handled[kSnapshotEvent] = 1;
      handled[kCancelEvent] = 1;
      ASSERT_TRUE(h.gate->BeforeClose());
      const json probe = page.WaitSeen(kProbeEvent, 2);
      u.generation = probe.at("generation");
      u.probe_attempt = probe.at("probeAttempt");
      ASSERT_EQ(u.generation, 2u);
      ASSERT_EQ(u.probe_attempt, 2u);
    }
    if (c.stage == Stage::kConfirming) {
      ASSERT_TRUE(h.gate->BeforeClose());
      page.WaitSeen(kProbeEvent, 1);
      page.Send(kSnapshotEvent, page.Snapshot(1, 1, 3));
      const json first = page.WaitSeen(kConfirmEvent, 1);
      page.Send(kReceivedEvent, page.Receipt(1, first.at("attempt")));
      ASSERT_TRUE(h.WaitHandled(kReceivedEvent, 1));
      // A repeated close request sends the request again, as a new one.
      ASSERT_TRUE(h.gate->BeforeClose());
      const json second = page.WaitSeen(kConfirmEvent, 2);
      u = {.generation = 1, .probe_attempt = 1, .attempt = second.at("attempt"), .old_attempt = first.at("attempt")};
      ASSERT_NE(u.attempt, u.old_attempt);
      handled[kSnapshotEvent] = 1;
      handled[kReceivedEvent] = 1;
    }

    for (const auto& [name, args] : c.send(u)) {
      h.hub.Emit(name, args);
      ASSERT_TRUE(h.WaitHandled(name, ++handled[name]));
    }
    EXPECT_EQ(h.app.Calls("quit"), 0);
    EXPECT_TRUE(page.Seen(kAbortedEvent).size() == (c.stage == Stage::kProbing ? 1u : 0u));

    switch (c.stage) {
      case Stage::kIdle:
        // No host counts: the close goes ahead at once.
        EXPECT_FALSE(h.gate->BeforeClose());
        ASSERT_EQ(h.app.Reports().size(), 1u);
        EXPECT_EQ(h.app.Reports()[0].reason, "no_host");
        break;
      case Stage::kProbing:
        EXPECT_TRUE(page.Seen(kConfirmEvent).size() == 1u);
        h.timers.Advance(kProbeDeadline);
        ASSERT_EQ(h.app.Reports().size(), 1u);
        EXPECT_EQ(h.app.Reports()[0].reason, "probe_deadline");
        EXPECT_EQ(h.app.Reports()[0].generation, 2u);
        break;
      case Stage::kConfirming:
        h.timers.Advance(kDeliveryDeadline);
        ASSERT_EQ(h.app.Reports().size(), 1u);
        EXPECT_EQ(h.app.Reports()[0].reason, "confirmation_delivery_timeout");
        break;
    }
  }
}


TEST(QuitHandshake, HostsComingAndGoing) {
  const struct {
    const char* name;
    std::function<void(Handshake&)> run;  // Ends once the outcome is due.
    const char* reason;
    const char* phase;
    int quits;
  } cases[] = {
      {"64 idle hosts grant the quit",
       [](Handshake& h) {
         for (int i = 0; i < 64; ++i) h.AddPage("host-" + std::to_string(i), "load-1");
         h.ReadyAll();
         ASSERT_TRUE(h.gate->BeforeClose());
         ASSERT_TRUE(h.app.WaitCalls("quit", 1));
       },
       "", "", 1},
      {"a 65th host leaves the registry incomplete: idle answers no longer grant",
       [](Handshake& h) {
         for (int i = 0; i < 65; ++i) h.AddPage("host-" + std::to_string(i), "load-1");
         h.ReadyAll();
         ASSERT_TRUE(h.gate->BeforeClose());
         ASSERT_TRUE(h.WaitHandled(kSnapshotEvent, 65));
         EXPECT_EQ(h.app.Calls("quit"), 0);
         h.timers.Advance(kProbeDeadline);
       },
       "probe_deadline", "probing", 1},
      {"a host registering during the probe makes every host answer again",
       [](Handshake& h) {
         FakePage& early = h.AddPage("host-a", "load-1", {.answers = false});
         h.ReadyAll();
         ASSERT_TRUE(h.gate->BeforeClose());
         early.WaitSeen(kProbeEvent, 1);
         FakePage& late = h.AddPage("host-b", "load-1");
         late.Ready();
         EXPECT_EQ(early.WaitSeen(kProbeEvent, 2), json({{"generation", 1}, {"probeAttempt", 2}}));
         ASSERT_TRUE(h.WaitHandled(kSnapshotEvent, 1));  // host-b's answer to probe 2
         early.Send(kSnapshotEvent, early.Snapshot(1, 1, 0));
         ASSERT_TRUE(h.WaitHandled(kSnapshotEvent, 2));
         EXPECT_EQ(h.app.Calls("quit"), 0);
         early.Send(kSnapshotEvent, early.Snapshot(1, 2, 0));
         ASSERT_TRUE(h.app.WaitCalls("quit", 1));
       },
       "", "", 1},
      {"a second close request while probing starts no second probe",
       [](Handshake& h) {
         FakePage& page = h.AddPage("host-a", "load-1", {.answers = false});
         h.ReadyAll();
         ASSERT_TRUE(h.gate->BeforeClose());
         ASSERT_TRUE(h.gate->BeforeClose());
         page.WaitSeen(kProbeEvent, 1);
         // An answer to the first probe still counts.
         page.Send(kSnapshotEvent, page.Snapshot(1, 1, 0));
         ASSERT_TRUE(h.app.WaitCalls("quit", 1));
         EXPECT_EQ(page.Seen(kProbeEvent).size(), 1u);
       },
       "", "", 1},
      {"the last host leaving",
       [](Handshake& h) {
         FakePage& page = h.AddPage("host-a", "load-1", {.answers = false});
         h.ReadyAll();
         ASSERT_TRUE(h.gate->BeforeClose());
         page.WaitSeen(kProbeEvent, 1);
         page.NotReady();
         ASSERT_TRUE(h.WaitHandled(kHostNotReadyEvent, 1));
         h.timers.Advance(kHostDepartedDelay - 1ms);
         EXPECT_TRUE(h.app.Reports().empty());
         h.timers.Advance(1ms);
       },
       "host_departed", "probing", 1},
      {"the last host leaving and another coming back in time",
       [](Handshake& h) {
         FakePage& page = h.AddPage("host-a", "load-1", {.answers = false});
         h.ReadyAll();
         ASSERT_TRUE(h.gate->BeforeClose());
         page.WaitSeen(kProbeEvent, 1);
         page.NotReady();
         ASSERT_TRUE(h.WaitHandled(kHostNotReadyEvent, 1));
         FakePage& reload = h.AddPage("host-a", "load-2", {.answers = false});
         reload.Ready();
         ASSERT_TRUE(h.WaitHandled(kHostReadyEvent, 2));
         h.timers.Advance(kHostDepartedDelay);
         EXPECT_TRUE(h.app.Reports().empty());
         h.timers.Advance(kProbeDeadline);
       },
       "probe_deadline", "probing", 1},
      {"a busy host leaving while the rest are idle",
       [](Handshake& h) {
         h.AddPage("host-a", "load-1");
         FakePage& quiet = h.AddPage("host-b", "load-1", {.answers = false});
         h.ReadyAll();
         ASSERT_TRUE(h.gate->BeforeClose());
         ASSERT_TRUE(h.WaitHandled(kSnapshotEvent, 1));
         EXPECT_EQ(h.app.Calls("quit"), 0);
         quiet.NotReady();
         ASSERT_TRUE(h.app.WaitCalls("quit", 1));
       },
       "", "", 1},
      {"the dialog host leaving hands the dialog to another",
       [](Handshake& h) {
         FakePage& busy = h.AddPage("host-a", "load-1", {.working = 3, .receipts = false});
         FakePage& other = h.AddPage("host-b", "load-1", {.answer = Answer::kConfirm});
         h.ReadyAll();
         ASSERT_TRUE(h.gate->BeforeClose());
         ASSERT_TRUE(h.WaitHandled(kSnapshotEvent, 2));
         busy.WaitSeen(kConfirmEvent, 1);
         busy.NotReady();
         const json request = other.WaitSeen(kConfirmEvent, 1);
         EXPECT_EQ(request.at("workingCount"), 3);
         EXPECT_EQ(request.at("hostId"), "host-b");
         ASSERT_TRUE(h.app.WaitCalls("quit", 1));
         h.timers.Advance(kDeliveryDeadline);
       },
       "", "", 1},
      {"the window context missing",
       [](Handshake& h) {
         h.AddPage("host-a", "load-1");
         h.ReadyAll();
         h.app.SetRuntime(false);
         ASSERT_TRUE(h.gate->BeforeClose());
         EXPECT_TRUE(h.pages[0]->Seen(kProbeEvent).empty());
       },
       "runtime_unavailable", "probing", 1},
      {"the confirmation cannot be presented",
       [](Handshake& h) {
         FakePage& page = h.AddPage("host-a", "load-1", {.answers = false});
         h.ReadyAll();
         ASSERT_TRUE(h.gate->BeforeClose());
         page.WaitSeen(kProbeEvent, 1);
         h.app.SetRuntime(false);
         page.Send(kSnapshotEvent, page.Snapshot(1, 1, 2));
         ASSERT_TRUE(h.app.WaitCalls("quit", 1));
         EXPECT_TRUE(page.Seen(kConfirmEvent).empty());
       },
       "confirmation_unavailable", "active_pending", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h;
    c.run(h);
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<FailOpen> reports = h.app.Reports();
    if (*c.reason == '\0') {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].reason, c.reason);
      EXPECT_EQ(reports[0].phase, c.phase);
    }
    EXPECT_EQ(h.app.Calls("quit"), c.quits);
  }
}

TEST(QuitHandshake, AfterBeginShutdownEveryCloseIsAllowedAndEventsAreIgnored) {
  enum class Stage { kIdle, kProbing, kConfirming, kFinalizing };
  const struct {
    const char* name;
    Stage stage;
  } cases[] = {
      {"idle", Stage::kIdle},
      {"probing", Stage::kProbing},
      {"confirming", Stage::kConfirming},
      {"finalizing", Stage::kFinalizing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h;
    FakePage& page = h.AddPage("host-a", "load-1", {.answers = false, .receipts = false});
    h.ReadyAll();
    json request;
    if (c.stage != Stage::kIdle) {
      ASSERT_TRUE(h.gate->BeforeClose());
      page.WaitSeen(kProbeEvent, 1);
    }
    if (c.stage == Stage::kConfirming) {
      page.Send(kSnapshotEvent, page.Snapshot(1, 1, 3));
      request = page.WaitSeen(kConfirmEvent, 1);
    }
    if (c.stage == Stage::kFinalizing) {
      page.Send(kSnapshotEvent, page.Snapshot(1, 1, 0));
      ASSERT_TRUE(h.app.WaitCalls("quit", 1));
    }
    const int quits = h.app.Calls("quit");
    const int visual = h.app.Calls("begin_visual_shutdown");

    EXPECT_FALSE(h.gate->ShutdownStarted());
    EXPECT_TRUE(h.gate->BeginShutdown());
    EXPECT_TRUE(h.gate->ShutdownStarted());
    EXPECT_FALSE(h.gate->BeginShutdown());
    EXPECT_FALSE(h.gate->BeforeClose());

    // Answers, new hosts and timers all come too late.
    page.Send(kSnapshotEvent, page.Snapshot(1, 1, 0));
    if (!request.is_null()) {
      page.Send(kReceivedEvent, page.Receipt(1, request.at("attempt")));
      page.Send(kConfirmedEvent, page.Receipt(1, request.at("attempt")));
      ASSERT_TRUE(h.WaitHandled(kConfirmedEvent, 1));
    }
    FakePage& late = h.AddPage("host-b", "load-1");
    late.Ready();
    page.NotReady();
    ASSERT_TRUE(h.WaitHandled(kHostReadyEvent, 2));
    ASSERT_TRUE(h.WaitHandled(kHostNotReadyEvent, 1));
    h.timers.Advance(10s);
    EXPECT_FALSE(h.gate->BeforeClose());
    EXPECT_FALSE(h.gate->BeforeClose());

    EXPECT_TRUE(h.app.Reports().empty());
    EXPECT_EQ(h.app.Calls("quit"), quits);
    EXPECT_EQ(h.app.Calls("begin_visual_shutdown"), visual);
    EXPECT_TRUE(late.Seen(kProbeEvent).empty());
    EXPECT_EQ(page.Seen(kProbeEvent).size(), c.stage == Stage::kIdle ? 0u : 1u);
  }
}

class QuitGateDefaults : public applog::CapturedLogTest {};

TEST_F(QuitGateDefaults, SilentHostFailsOpenOnTheRealTimerAndWarns) {
  Handshake h(Options{.after_func = {}, .report_fail_open = DefaultFailOpenReport}, /*default_timer=*/true);
  h.AddPage("host-a", "load-1", {.answers = false});
  h.ReadyAll();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.gate->BeforeClose());
  ASSERT_TRUE(h.app.WaitCalls("quit", 1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kProbeDeadline);
  EXPECT_NE(sink_.All().find(
                "[be][warn] app: quit: renderer gate failed open phase=probing generation=1 reason=probe_deadline"),
            std::string::npos)
      << sink_.All();
}

}  // namespace
}  // namespace zolt::quitgate
