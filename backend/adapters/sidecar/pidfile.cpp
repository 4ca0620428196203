#include "backend/adapters/sidecar/pidfile.h"

#include <array>
#include <climits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/processliveness/liveness.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/filelock/filelock.h"
#include "backend/primitives/sys/file.h"

namespace zolt::sidecar {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kPidfileLockName = "desktop-supervisor.pid.lock";
// Holders only read, compare and rename; a longer wait means a stuck holder.
constexpr std::chrono::seconds kPidfileLockWait{5};

Result<void> ReadInt(const Json& object, const char* key, std::int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) return Fail(fmt::format("supervisor pidfile: {} is not an integer", key));
  out = it->get<std::int64_t>();
  return Ok();
}

}  // namespace

bool RecordedChildStillItself(const SupervisorPidfile& record) {
  if (record.child_start_token == 0 || record.child_pid <= 0 || record.child_pid > INT_MAX) return true;
  const auto current = processliveness::StartToken(static_cast<int>(record.child_pid));
  return !current || *current == record.child_start_token;
}

std::filesystem::path PidfilePath(const std::filesystem::path& agent_home) { return agent_home / kPidfileName; }

Result<SupervisorPidfile> ReadSupervisorPidfile(const std::filesystem::path& agent_home) {
  sys::File file = TRY(datafile::Open(PidfilePath(agent_home)));
  std::string data;
  std::array<char, 1024> buffer{};
  while (static_cast<std::int64_t>(data.size()) <= kPidfileByteBudget) {
    const std::size_t n = TRY(file.Read(buffer));
    if (n == 0) break;
    data.append(buffer.data(), n);
  }
  if (static_cast<std::int64_t>(data.size()) > kPidfileByteBudget) {
    return Fail(fmt::format("supervisor pidfile exceeds {} byte budget", kPidfileByteBudget));
  }
  const Json doc = Json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(std::string("supervisor pidfile: invalid JSON"));
  if (!doc.is_object()) return Fail(std::string("supervisor pidfile: not a JSON object"));
  SupervisorPidfile record;
  TRY(ReadInt(doc, "supervisor_pid", record.supervisor_pid));
  TRY(ReadInt(doc, "child_pid", record.child_pid));
  TRY(ReadInt(doc, "port", record.port));
  TRY(ReadInt(doc, "started_at", record.started_at));
  TRY(ReadInt(doc, "child_started_at_nanos", record.child_started_at_nanos));
  if (const auto it = doc.find("binary_digest"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(std::string("supervisor pidfile: binary_digest is not a string"));
    record.binary_digest = it->get<std::string>();
  }
  if (const auto it = doc.find("child_start_token"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) {
      return Fail(std::string("supervisor pidfile: child_start_token is not an unsigned integer"));
    }
    record.child_start_token = it->get<std::uint64_t>();
  }
  return record;
}

Result<void> WithSupervisorPidfileMutation(const std::filesystem::path& agent_home,
                                           const std::function<Result<void>()>& fn) {
  // One mutex for every supervisor of the process; the file lock keeps other
  // processes on the same agent home out.
  static std::mutex process_mu;
  const std::lock_guard lock(process_mu);
  if (auto made = sys::Mkdir(agent_home, 0700); !made && !errors::Is(made.error(), errors::ErrExist)) {
    return Fail(made.error());
  }
  const ctx::Cancelable bounded = ctx::WithTimeout(ctx::Context::Background(), kPidfileLockWait);
  filelock::Lock held = TRY(filelock::Acquire(bounded.context, std::filesystem::path(agent_home) / kPidfileLockName));
  Result<void> result = fn();
  (void)held.Close();
  return result;
}

Result<void> RemoveSupervisorPidfileExact(const std::filesystem::path& agent_home, std::string_view context,
                                          const SupervisorPidfile& expected) {
  return WithSupervisorPidfileMutation(agent_home, [&]() -> Result<void> {
    auto current = ReadSupervisorPidfile(agent_home);
    if (!current) {
      if (errors::Is(current.error(), errors::ErrNotExist)) return Ok();
      return Fail(errors::WrapText(fmt::format("re-read supervisor pidfile {}: {}", context, current.error().Text()),
                                   current.error()));
    }
    if (*current != expected) {
      return Fail(fmt::format("Zolt gateway ownership changed {}; retry after the active instance exits", context));
    }
    if (auto removed = sys::Remove(PidfilePath(agent_home));
        !removed && !errors::Is(removed.error(), errors::ErrNotExist)) {
      return Fail(errors::WrapText(fmt::format("remove supervisor pidfile {}: {}", context, removed.error().Text()),
                                   removed.error()));
    }
    return Ok();
  });
}

}  // namespace zolt::sidecar
