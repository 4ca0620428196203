#pragma once
// The logger of the spawn environment: domain "sidecar", like the supervisor's.

#include "backend/primitives/applog/logger.h"

namespace zolt::sidecar::spawnenv {
const applog::Logger& Log();
}  // namespace zolt::sidecar::spawnenv
