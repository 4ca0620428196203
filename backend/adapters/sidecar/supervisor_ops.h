#pragma once
// The operations through which a supervisor acts outside itself, fixed when
// it is made: DefaultSupervisorOps() gives the real ones; a test builds its
// supervisor with some replaced. Internal to the supervisor's module. The
// call sites treat an empty one as "nothing done".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "backend/adapters/sidecar/engine_executable.h"
#include "backend/adapters/sidecar/pidfile.h"
#include "backend/adapters/sidecar/reap.h"
#include "backend/contract/errors/result.h"

namespace zolt::sidecar {

struct Record;

// Those the record performs itself.
struct RecordOps {
  // Reaps an engine of ours recorded in the supervisor pidfile (port -1: any).
  std::function<ReapOutcome(const std::filesystem::path& agent_home, int port)> reap_owned_daemon;
  // Writes the supervisor pidfile of a freshly spawned child.
  std::function<Result<void>(const std::filesystem::path& agent_home, const SupervisorPidfile& record)>
      write_spawn_pidfile;
  // Kills stray engine processes that run from `dir`; returns how many.
  std::function<int(const std::string& dir)> evict_orphans;
  // The restart that re-arms online authorization: Record::Restart, which
  // sets `committed` once it commits.
  std::function<Result<void>(Record& record, const std::function<bool()>& predicate, bool* committed)>
      online_authz_restart;
  // Replaces the body of the supervise task; empty: the real loop.
  std::function<void(Record& record, std::uint64_t gen)> supervise_loop_for_test;
};

// Each part goes to the object that performs it, which keeps it.
struct SupervisorOps {
  RecordOps record;
  EngineExecutableOps executable;
};

SupervisorOps DefaultSupervisorOps();

}  // namespace zolt::sidecar
