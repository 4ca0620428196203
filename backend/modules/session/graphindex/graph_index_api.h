#pragma once
// The page's object "GraphIndexAPI": Append, Records, SchemaVersion and Clear
// of the conversation graph index, each under the binding guard.
//
//   GraphIndexAPI api(FileGraphIndexStore::Open(agent_home));
//
// Thread-safety: that of the store behind it.

#include <cstdint>
#include <memory>
#include <vector>

#include "backend/contract/errors/result.h"
#include "backend/modules/session/graphindex/graph_index.h"

namespace zolt::shell::bindings {
template <typename T>
struct TypeDescription;
}

namespace zolt::session::graphindex {

class GraphIndexAPI {
 public:
  // Null `store`: the unavailable index.
  explicit GraphIndexAPI(std::unique_ptr<GraphIndexStore> store);

  Result<void> Append(std::int64_t schema_version, const std::vector<GraphIndexRecord>& records);
  std::vector<GraphIndexRecord> Records();
  std::int64_t SchemaVersion();
  Result<void> Clear();

  static shell::bindings::TypeDescription<GraphIndexAPI> Describe();

 private:
  std::unique_ptr<GraphIndexStore> store_;
};

}  // namespace zolt::session::graphindex
