#pragma once
// The page's graph of its conversations (nodes and the edges between them),
// kept as one document, graph_session_pool.json in the agent home's desktop
// directory. The backend does not read the graph: it checks each record's
// shape, keeps one record per kind and id, stamps records with the page's
// graph schema version, discards the whole index when that version changes,
// and holds the document within 20,000 records and 8 MiB by dropping the
// records inserted longest ago.
//
//   auto index = FileGraphIndexStore::Open(agent_home);
//   TRY(index->Append(3, {{.kind = "node", .id = "n1", .node_kind = "session"}}));
//
// Errors carry the domain "[graph_index] ". A file written by a newer version,
// one that cannot be read, or one whose dropped rows could not be preserved is
// left in place and every Append fails for the run; Clear is the one way to
// write again.
//
// Thread-safety: every operation from any thread; Append and Clear hold the
// write lock across the encoding and the write to disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/adapters/fsio/state_file.h"
#include "backend/contract/errors/result.h"

namespace zolt::session::graphindex {

inline constexpr std::size_t kGraphIndexRecordLimit = 20000;
inline constexpr std::size_t kGraphIndexByteLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kGraphLabelLimit = 200;  // Characters.
inline constexpr std::string_view kGraphIndexFileName = "graph_session_pool.json";

// One node or edge. Texts left empty are left out of the JSON form.
struct GraphIndexRecord {
  std::string kind{};  // "node" or "edge".
  std::string id{};
  std::int64_t schema_version = 0;
  std::int64_t updated_at = 0;
  std::string source{};
  std::string conv_key{};
  std::string confidence{};
  std::string privacy_class{};
  // Nodes.
  std::string node_kind{};
  std::string label{};
  std::string surface{};
  std::string server_id{};
  // Edges.
  std::string edge_kind{};
  std::string from{};
  std::string to{};
  std::string source_event{};
  std::string source_field{};
  std::string tool{};

  bool operator==(const GraphIndexRecord&) const = default;
};

void to_json(nlohmann::json& out, const GraphIndexRecord& record);
void from_json(const nlohmann::json& in, GraphIndexRecord& record);

// The record as stored, or nothing when it cannot be kept: an id and a
// positive schema version are required; a node needs a node kind and loses
// the edge fields, an edge needs its kind and both ends and loses the node
// fields; any other kind is refused. Labels are cut to 200 characters.
std::optional<GraphIndexRecord> NormalizeGraphRecord(GraphIndexRecord record);

class GraphIndexStore {
 public:
  virtual ~GraphIndexStore() = default;
  // Stores `records` (invalid ones left out) under `schema_version`, which
  // must be positive. A failed Append leaves the index as it was.
  virtual Result<void> Append(std::int64_t schema_version, const std::vector<GraphIndexRecord>& records) = 0;
  // Empties the index on disk and in memory.
  virtual Result<void> Clear() = 0;
  // All records, oldest first.
  virtual std::vector<GraphIndexRecord> Records() const = 0;
  // The stored graph schema version; 0 when none.
  virtual std::int64_t SchemaVersion() const = 0;
};

// For a program built without the file-backed index: Append and Clear fail
// with "graph index store is not linked"; the index reads as empty.
class UnavailableGraphIndex final : public GraphIndexStore {
 public:
  Result<void> Append(std::int64_t schema_version, const std::vector<GraphIndexRecord>& records) override;
  Result<void> Clear() override;
  std::vector<GraphIndexRecord> Records() const override { return {}; }
  std::int64_t SchemaVersion() const override { return 0; }
};

class FileGraphIndexStore final : public GraphIndexStore {
 public:
  // Loads <agent_home>/desktop/graph_session_pool.json. Never fails: a file
  // over the byte budget, over 20,000 records or undecodable is quarantined and
  // the index starts empty; an unreadable or newer file stays and refuses
  // writes. Records that fail normalization are dropped, and the file's bytes
  // copied to quarantine first.
  static std::unique_ptr<FileGraphIndexStore> Open(const std::filesystem::path& agent_home);

  Result<void> Append(std::int64_t schema_version, const std::vector<GraphIndexRecord>& records) override;
  Result<void> Clear() override;
  std::vector<GraphIndexRecord> Records() const override;
  std::int64_t SchemaVersion() const override;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Document {
    std::int64_t schema_version = 0;
    std::vector<GraphIndexRecord> records{};
  };

  explicit FileGraphIndexStore(std::filesystem::path path) : path_(std::move(path)) {}
  Result<void> FlushLocked();
  Result<std::string> EncodeWithinBudgetLocked();

  const std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  fsio::StateFileGuard guard_;  // Guarded by mu_.
  Document doc_;                // Guarded by mu_.
};

}  // namespace zolt::session::graphindex
