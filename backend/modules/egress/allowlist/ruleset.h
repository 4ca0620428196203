#pragma once
// The compiled egress allow-list and its decision for one host, and the
// process-local allow-once set of an approval broker.
//
//   Ruleset rules = EffectiveRules(kBaseline, user, managed, locked);
//   Decision d = DecideWith(rules, &allow_once, "api.example.com:443");
//
// A Ruleset is built once and only read afterwards: decisions need no lock.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/modules/egress/allowlist/ip_address.h"

namespace zolt::egress {

inline constexpr std::string_view kSourceBaseline = "baseline";
inline constexpr std::string_view kSourceUser = "user";
inline constexpr std::string_view kSourceManaged = "managed";
inline constexpr std::string_view kSourceAllowOnce = "allow_once";

// baseline 1, user 2, managed 3, anything else 0.
int SourceRank(std::string_view source);

struct InvalidEntry {
  std::string entry;  // Trimmed, as written.
  std::string source;
  bool operator==(const InvalidEntry&) const = default;
};

struct Decision {
  bool allowed = false;
  std::string source;  // Of the winning rule, "allow_once", or empty.
  std::string host;    // Canonical, or the input unchanged when it has none.
  bool operator==(const Decision&) const = default;
};

class Ruleset {
 public:
  // Adds each trimmed, non-empty entry: "a/b" a CIDR prefix, "*.domain" a
  // wildcard of every host below domain, else an exact host or address. An
  // entry that is not a valid rule goes to Invalid(). On a key already
  // present the higher-ranked source stays.
  void Add(const std::vector<std::string>& entries, std::string_view source);
  std::vector<InvalidEntry> Invalid() const { return invalid_; }

  // An address: an exact address entry decides alone, else the containing
  // prefix of highest rank (earliest on a tie). A name: the exact entry, then
  // wildcards of each parent domain, a later one winning only on a strictly
  // higher rank.
  Decision Decide(std::string_view host) const;

 private:
  struct Cidr {
    IPPrefix prefix;
    std::string source;
  };
  void AddOne(std::string_view entry, std::string_view source);

  std::map<std::string, std::string, std::less<>> exact_;
  std::map<std::string, std::string, std::less<>> wildcard_;
  std::map<std::string, std::string, std::less<>> ips_;
  std::vector<Cidr> cidrs_;
  std::vector<InvalidEntry> invalid_;
};

// The baseline entries with source "baseline", then (unless locked) the
// user's with "user", then the managed ones with "managed".
Ruleset EffectiveRules(const std::vector<std::string>& baseline, const std::vector<std::string>& user,
                       const std::vector<std::string>& managed, bool locked);

// The built-in baseline: the maker's service and update domains, each as a
// host and as a wildcard of its subdomains.
const std::vector<std::string>& BuiltinBaseline();

// Hosts granted for one listener generation of the egress proxy.
// Thread-safety: any thread.
class AllowOnceSet {
 public:
  // False (nothing added) when the host has no canonical form.
  bool Add(std::string_view host);
  bool Has(std::string_view host) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> hosts_;  // Guarded by mu_.
};

// The ruleset's decision; a refusal becomes an "allow_once" allowance when
// `allow_once` (may be null) holds the host.
Decision DecideWith(const Ruleset& rules, const AllowOnceSet* allow_once, std::string_view host);

}  // namespace zolt::egress
