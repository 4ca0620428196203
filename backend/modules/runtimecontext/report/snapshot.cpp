#include "backend/modules/runtimecontext/report/snapshot.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "backend/contract/clock/clock.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::runtimecontext {
namespace {

constexpr std::chrono::milliseconds kProviderBudget{250};
// How often a waiter on another caller's assembly looks at its own context.
constexpr std::chrono::milliseconds kWaiterCheck{10};

// Credentials that may appear in a section's texts: an HTTP bearer credential
// and an AI provider's secret key. Replaced whole.
const RE2& BearerPattern() {
  static const RE2 pattern(R"((?i)\bBearer\s+[A-Za-z0-9._~+/=-]{8,})");
  return pattern;
}
const RE2& ProviderKeyPattern() {
  static const RE2 pattern(R"(\bsk-[A-Za-z0-9]+-?[A-Za-z0-9_-]{6,})");
  return pattern;
}

void Redact(std::string& text) {
  if (text.empty()) return;
  RE2::GlobalReplace(&text, BearerPattern(), "[redacted]");
  RE2::GlobalReplace(&text, ProviderKeyPattern(), "[redacted]");
}

void Sanitize(Section& section) {
  Redact(section.title);
  Redact(section.degraded_reason);
  for (Signal& signal : section.signals) Redact(signal.value);
  for (Check& check : section.checks) {
    Redact(check.title);
    Redact(check.detail);
    Redact(check.suggestion);
    for (auto& [key, value] : check.values) Redact(value);
  }
  if (section.hub) {
    Redact(section.hub->value);
    Redact(section.hub->label);
    for (Candidate& candidate : section.hub->candidates) {
      Redact(candidate.label);
      Redact(candidate.value);
    }
  }
}

Section DegradedSection(std::string id, std::string reason) {
  return {.id = std::move(id), .degraded = true, .degraded_reason = std::move(reason)};
}

// Where the sections of one assembly meet: each provider's task puts its
// section here; the assembly takes as many as it started.
struct Arrivals {
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<Section> sections;  // Guarded by mu.
};

// One provider within its budget. A late provider keeps running on its task
// and its section is dropped.
Section CollectOne(const ctx::Context& context, const Provider& provider) {
  const ctx::Cancelable bounded = ctx::WithTimeout(context, kProviderBudget);
  struct Slot {
    std::mutex mu;
    std::condition_variable filled;
    std::optional<Section> section;  // Guarded by mu.
  };
  auto slot = std::make_shared<Slot>();
  safego::Go("runtime-provider", [slot, provider, run = bounded.context] {
    const auto fill = [&slot](Section section) {
      const std::lock_guard lock(slot->mu);
      slot->section = std::move(section);
      slot->filled.notify_all();
    };
    try {
      fill(provider.collect(run));
    } catch (...) {
      // The section first, so the assembly need not wait for the report;
      // then the panic goes on to the task's own logging and reporting.
      fill(DegradedSection(provider.id, "provider panicked (panic)"));
      throw;
    }
  });
  std::unique_lock lock(slot->mu);
  const bool in_time = slot->filled.wait_for(lock, kProviderBudget, [&] { return slot->section.has_value(); });
  bounded.cancel();
  if (!in_time) return DegradedSection(provider.id, "provider exceeded its time budget");
  Section section = std::move(*slot->section);
  if (section.id.empty()) section.id = provider.id;
  return section;
}

std::string ChainText(const Resolution& resolution) {
  if (resolution.candidates.empty()) return "no candidates";
  std::string text;
  for (const Candidate& c : resolution.candidates) {
    if (!text.empty()) text += "; ";
    const std::string& name = c.label.empty() ? c.source : c.label;
    if (c.chosen) {
      text += name + "=" + c.value + " (chosen)";
    } else if (!c.skipped.empty() && !c.value.empty()) {
      text += name + "=" + c.value + " (" + c.skipped + ")";
    } else if (!c.skipped.empty()) {
      text += name + "=invalid (" + c.skipped + ")";
    } else {
      text += name + "=unset";
    }
  }
  return text;
}

constexpr std::string_view kGeneralNotes[] = {
    "This block is live local truth, not a guess. Prefer it over any assumption about how this machine is configured.",
    "Never invent configuration key names. If a value is not listed here, say it is not listed rather than naming a "
    "variable.",
    "A2A_HUB_URL belongs to the standalone Node wextorn only. The Zolt kernel reads ZOLT_HUB_URL, then the deprecated "
    "TOLLAN_HUB_URL. Do not tell the user to set A2A_HUB_URL for kernel behaviour.",
    "Do not claim a restart is required unless a finding below says so.",
};
constexpr std::string_view kAmbientNotes[] = {
    "Run ordinary tasks with the tools and inputs already available. Read more configuration only when the user asks "
    "for a configuration fact missing here or a tool failure explicitly identifies a required setting missing from "
    "this snapshot.",
    "This block deliberately omits who the user is. For a requested configuration fact or signed-in Tollan identity "
    "unavailable here, use zolt_runtime_config subject to the current approval policy.",
};
constexpr std::string_view kOnRequestNotes[] = {
    "This snapshot is INTERNAL vocabulary. Translate before answering: a person has an account, a device, AI "
    "services, and their own assets — they do not have a \"gateway key\", an \"unclaimed node\", or \"instances\". "
    "Never quote those terms at the user as if they were something to act on.",
    "A value you did not read is NOT a value of \"no\". A field that says it was not read yet names the tool that "
    "reads it — call that tool, or say you did not check. Never report unread as absent.",
    "When you lack a tool for what was asked, say where the user does it and stop. Do not assemble a reason out of "
    "configuration you happen to see: a missing capability is not evidence of a missing prerequisite, and a wrong "
    "prerequisite sends the user to fix something that is not broken.",
    "A missing gateway key does not mean models are unavailable: the built-in model is a separate credential, "
    "reported beside it. Read both before concluding anything about model access, and note that neither is "
    "involved in publishing assets.",
    "A hub resolved from the signed-in account is already configured — do not ask the user to set it by hand, and "
    "do not claim a restart is required unless the runtime.daemon.hub_stale finding is listed above.",
};

}  // namespace

