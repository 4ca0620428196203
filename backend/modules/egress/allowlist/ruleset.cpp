#include "backend/modules/egress/allowlist/ruleset.h"

#include "backend/modules/egress/allowlist/canonical_host.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::egress {
namespace {

void KeepStronger(std::map<std::string, std::string, std::less<>>& table, const std::string& key,
                  std::string_view source) {
  auto [it, inserted] = table.try_emplace(key, source);
  if (!inserted && SourceRank(source) > SourceRank(it->second)) it->second = std::string(source);
}

}  // namespace

int SourceRank(std::string_view source) {
  if (source == kSourceBaseline) return 1;
  if (source == kSourceUser) return 2;
  if (source == kSourceManaged) return 3;
  return 0;
}

void Ruleset::Add(const std::vector<std::string>& entries, std::string_view source) {
  for (const std::string& raw : entries) {
    const std::string_view entry = utf8::TrimUnicodeSpace(raw);
    if (!entry.empty()) AddOne(entry, source);
  }
}

void Ruleset::AddOne(std::string_view entry, std::string_view source) {
  const auto invalid = [&] { invalid_.push_back({std::string(entry), std::string(source)}); };
  if (entry.find('/') != std::string_view::npos) {
    auto prefix = ParsePrefix(entry);
    if (!prefix) return invalid();
    cidrs_.push_back({*prefix, std::string(source)});
    return;
  }
  if (entry.size() >= 2 && entry.starts_with("*.")) {
    auto rest = CanonicalHost(entry.substr(2));
    if (!rest || IsCanonicalIP(*rest)) return invalid();
    KeepStronger(wildcard_, *rest, source);
    return;
  }
  auto host = CanonicalHost(entry);
  if (!host) return invalid();
  KeepStronger(IsCanonicalIP(*host) ? ips_ : exact_, *host, source);
}

Decision Ruleset::Decide(std::string_view host) const {
  auto canonical = CanonicalHost(host);
  if (!canonical) return {false, "", std::string(host)};
  Decision refused{false, "", *canonical};
  const std::string* winner = nullptr;
  if (auto ip = ParseIP(*canonical)) {
    if (auto it = ips_.find(*canonical); it != ips_.end()) return {true, it->second, *canonical};
    for (const Cidr& cidr : cidrs_) {
      if (!cidr.prefix.Contains(*ip)) continue;
      if (winner == nullptr || SourceRank(cidr.source) > SourceRank(*winner)) winner = &cidr.source;
    }
  } else {
    if (auto it = exact_.find(*canonical); it != exact_.end()) winner = &it->second;
    std::string_view rest = *canonical;
    for (auto dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
      rest.remove_prefix(dot + 1);
      auto it = wildcard_.find(rest);
      if (it == wildcard_.end()) continue;
      if (winner == nullptr || SourceRank(it->second) > SourceRank(*winner)) winner = &it->second;
    }
  }
  if (winner == nullptr) return refused;
  return {true, *winner, *canonical};
}

Ruleset EffectiveRules(const std::vector<std::string>& baseline, const std::vector<std::string>& user,
                       const std::vector<std::string>& managed, bool locked) {
  Ruleset rules;
  rules.Add(baseline, kSourceBaseline);
  if (!locked) rules.Add(user, kSourceUser);
  rules.Add(managed, kSourceManaged);
  return rules;
}

const std::vector<std::string>& BuiltinBaseline() {
  static const std::vector<std::string> kBaseline = {"zolt.dev", "*.zolt.dev", "update.zolt.dev",
                                                      "*.update.zolt.dev"};
  return kBaseline;
}

bool AllowOnceSet::Add(std::string_view host) {
  auto canonical = CanonicalHost(host);
  if (!canonical) return false;
  std::lock_guard lock(mu_);
  hosts_.insert(std::move(*canonical));
  return true;
}

bool AllowOnceSet::Has(std::string_view host) const {
  auto canonical = CanonicalHost(host);
  if (!canonical) return false;
  std::lock_guard lock(mu_);
  return hosts_.contains(*canonical);
}

Decision DecideWith(const Ruleset& rules, const AllowOnceSet* allow_once, std::string_view host) {
  Decision decision = rules.Decide(host);
  if (decision.allowed || allow_once == nullptr || !allow_once->Has(host)) return decision;
  return {true, std::string(kSourceAllowOnce), decision.host};
}

}  // namespace zolt::egress
