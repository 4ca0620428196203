#include "backend/modules/runtimecontext/report/snapshot.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/primitives/safego/safego.h"

namespace zolt::runtimecontext {
namespace {

Provider Fixed(std::string id, Section section) {
  return {id, [section](const ctx::Context&) { return section; }};
}

TEST(Assemble, SortsByIdFillsIdsAndContainsSlowAndPanickingProviders) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::vector<Provider> providers = {
      Fixed("node", {.id = "node", .title = "Node"}),
      Fixed("account", {.title = "Account"}),  // No id of its own.
      {"kernel", [released](const ctx::Context&) -> Section {
         released.wait();  // Past the budget: held until the test ends.
         return {.id = "kernel"};
       }},
      {"hub", [](const ctx::Context&) -> Section { throw std::runtime_error("boom"); }},
  };
  const Snapshot snapshot = Assemble(ctx::Context::Background(), [] { return std::int64_t{42}; }, providers);
  release.set_value();

  ASSERT_EQ(snapshot.sections.size(), 4u);
  EXPECT_EQ(snapshot.generated_at_ms, 42);
  const struct {
    std::string id;
    bool degraded;
    std::string reason;
  } want[] = {
      {"account", false, ""},
      {"hub", true, "provider panicked (panic)"},
      {"kernel", true, "provider exceeded its time budget"},
      {"node", false, ""},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(snapshot.sections[i].id, want[i].id);
    EXPECT_EQ(snapshot.sections[i].degraded, want[i].degraded);
    EXPECT_EQ(snapshot.sections[i].degraded_reason, want[i].reason);
  }
  EXPECT_EQ(Assemble(ctx::Context::Background(), nullptr, {}).sections.size(), 0u);
}

TEST(Assemble, RedactsCredentialsInTheTexts) {
  const struct {
    const char* name;
    std::string value;
    std::string want;
  } cases[] = {
      {"bearer", "auth: Bearer abcdef123456", "auth: [redacted]"},
      {"bearer of any case", "BEARER abcdef123456 tail", "[redacted] tail"},
      {"bearer too short", "auth: Bearer abc1234", "auth: Bearer abc1234"},
      {"provider key", "key sk-proj-abcdefgh12", "key [redacted]"},
      {"no credential", "plain words", "plain words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Snapshot snapshot =
        Assemble(ctx::Context::Background(), nullptr,
                 {Fixed("s", {.id = "s", .signals = {{.key = "s.v", .value = c.value}},
                              .checks = {{.id = "runtime.s", .detail = c.value, .values = {{"k", c.value}}}}})});
    EXPECT_EQ(snapshot.SignalValue("s", "s.v"), c.want);
    EXPECT_EQ(snapshot.sections[0].checks[0].detail, c.want);
    EXPECT_EQ(snapshot.sections[0].checks[0].values.at("k"), c.want);
  }
}

TEST(Checks, DegradedSectionsWarnFirstAndFindingsSortBySeverity) {
  const Snapshot snapshot{.sections = {
                              {.id = "a", .degraded = true},
                              {.id = "b",
                               .checks = {{.id = "p", .severity = "pass"},
                                          {.id = "f", .severity = "fail"},
                                          {.id = "i", .severity = "info"},
                                          {.id = "w", .severity = "warn"}}},
                          }};
  const std::vector<Check> findings = Checks(snapshot);
  std::vector<std::string> ids;
  for (const Check& c : findings) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"f", "runtime.provider.degraded.a", "w", "i", "p"}));
  EXPECT_EQ(findings[1].title, "a could not be read");
  EXPECT_EQ(findings[1].detail,
            "This part of the runtime configuration is unknown for this read: the provider returned no result. Treat "
            "its values as unavailable rather than as defaults.");
}

