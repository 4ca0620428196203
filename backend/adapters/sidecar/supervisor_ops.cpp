#include "backend/adapters/sidecar/supervisor_ops.h"

#include "backend/adapters/sidecar/managed_copy.h"
#include "backend/adapters/sidecar/record.h"

namespace zolt::sidecar {

SupervisorOps DefaultSupervisorOps() {
  return SupervisorOps{
      .record =
          {
              .reap_owned_daemon = ReapOwnedDaemonMatchingOutcome,
              .write_spawn_pidfile = WriteSupervisorPidfileRecord,
              .evict_orphans = EvictSidecarOrphans,
              .online_authz_restart =
                  [](Record& record, const std::function<bool()>& predicate, bool* committed) {
                    return record.Restart(predicate, committed);
                  },
              .supervise_loop_for_test = {},
          },
      .executable =
          {
              .active_managed_copy =
                  [](EngineExecutable& e) {
                    return ActiveManagedBinaryWithProbe(DefaultManagedCopyEnv(e.agent_home()),
                                                        [&e](const ctx::Context& context, const std::string& path) {
                                                          return e.RunVersionProbe(context, path);
                                                        });
                  },
              .version_probe = {},
              .locate_for_test = {},
          },
  };
}

}  // namespace zolt::sidecar
