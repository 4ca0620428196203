// What the two per-request policy decisions cost. An egress decision over an
// allow-list of 1,000 rules (exact hosts, wildcards, addresses and prefixes)
// and a permission evaluation over 512 user rules, each against a lookup of
// the same host or path in a hash set. Each side times a batch, alternating
// within one run (x_<baseline>).

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "backend/modules/egress/allowlist/ruleset.h"
#include "backend/modules/permissions/rules/rules.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"

namespace {

using zolt::bench::Die;
using zolt::bench::Interleaved;
using zolt::bench::TimeNs;

constexpr int kBatch = 1000;

void BM_EgressDecision(benchmark::State& state) {
  std::vector<std::string> entries;
  for (int i = 0; i < 400; ++i) entries.push_back(fmt::format("host{}.example.com", i));
  for (int i = 0; i < 400; ++i) entries.push_back(fmt::format("*.zone{}.example.org", i));
  for (int i = 0; i < 100; ++i) entries.push_back(fmt::format("10.{}.0.1", i));
  for (int i = 0; i < 100; ++i) entries.push_back(fmt::format("172.{}.0.0/16", i));
  const zolt::egress::Ruleset rules = zolt::egress::EffectiveRules({}, entries, {}, false);
  const std::string host = "api.deep.zone399.example.org";
  if (!rules.Decide(host).allowed) Die("host not allowed");
  const std::unordered_set<std::string> set(entries.begin(), entries.end());
  Interleaved(
      state, "hash_set",
      [&] {
        return TimeNs([&] {
          for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(rules.Decide(host).allowed);
        });
      },
      [&] {
        return TimeNs([&] {
          for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(set.contains(host));
        });
      });
}

void BM_PermissionEvaluate(benchmark::State& state) {
  zolt::permissions::StoreFile store;
  for (int i = 0; i < 512; ++i) {
    store.user_rules.push_back({fmt::format("r{}", i), i % 2 ? "Edit" : "", fmt::format("/work/p{}/**", i),
                                i % 3 ? "allow" : "deny", "", i});
  }
  store.workspaces["/work/p511"] = {true, 1, {}};
  const std::string path = "/work/p511/src/main.cpp";
  if (zolt::permissions::Evaluate(store, {}, "file", "Edit", path, "/work/p511").rule_id != "r511") {
    Die("unexpected deciding rule");
  }
  const std::unordered_set<std::string> set = {path};
  Interleaved(
      state, "hash_set",
      [&] {
        return TimeNs([&] {
          for (int i = 0; i < kBatch; ++i) {
            benchmark::DoNotOptimize(zolt::permissions::Evaluate(store, {}, "file", "Edit", path, "/work/p511"));
          }
        });
      },
      [&] {
        return TimeNs([&] {
          for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(set.contains(path));
        });
      });
}

BENCHMARK(BM_EgressDecision)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PermissionEvaluate)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
