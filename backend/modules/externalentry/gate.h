#pragma once
// The admission of an external entry: a link into the code surface needs the
// "coding" module switched on, and the administrator's "deepLinkSurfaces"
// list, when it names any, must name the entry's surface. A refusal is
// audited ("external_entry", the target only as a hash) and reaches the page
// as an "error" entry with the reason "feature_gated"; the page never learns
// the inner reason.
//
// Any thread.

#include "backend/modules/externalentry/entry.h"

namespace zolt::managedsettings {
class ManagedSettings;
}

namespace zolt::externalentry {

// `entry` unchanged when admitted (error entries always are), else the
// blocked entry.
Entry Gate(managedsettings::ManagedSettings& policy, const Entry& entry);

}  // namespace zolt::externalentry
