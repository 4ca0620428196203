#include "backend/modules/session/graphindex/graph_index_api.h"

#include <utility>

#include "backend/primitives/bindingsafe/boundary.h"
#include "shell/bindings/describe.h"

namespace zolt::session::graphindex {

GraphIndexAPI::GraphIndexAPI(std::unique_ptr<GraphIndexStore> store)
    : store_(store ? std::move(store) : std::make_unique<UnavailableGraphIndex>()) {}

Result<void> GraphIndexAPI::Append(std::int64_t schema_version, const std::vector<GraphIndexRecord>& records) {
  return bindingsafe::Guarded<void>("GraphIndexAPI.Append", [&] { return store_->Append(schema_version, records); });
}

std::vector<GraphIndexRecord> GraphIndexAPI::Records() {
  std::vector<GraphIndexRecord> records;
  bindingsafe::Boundary("GraphIndexAPI.Records", [&] { records = store_->Records(); });
  return records;
}

std::int64_t GraphIndexAPI::SchemaVersion() {
  std::int64_t version = 0;
  bindingsafe::Boundary("GraphIndexAPI.SchemaVersion", [&] { version = store_->SchemaVersion(); });
  return version;
}

Result<void> GraphIndexAPI::Clear() {
  return bindingsafe::Guarded<void>("GraphIndexAPI.Clear", [&] { return store_->Clear(); });
}

shell::bindings::TypeDescription<GraphIndexAPI> GraphIndexAPI::Describe() {
  using shell::bindings::Method;
  return {"GraphIndexAPI",
          {Method<&GraphIndexAPI::Append>("Append"), Method<&GraphIndexAPI::Records>("Records"),
           Method<&GraphIndexAPI::SchemaVersion>("SchemaVersion"), Method<&GraphIndexAPI::Clear>("Clear")}};
}

}  // namespace zolt::session::graphindex
