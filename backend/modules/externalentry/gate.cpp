#include "backend/modules/externalentry/gate.h"

#include <string>
#include <vector>

#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/primitives/auditport/auditport.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::externalentry {
namespace {

Entry Refuse(std::string_view module, std::string_view reason, const Entry& entry) {
  const std::string target = entry.surface.empty() ? std::string(utf8::TrimUnicodeSpace(entry.path)) : entry.surface;
  auditport::Emit("external_entry", module,
                  {auditport::Plain("source", entry.source), auditport::Plain("reason", std::string(reason)),
                   auditport::Field{.key = "target_hash", .value = target, .hash = true}});
  return BlockedEntry("feature_gated", entry);
}

}  // namespace

Entry Gate(managedsettings::ManagedSettings& policy, const Entry& entry) {
  if (entry.kind == kKindError) return entry;
  const bool code_place =
      entry.surface == "code" && (entry.kind == kKindRoute || entry.kind == kKindSession || entry.kind == kKindNewSession);
  const std::string module = code_place ? "coding" : "";
  const managedsettings::EntryGateDecision decision = policy.ResolveEntryGate({.release_feature = "", .module = module, .policy_key = ""});
  if (!decision.allowed) return Refuse(module, decision.reason, entry);
  if (!SurfaceAllowed(policy.PolicyStringList("deepLinkSurfaces"), entry)) {
    return Refuse(module, "surface-not-allowed", entry);
  }
  return entry;
}

}  // namespace zolt::externalentry
