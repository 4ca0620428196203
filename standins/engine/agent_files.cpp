#include "standins/engine/agent_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "backend/adapters/fsio/atomic_write.h"
#include "backend/primitives/sys/file.h"

namespace zolt::standin::engine {

Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  return fsio::AtomicWrite(path, data, {.perm = mode, .unique_temp = true, .fsync = true});
}

std::string EndpointRecord(const EndpointFacts& facts, std::string_view fields_json) {
  nlohmann::ordered_json record = {
      {"schema_version", 1},
      {"http_base", facts.http_base},
      {"ws_url", "ws" + facts.http_base.substr(facts.http_base.find(':')) + "/ws"},
      {"pid", facts.pid},
      {"started_at", facts.started_at},
      {"version", facts.version},
      {"token_file", facts.token_file},
  };
  const auto fields = nlohmann::ordered_json::parse(fields_json, nullptr, false);
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) record[key] = value;
  }
  return record.dump(2) + "\n";
}

Result<void> MakePrivateDirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(errors::PathErrno("mkdir", at.string(), errno));
    }
  }
  return Ok();
}

Result<void> AppendSelfHeal(const std::filesystem::path& agent_home, const SelfHealRecord& record,
                            std::int64_t at_ms) {
  const auto path = agent_home / kSelfHealFile;
  TRY(MakePrivateDirs(path.parent_path()));
  const std::string line = nlohmann::ordered_json{{"at_ms", at_ms},
                                                  {"kind", record.kind},
                                                  {"file", record.file},
                                                  {"original", record.original}}
                               .dump() +
                           "\n";
  sys::File file = TRY(sys::Open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600));
  return file.Write(line);
}

void RemoveIfStill(const std::filesystem::path& path, std::string_view content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str() == content) ::unlink(path.c_str());
}

}  // namespace zolt::standin::engine