TEST(Render, WritesEachAudiencesSignalsChainsAndNotes) {
  const Snapshot snapshot{.sections = {
                              {.id = "gone", .degraded = true, .degraded_reason = "why"},
                              {.id = "hub",
                               .signals = {{.key = "hub.a", .value = "1", .source = "src", .scope = "ambient"},
                                           {.key = "hub.o", .value = "2", .scope = "on_request"},
                                           {.key = "hub.both", .value = "3"}},
                               .checks = {{.id = "runtime.ok", .severity = "pass", .detail = "fine"}},
                               .hub = Resolution{.value = "https://b",
                                                 .source = "account",
                                                 .candidates = {{.source = "operator_env", .label = "ZOLT_HUB_URL"},
                                                                {.source = "account", .value = "https://b", .chosen = true},
                                                                {.source = "build_default", .label = "build default",
                                                                 .value = "https://c", .skipped = "outranked by account"},
                                                                {.source = "x", .skipped = "value is not an absolute http(s) URL"}}}},
                          }};
  const std::string ambient = Render(snapshot, false);
  const std::string on_request = Render(snapshot, true);
  const std::string shared =
      "Zolt desktop runtime configuration (authoritative standing state):"
      "\n[gone] unavailable for this read (why)";
  EXPECT_EQ(ambient.rfind(shared, 0), 0u) << ambient;
  EXPECT_NE(ambient.find("\n- hub.a: 1 (source: src)\n- hub.both: 3\n"), std::string::npos) << ambient;
  EXPECT_EQ(ambient.find("hub.o"), std::string::npos);
  EXPECT_NE(on_request.find("\n- hub.o: 2\n- hub.both: 3\n"), std::string::npos) << on_request;
  EXPECT_EQ(on_request.find("hub.a"), std::string::npos);
  EXPECT_NE(ambient.find("\n- hub.chain: ZOLT_HUB_URL=unset; account=https://b (chosen); build default=https://c "
                         "(outranked by account); x=invalid (value is not an absolute http(s) URL)\n"),
            std::string::npos)
      << ambient;
  EXPECT_NE(ambient.find("\nFindings:\n- [warn] runtime.provider.degraded.gone: "), std::string::npos) << ambient;
  EXPECT_EQ(ambient.find("runtime.ok"), std::string::npos) << "passes are left out";
  EXPECT_NE(ambient.rfind("\n- This block deliberately omits who the user is."), std::string::npos);
  EXPECT_NE(on_request.rfind("\n- A hub resolved from the signed-in account"), std::string::npos);
  EXPECT_EQ(Render(snapshot, false), ambient) << "no timestamp: renders repeat";
  EXPECT_NE(Render(Snapshot{}, false).find("\nFindings: none — the configuration above is complete and consistent."
                                           "\nHow to use this:"),
            std::string::npos);
}

TEST(Cache, OneAssemblyPerGenerationAndInvalidationStartsANewOne) {
  std::atomic<int> assemblies{0};
  std::int64_t now = 1000;
  Cache cache(
      [&](const ctx::Context&) {
        const int n = ++assemblies;
        return Snapshot{.generated_at_ms = n};
      },
      std::chrono::milliseconds(15000), [&] { return now; });
  EXPECT_EQ(cache.Get(ctx::Context::Background()).generated_at_ms, 1);
  EXPECT_EQ(cache.Get(ctx::Context::Background()).generated_at_ms, 1) << "fresh: cached";
  now += 15000;
  EXPECT_EQ(cache.Get(ctx::Context::Background()).generated_at_ms, 2) << "as old as the lifetime: stale";
  cache.Invalidate();
  EXPECT_EQ(cache.Get(ctx::Context::Background()).generated_at_ms, 3);
}

TEST(Cache, ReadersShareAFlightAndACancelledWaiterGetsAnEmptySnapshot) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> assemblies{0};
  Cache cache(
      [&](const ctx::Context&) {
        if (++assemblies == 1) {
          entered.set_value();
          released.wait();
        }
        return Snapshot{.sections = {{.id = "s"}}};
      },
      std::chrono::milliseconds(15000));
  std::promise<Snapshot> first;
  safego::Go("cache-reader", [&] { first.set_value(cache.Get(ctx::Context::Background())); });
  entered.get_future().wait();

  const ctx::Cancelable cancelled = ctx::WithCancel(ctx::Context::Background());
  cancelled.cancel();
  EXPECT_TRUE(cache.Get(cancelled.context).sections.empty());

  std::promise<Snapshot> second;
  safego::Go("cache-waiter", [&] { second.set_value(cache.Get(ctx::Context::Background())); });
  release.set_value();
  EXPECT_EQ(first.get_future().get().sections.size(), 1u);
  EXPECT_EQ(second.get_future().get().sections.size(), 1u);
  EXPECT_EQ(assemblies.load(), 1);
}

}  // namespace
}  // namespace zolt::runtimecontext