bool InRender(std::string_view scope, bool on_request) {
  if (scope == kScopeAmbient) return !on_request;
  if (scope == kScopeOnRequest) return on_request;
  return true;
}

int Rank(std::string_view severity) {
  if (severity == "fail") return 3;
  if (severity == "warn") return 2;
  if (severity == "info") return 1;
  return 0;
}

Snapshot Snapshot::ForAudience(bool on_request) const {
  Snapshot narrowed{.generated_at_ms = generated_at_ms, .sections = sections, .on_demand = on_request};
  for (Section& section : narrowed.sections) {
    std::erase_if(section.signals, [&](const Signal& s) { return !InRender(s.scope, on_request); });
  }
  return narrowed;
}

std::string Snapshot::SignalValue(std::string_view section_id, std::string_view key) const {
  for (const Section& section : sections) {
    if (section.id != section_id) continue;
    for (const Signal& signal : section.signals) {
      if (signal.key == key) return signal.value;
    }
  }
  return {};
}

Snapshot Assemble(const ctx::Context& context, const std::function<std::int64_t()>& now_ms,
                  const std::vector<Provider>& providers) {
  Snapshot snapshot;
  if (now_ms) snapshot.generated_at_ms = now_ms();
  auto arrivals = std::make_shared<Arrivals>();
  std::size_t started = 0;
  for (const Provider& provider : providers) {
    if (!provider.collect) continue;
    ++started;
    safego::Go("runtime-collect", [arrivals, provider, context] {
      Section section = CollectOne(context, provider);
      const std::lock_guard lock(arrivals->mu);
      arrivals->sections.push_back(std::move(section));
      arrivals->arrived.notify_all();
    });
  }
  {
    std::unique_lock lock(arrivals->mu);
    arrivals->arrived.wait(lock, [&] { return arrivals->sections.size() == started; });
    snapshot.sections = std::move(arrivals->sections);
  }
  std::stable_sort(snapshot.sections.begin(), snapshot.sections.end(),
                   [](const Section& a, const Section& b) { return a.id < b.id; });
  for (Section& section : snapshot.sections) Sanitize(section);
  return snapshot;
}

