#pragma once
// The supervisor's logger (domain "sidecar"). Any thread.

#include "backend/primitives/applog/logger.h"

namespace zolt::sidecar {

const applog::Logger& Log();

}  // namespace zolt::sidecar
