#include "backend/modules/sessionmcp/fleet/fleet.h"

#include <nlohmann/json.hpp>

#include "backend/adapters/runtimereport/check_json.h"
#include "backend/modules/sessionmcp/listing/listing.h"

namespace zolt::sessionmcp::fleet {
namespace {

using nlohmann::ordered_json;

ordered_json SignalJSON(const runtimecontext::Signal& s) {
  ordered_json out = {{"key", s.key}, {"value", s.value}};
  if (!s.source.empty()) out["source"] = s.source;
  if (!s.scope.empty()) out["scope"] = s.scope;
  return out;
}

ordered_json ResolutionJSON(const runtimecontext::Resolution& r) {
  ordered_json out = {{"value", r.value}, {"source", r.source}};
  if (!r.label.empty()) out["label"] = r.label;
  ordered_json candidates = ordered_json::array();
  for (const runtimecontext::Candidate& c : r.candidates) {
    ordered_json candidate = {{"source", c.source}};
    if (!c.label.empty()) candidate["label"] = c.label;
    if (!c.value.empty()) candidate["value"] = c.value;
    candidate["chosen"] = c.chosen;
    if (!c.skipped.empty()) candidate["skipped"] = c.skipped;
    candidates.push_back(std::move(candidate));
  }
  out["candidates"] = std::move(candidates);
  return out;
}

ordered_json SectionJSON(const runtimecontext::Section& s) {
  ordered_json signals = ordered_json::array();
  for (const runtimecontext::Signal& signal : s.signals) signals.push_back(SignalJSON(signal));
  ordered_json checks = ordered_json::array();
  for (const runtimereport::Check& check : s.checks) checks.push_back(runtimereport::ToJSON(check));
  ordered_json out = {{"id", s.id}, {"title", s.title}, {"signals", std::move(signals)}, {"checks", std::move(checks)}};
  if (s.hub) out["hub"] = ResolutionJSON(*s.hub);
  if (s.degraded) out["degraded"] = true;
  if (!s.degraded_reason.empty()) out["degradedReason"] = s.degraded_reason;
  return out;
}

}  // namespace

Result<std::string> FleetTools::ListNodes(const ctx::Context&, std::string_view) const {
  ordered_json out = {{"total", 0}, {"online", 0}, {"offline", 0}, {"nodes", ordered_json::array()}};
  if (!roster_) {
    out["note"] =
        "This desktop build does not expose the account's node roster. Say so plainly rather than guessing whether "
        "the user has nodes.";
    return listing::MarshalToolJSON(out);
  }
  auto health = roster_();
  if (!health) {
    out["note"] = "The node roster could not be read from the Tollan hub: " + health.error().Text() +
                  ". This is a read failure, NOT an empty fleet — do not tell the user they have no nodes.";
    return listing::MarshalToolJSON(out);
  }
  // The hub's own counts, not a recount of the list.
  out["total"] = health->stats.total;
  out["online"] = health->stats.online;
  out["offline"] = health->stats.offline;
  for (const FleetNode& n : health->fleet) {
    ordered_json node = {{"node_id", n.node_id}};
    if (!n.alias.empty()) node["alias"] = n.alias;
    if (!n.status.empty()) node["status"] = n.status;
    if (!n.version.empty()) node["version"] = n.version;
    if (!n.last_seen_at.empty()) node["last_seen_at"] = n.last_seen_at;
    node["online"] = n.online;
    out["nodes"].push_back(std::move(node));
  }
  return listing::MarshalToolJSON(out);
}

Result<std::string> FleetTools::RuntimeConfig(const ctx::Context& call, std::string_view) const {
  ordered_json out = {{"summary", ""}, {"sections", ordered_json::array()}, {"findings", ordered_json::array()}};
  if (!snapshot_) {
    out["note"] =
        "This desktop build does not expose a runtime-configuration snapshot. Say so plainly rather than inferring "
        "the configuration.";
    return listing::MarshalToolJSON(out);
  }
  // The per-turn context's share (ambient signals) is left out of this read.
  const runtimecontext::Snapshot read = snapshot_(call).ForAudience(true);
  out["summary"] = runtimecontext::Render(read, true);
  for (const runtimecontext::Section& section : read.sections) out["sections"].push_back(SectionJSON(section));
  for (const runtimereport::Check& check : runtimecontext::Checks(read)) {
    out["findings"].push_back(runtimereport::ToJSON(check));
  }
  return listing::MarshalToolJSON(out);
}

}  // namespace zolt::sessionmcp::fleet
