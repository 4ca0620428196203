#pragma once
// The page's object "SessionStateSnapshotAPI": Load, Replace and ClearAll of
// the conversation state snapshots, each under the binding guard.
//
//   SessionStateSnapshotAPI api(FileSnapshotStore::Open(agent_home));
//
// Thread-safety: that of the store behind it.

#include <memory>

#include "backend/contract/errors/result.h"
#include "backend/modules/session/snapshots/snapshot_store.h"

namespace zolt::shell::bindings {
template <typename T>
struct TypeDescription;
}

namespace zolt::session::snapshots {

class SessionStateSnapshotAPI {
 public:
  // Null `store`: the set lives in memory only.
  explicit SessionStateSnapshotAPI(std::unique_ptr<SessionStateSnapshotStore> store);

  SessionStateSnapshotStoreDto Load();
  Result<void> Replace(const SessionStateSnapshotStoreDto& set);
  Result<void> ClearAll();

  static shell::bindings::TypeDescription<SessionStateSnapshotAPI> Describe();

 private:
  std::unique_ptr<SessionStateSnapshotStore> store_;
};

}  // namespace zolt::session::snapshots