std::vector<Check> Checks(const Snapshot& snapshot) {
  std::vector<Check> findings;
  for (const Section& section : snapshot.sections) {
    if (section.degraded) {
      const std::string name = section.title.empty() ? section.id : section.title;
      const std::string reason =
          section.degraded_reason.empty() ? "the provider returned no result" : section.degraded_reason;
      findings.push_back({
          .id = "runtime.provider.degraded." + section.id,
          .title = name + " could not be read",
          .severity = "warn",
          .detail = "This part of the runtime configuration is unknown for this read: " + reason +
                    ". Treat its values as unavailable rather than as defaults.",
          .suggestion = "Retry the read; if it keeps failing, copy the diagnostic bundle from Settings → Advanced.",
          .copy_key = "provider.degraded",
          .values = {{"section", name}, {"reason", reason}},
      });
    }
    findings.insert(findings.end(), section.checks.begin(), section.checks.end());
  }
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Check& a, const Check& b) { return Rank(a.severity) > Rank(b.severity); });
  return findings;
}

std::string Render(const Snapshot& snapshot, bool on_request) {
  const Snapshot narrowed = snapshot.ForAudience(on_request);
  std::string text = "Zolt desktop runtime configuration (authoritative standing state):";
  for (const Section& section : narrowed.sections) {
    if (section.degraded) {
      text += "\n[" + section.id + "] unavailable for this read (" + section.degraded_reason + ")";
      continue;
    }
    for (const Signal& signal : section.signals) {
      text += "\n- " + signal.key + ": " + signal.value;
      if (!signal.source.empty()) text += " (source: " + signal.source + ")";
    }
    if (section.hub) text += "\n- " + section.id + ".chain: " + ChainText(*section.hub);
  }
  std::vector<Check> findings = Checks(narrowed);
  std::erase_if(findings, [](const Check& c) { return c.severity == "pass"; });
  if (findings.empty()) {
    text += "\nFindings: none — the configuration above is complete and consistent.";
  } else {
    text += "\nFindings:";
    for (const Check& c : findings) {
      text += "\n- [" + c.severity + "] " + c.id + ": " + c.detail;
      if (!c.suggestion.empty()) text += " Recovery: " + c.suggestion;
    }
  }
  text += "\nHow to use this:";
  for (std::string_view note : kGeneralNotes) (text += "\n- ") += note;
  if (on_request) {
    for (std::string_view note : kOnRequestNotes) (text += "\n- ") += note;
  } else {
    for (std::string_view note : kAmbientNotes) (text += "\n- ") += note;
  }
  return text;
}

Cache::Cache(AssembleFn assemble, std::chrono::milliseconds ttl, NowMs now_ms)
    : assemble_(std::move(assemble)),
      ttl_(ttl),
      now_ms_(now_ms ? std::move(now_ms) : NowMs([] { return clock::UnixMillis(clock::System().Now()); })) {}

Snapshot Cache::Get(const ctx::Context& context) {
  if (!assemble_) return {};
  for (;;) {
    std::unique_lock lock(mu_);
    if (cached_ && cached_gen_ == generation_ && now_ms_() - cached_at_ms_ < ttl_.count()) return *cached_;
    if (inflight_ && inflight_->gen == generation_) {
      const std::shared_ptr<Flight> flight = inflight_;
      while (!flight->done) {
        if (context.Done()) return {};
        flight_done_.wait_for(lock, kWaiterCheck);
      }
      if (flight->result) return *flight->result;
      continue;  // The assembly panicked: start one of our own.
    }
    auto flight = std::make_shared<Flight>();
    flight->gen = generation_;
    inflight_ = flight;
    lock.unlock();

    // Ends the flight on every way out, a panic of the assembly included.
    struct EndFlight {
      Cache& cache;
      const std::shared_ptr<Flight>& flight;
      ~EndFlight() {
        const std::lock_guard guard(cache.mu_);
        if (cache.inflight_ == flight) cache.inflight_.reset();
        flight->done = true;
        cache.flight_done_.notify_all();
      }
    };
    const EndFlight end{*this, flight};
    Snapshot fresh = assemble_(context);
    const std::lock_guard guard(mu_);
    flight->result = fresh;
    if (generation_ == flight->gen) {
      cached_ = fresh;
      cached_gen_ = flight->gen;
      cached_at_ms_ = now_ms_();
    }
    return fresh;
  }
}

void Cache::Invalidate() {
  const std::lock_guard lock(mu_);
  ++generation_;
  cached_.reset();
}

}  // namespace zolt::runtimecontext
