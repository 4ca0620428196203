#include "backend/modules/session/graphindex/graph_index.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "backend/primitives/applog/logger.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::session::graphindex {

namespace {

constexpr std::string_view kDomain = "[graph_index] ";
constexpr int kFileVersion = 1;

applog::Logger Log() { return applog::For("graph_index"); }

std::string Key(const GraphIndexRecord& record) {
  std::string key = record.kind;
  key.push_back('\0');
  key += record.id;
  return key;
}

// The first `limit` characters of `text`.
std::string CutCharacters(const std::string& text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < limit && at < text.size(); ++count) {
    at += utf8::DecodeRune(std::string_view(text).substr(at)).length;
  }
  return text.substr(0, at);
}

void PutText(nlohmann::ordered_json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

nlohmann::ordered_json RecordJson(const GraphIndexRecord& r) {
  nlohmann::ordered_json out = {{"kind", r.kind}, {"id", r.id}, {"schema_version", r.schema_version},
                                {"updated_at", r.updated_at}};
  PutText(out, "source", r.source);
  PutText(out, "conv_key", r.conv_key);
  PutText(out, "confidence", r.confidence);
  PutText(out, "privacy_class", r.privacy_class);
  PutText(out, "node_kind", r.node_kind);
  PutText(out, "label", r.label);
  PutText(out, "surface", r.surface);
  PutText(out, "server_id", r.server_id);
  PutText(out, "edge_kind", r.edge_kind);
  PutText(out, "from", r.from);
  PutText(out, "to", r.to);
  PutText(out, "source_event", r.source_event);
  PutText(out, "source_field", r.source_field);
  PutText(out, "tool", r.tool);
  return out;
}

template <typename Json>
void ReadRecord(const Json& in, GraphIndexRecord& r) {
  r = {};
  const auto text = [&](const char* key, std::string& out) {
    if (const auto it = in.find(key); it != in.end() && !it->is_null()) out = it->template get<std::string>();
  };
  const auto number = [&](const char* key, std::int64_t& out) {
    if (const auto it = in.find(key); it != in.end() && !it->is_null()) out = it->template get<std::int64_t>();
  };
  text("kind", r.kind);
  text("id", r.id);
  number("schema_version", r.schema_version);
  number("updated_at", r.updated_at);
  text("source", r.source);
  text("conv_key", r.conv_key);
  text("confidence", r.confidence);
  text("privacy_class", r.privacy_class);
  text("node_kind", r.node_kind);
  text("label", r.label);
  text("surface", r.surface);
  text("server_id", r.server_id);
  text("edge_kind", r.edge_kind);
  text("from", r.from);
  text("to", r.to);
  text("source_event", r.source_event);
  text("source_field", r.source_field);
  text("tool", r.tool);
}

std::string Dump(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void to_json(nlohmann::json& out, const GraphIndexRecord& record) { out = nlohmann::json(RecordJson(record)); }
void from_json(const nlohmann::json& in, GraphIndexRecord& record) { ReadRecord(in, record); }

std::optional<GraphIndexRecord> NormalizeGraphRecord(GraphIndexRecord r) {
  if (r.id.empty() || r.schema_version <= 0) return std::nullopt;
  r.label = CutCharacters(r.label, kGraphLabelLimit);
  if (r.kind == "edge") {
    if (r.edge_kind.empty() || r.from.empty() || r.to.empty()) return std::nullopt;
    r.node_kind.clear();
    r.label.clear();
    r.surface.clear();
    r.server_id.clear();
    return r;
  }
  if (r.kind == "node") {
    if (r.node_kind.empty()) return std::nullopt;
    r.edge_kind.clear();
    r.from.clear();
    r.to.clear();
    r.source_event.clear();
    r.source_field.clear();
    r.tool.clear();
    return r;
  }
  return std::nullopt;
}

Result<void> UnavailableGraphIndex::Append(std::int64_t, const std::vector<GraphIndexRecord>&) {
  return Fail("graph index store is not linked");
}

Result<void> UnavailableGraphIndex::Clear() { return Fail("graph index store is not linked"); }

std::unique_ptr<FileGraphIndexStore> FileGraphIndexStore::Open(const std::filesystem::path& agent_home) {
  std::unique_ptr<FileGraphIndexStore> store(new FileGraphIndexStore(agent_home / "desktop" / kGraphIndexFileName));
  const std::unique_lock lock(store->mu_);
  std::size_t dropped = 0;
  std::string taken;
  const std::string label(kGraphIndexFileName);
  const fsio::StateFileLoad outcome =
      store->guard_.Load(store->path_, kGraphIndexByteLimit, label, [&](std::string_view data) -> Result<void> {
        const auto doc = nlohmann::ordered_json::parse(data, nullptr, /*allow_exceptions=*/false);
        if (!doc.is_object()) return Fail(label + ": not a JSON object");
        Document loaded;
        try {
          if (doc.value("version", std::int64_t{0}) > kFileVersion) {
            return Fail(errors::WrapText(label + ": version " + doc["version"].dump() + " " +
                                             fsio::ErrStateFileNewer.Text(),
                                         fsio::ErrStateFileNewer));
          }
          loaded.schema_version = doc.value("schema_version", std::int64_t{0});
          if (const auto it = doc.find("records"); it != doc.end() && !it->is_null()) {
            const auto& rows = it->get_ref<const nlohmann::ordered_json::array_t&>();
            if (rows.size() > kGraphIndexRecordLimit) {
              return Fail(label + " has too many entries: " + std::to_string(rows.size()) + " exceeds " +
                          std::to_string(kGraphIndexRecordLimit) + " entry limit");
            }
            for (const auto& row : rows) {
              GraphIndexRecord record;
              ReadRecord(row, record);
              if (auto kept = NormalizeGraphRecord(std::move(record))) loaded.records.push_back(std::move(*kept));
              else ++dropped;
            }
          }
        } catch (const nlohmann::json::exception& e) {
          return Fail(label + ": " + e.what());
        }
        store->doc_ = std::move(loaded);
        taken.assign(data);
        return Ok();
      });
  if (outcome.err) {
    applog::Logger log = Log().With({{"path", outcome.path}, {"err", *outcome.err}});
    if (!outcome.quarantined_as.empty()) log = log.With({{"quarantine", outcome.quarantined_as}});
    if (outcome.kept) log = log.With({{"kept", *outcome.kept}});
    log.Warn("graph index " + outcome.stage + " failed");
  }
  if (dropped > 0) {
    if (auto copy = store->guard_.QuarantineCopy(store->path_, taken)) {
      Log().Warn("graph index rows dropped; index copied to quarantine",
                 {{"path", store->path_.string()}, {"quarantine", *copy}, {"dropped", static_cast<std::int64_t>(dropped)}});
    } else {
      Log().Warn("graph index rows dropped and could not be copied to quarantine; writes refused this run",
                 {{"path", store->path_.string()}, {"err", copy.error()}});
    }
  }
  return store;
}

Result<void> FileGraphIndexStore::Append(std::int64_t schema_version, const std::vector<GraphIndexRecord>& records) {
  if (schema_version <= 0) {
    return Fail(std::string(kDomain) + "schema version must be positive, got " + std::to_string(schema_version));
  }
  const std::unique_lock lock(mu_);
  return fsio::RestoreOnError(
      doc_, [](const Document& d) { return d; },
      [&] {
        if (doc_.schema_version != 0 && doc_.schema_version != schema_version) {
          Log().Warn("graph index schema changed; replacing index",
                     {{"path", path_.string()}, {"stored", doc_.schema_version}, {"incoming", schema_version}});
          doc_.records.clear();
        }
        doc_.schema_version = schema_version;
        std::unordered_map<std::string, std::size_t> at;
        at.reserve(doc_.records.size() + records.size());
        for (std::size_t i = 0; i < doc_.records.size(); ++i) at.emplace(Key(doc_.records[i]), i);
        for (const GraphIndexRecord& given : records) {
          std::optional<GraphIndexRecord> kept = NormalizeGraphRecord(given);
          if (!kept) continue;
          kept->schema_version = schema_version;
          auto [slot, fresh] = at.try_emplace(Key(*kept), doc_.records.size());
          if (fresh) doc_.records.push_back(std::move(*kept));
          else doc_.records[slot->second] = std::move(*kept);
        }
        if (doc_.records.size() > kGraphIndexRecordLimit) {
          doc_.records.erase(doc_.records.begin(),
                             doc_.records.end() - static_cast<std::ptrdiff_t>(kGraphIndexRecordLimit));
        }
        return FlushLocked();
      });
}

Result<void> FileGraphIndexStore::Clear() {
  const std::unique_lock lock(mu_);
  return fsio::RestoreOnError(
      doc_, [](const Document& d) { return d; },
      [&] {
        doc_ = {};
        return guard_.Reset([&] { return FlushLocked(); });
      });
}

std::vector<GraphIndexRecord> FileGraphIndexStore::Records() const {
  const std::shared_lock lock(mu_);
  return doc_.records;
}

std::int64_t FileGraphIndexStore::SchemaVersion() const {
  const std::shared_lock lock(mu_);
  return doc_.schema_version;
}

Result<std::string> FileGraphIndexStore::EncodeWithinBudgetLocked() {
  const auto encode = [&] {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const GraphIndexRecord& r : doc_.records) rows.push_back(RecordJson(r));
    return Dump({{"version", kFileVersion}, {"schema_version", doc_.schema_version}, {"records", std::move(rows)}});
  };
  std::string data = encode();
  while (data.size() > kGraphIndexByteLimit) {
    if (doc_.records.empty()) {
      return Fail(std::string(kDomain) + "empty index still exceeds " + std::to_string(kGraphIndexByteLimit) +
                  " bytes");
    }
    // Dropping by the average record size brings the index under budget in a
    // few passes instead of one record at a time.
    const std::size_t average = std::max<std::size_t>(1, data.size() / doc_.records.size());
    const std::size_t drop =
        std::min(doc_.records.size(), (data.size() - kGraphIndexByteLimit) / average + 1);
    Log().Warn("graph index over byte budget; evicting oldest rows",
               {{"path", path_.string()},
                {"bytes", static_cast<std::int64_t>(data.size())},
                {"budget", static_cast<std::int64_t>(kGraphIndexByteLimit)},
                {"dropped", static_cast<std::int64_t>(drop)}});
    doc_.records.erase(doc_.records.begin(), doc_.records.begin() + static_cast<std::ptrdiff_t>(drop));
    data = encode();
  }
  return data;
}

Result<void> FileGraphIndexStore::FlushLocked() {
  // The desktop directory is private to the user, like the agent home.
  if (auto made = sys::MkdirAll(path_.parent_path(), 0700); !made) {
    return Fail(errors::WrapText(std::string(kDomain) + "mkdir parent: " + made.error().Text(), made.error()));
  }
  const std::string data = TRY(EncodeWithinBudgetLocked());
  TRY(guard_.Writable());
  if (auto written = guard_.AtomicWrite(path_, data, {.perm = 0644}); !written) {
    Log().Error("graph index persist failed", {{"path", path_.string()}, {"err", written.error()}});
    return Fail(errors::WrapText(std::string(kDomain) + "atomic write: " + written.error().Text(), written.error()));
  }
  return Ok();
}

}  // namespace zolt::session::graphindex
