#include "backend/adapters/sidechannels/bridgerecords/bridge_pidfile.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/fsio/maintenance_files.h"
#include "backend/adapters/processliveness/liveness.h"
#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/path.h"

namespace zolt::sidechannels::bridgerecords {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Set by PidfileWriteHookForTest.
std::atomic<const std::function<void()>*> write_hook{nullptr};

fs::path PidfilePath(const fs::path& agent_home, std::string_view name) { return agent_home / std::string(name); }

Error Malformed(std::string_view key, std::string_view want) {
  return Error(fmt::format("bridge pidfile: {} is not {}", key, want));
}

Result<void> ReadInt(const Json& doc, const char* key, std::int64_t& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
    return Fail(Malformed(key, "an integer"));
  }
  out = it->get<std::int64_t>();
  return Ok();
}

Result<void> ReadText(const Json& doc, const char* key, std::string& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Malformed(key, "a string"));
  out = it->get<std::string>();
  return Ok();
}

// Read back as parsed: the parser keeps every unsigned 64-bit literal exact.
Result<void> ReadToken(const Json& doc, const char* key, std::optional<std::uint64_t>& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    return Fail(Malformed(key, "an unsigned integer"));
  }
  out = it->get<std::uint64_t>();
  return Ok();
}

std::string Encode(const BridgePidfile& record) {
  nlohmann::ordered_json doc;
  doc["supervisor_pid"] = record.supervisor_pid;
  doc["child_pid"] = record.child_pid;
  doc["port"] = record.port;
  doc["data_dir"] = record.data_dir;
  doc["script_path"] = record.script_path;
  doc["started_at"] = record.started_at;
  if (record.supervisor_start_token) doc["supervisor_start_token"] = *record.supervisor_start_token;
  if (record.child_start_token) doc["child_start_token"] = *record.child_start_token;
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

BridgeSlotHolders BridgePidfile::Holders() const {
  return {.supervisor = {.pid = supervisor_pid, .start_token = supervisor_start_token},
          .child = {.pid = child_pid, .start_token = child_start_token}};
}

Result<BridgePidfile> WriteBridgePidfile(const fs::path& agent_home, std::string_view name, int port, int child_pid,
                                         std::string_view data_dir, std::string_view script_path) {
  const BridgePidfile record{
      .supervisor_pid = ::getpid(),
      .child_pid = child_pid,
      .port = port,
      .data_dir = sys::CleanPath(data_dir),
      .script_path = sys::CleanPath(script_path),
      .started_at = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count(),
      .supervisor_start_token = processliveness::StartToken(::getpid()),
      .child_start_token = processliveness::StartToken(child_pid),
  };
  const std::string data = Encode(record);
  TRY(fsio::MaintenanceFiles().MkdirAll(agent_home, 0700));
  // Replaced whole: a record torn by a crash would read as no record and free
  // the slot while the old child may still hold the port.
  TRY(atomicfile::AtomicWriteFunc(
      PidfilePath(agent_home, name),
      [&data](sys::File& temp) -> Result<void> {
        const std::string_view bytes = data;
        TRY(temp.Write(bytes.substr(0, bytes.size() / 2)));
        if (const auto* hook = write_hook.load()) (*hook)();
        return temp.Write(bytes.substr(bytes.size() / 2));
      },
      {.fsync = true, .private_file = true}));
  return record;
}

Result<BridgePidfile> ReadBridgePidfile(const fs::path& agent_home, std::string_view name) {
  const std::string data = TRY(datafile::ReadFile(PidfilePath(agent_home, name)));
  const Json doc = Json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("bridge pidfile: invalid JSON");
  if (!doc.is_object()) return Fail("bridge pidfile: not a JSON object");
  BridgePidfile record;
  TRY(ReadInt(doc, "supervisor_pid", record.supervisor_pid));
  TRY(ReadInt(doc, "child_pid", record.child_pid));
  TRY(ReadInt(doc, "port", record.port));
  TRY(ReadText(doc, "data_dir", record.data_dir));
  TRY(ReadText(doc, "script_path", record.script_path));
  TRY(ReadInt(doc, "started_at", record.started_at));
  TRY(ReadToken(doc, "supervisor_start_token", record.supervisor_start_token));
  TRY(ReadToken(doc, "child_start_token", record.child_start_token));
  return record;
}

Result<void> RemoveBridgePidfile(const fs::path& agent_home, std::string_view name) {
  return sys::Remove(PidfilePath(agent_home, name));
}

void RemoveBridgePidfileForChild(const fs::path& agent_home, std::string_view name, int child_pid) {
  auto record = ReadBridgePidfile(agent_home, name);
  if (record && record->child_pid == child_pid) (void)RemoveBridgePidfile(agent_home, name);
}

bool MatchesSlot(const BridgePidfile& record, int port, std::string_view data_dir) {
  return record.port == port && sys::CleanPath(record.data_dir) == sys::CleanPath(data_dir);
}

bool ClaimBridgeSlot(const fs::path& agent_home, std::string_view name, int port, std::string_view data_dir) {
  auto record = ReadBridgePidfile(agent_home, name);
  if (!record || !MatchesSlot(*record, port, data_dir)) return true;
  return record->Holders().Claim([&] { return RemoveBridgePidfile(agent_home, name); });
}

PidfileWriteHookForTest::PidfileWriteHookForTest(std::function<void()> hook) : hook_(std::move(hook)) {
  write_hook.store(&hook_);
}

PidfileWriteHookForTest::~PidfileWriteHookForTest() { write_hook.store(nullptr); }

}  // namespace zolt::sidechannels::bridgerecords
