#pragma once
// The package runtime of the managed package mode over the install pipeline.
// Everything lives under <agent>/packages: the generation store of each
// package (.managed-v2/<id>), the operation coordinator's journals
// (operations), the install tasks' work directories (.tasks) and the data
// homes (data/<id>).
//
// Install runs three named tasks beside its caller: "managed-package-deadline"
// (cancels the operation at its 30-minute limit or on SIGINT),
// "managed-package-signal" (watches SIGINT) and "managed-package-progress"
// (writes each operation snapshot as {"type":"progress","data":<snapshot>});
// it returns once all have ended. Run starts the package's executable in a
// process tree of its own, killed whole on SIGINT or after 30 minutes.
//
// Thread-safety: any thread; the runtime keeps no state of its own.

#include <chrono>
#include <memory>

#include "backend/modules/cli-install/api/package.h"

namespace zolt::cliinstall::impl {

// How long an install operation, the wait for its end, and a run may take.
// Tests shorten them.
struct RuntimeLimits {
  std::chrono::nanoseconds operation = std::chrono::minutes(30);
  std::chrono::nanoseconds wait = std::chrono::minutes(30) + std::chrono::seconds(30);
  std::chrono::nanoseconds run = std::chrono::minutes(30);
};

std::shared_ptr<const api::Runtime> NewPipelineRuntime(RuntimeLimits limits = {});

}  // namespace zolt::cliinstall::impl
