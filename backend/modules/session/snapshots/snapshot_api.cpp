#include "backend/modules/session/snapshots/snapshot_api.h"

#include <utility>

#include "backend/primitives/bindingsafe/boundary.h"
#include "shell/bindings/describe.h"

namespace zolt::session::snapshots {

SessionStateSnapshotAPI::SessionStateSnapshotAPI(std::unique_ptr<SessionStateSnapshotStore> store)
    : store_(store ? std::move(store) : std::make_unique<MemorySnapshotStore>()) {}

SessionStateSnapshotStoreDto SessionStateSnapshotAPI::Load() {
  SessionStateSnapshotStoreDto set;
  bindingsafe::Boundary("SessionStateSnapshotAPI.Load", [&] { set = store_->Load(); });
  return set;
}

Result<void> SessionStateSnapshotAPI::Replace(const SessionStateSnapshotStoreDto& set) {
  return bindingsafe::Guarded<void>("SessionStateSnapshotAPI.Replace", [&] { return store_->Replace(set); });
}

Result<void> SessionStateSnapshotAPI::ClearAll() {
  return bindingsafe::Guarded<void>("SessionStateSnapshotAPI.ClearAll", [&] { return store_->ClearAll(); });
}

shell::bindings::TypeDescription<SessionStateSnapshotAPI> SessionStateSnapshotAPI::Describe() {
  using shell::bindings::Method;
  return {"SessionStateSnapshotAPI",
          {Method<&SessionStateSnapshotAPI::Load>("Load"), Method<&SessionStateSnapshotAPI::Replace>("Replace"),
           Method<&SessionStateSnapshotAPI::ClearAll>("ClearAll")}};
}

}  // namespace zolt::session::snapshots
