#include "backend/adapters/sidecar/spawnenv/logger.h"

namespace zolt::sidecar::spawnenv {

const applog::Logger& Log() {
  static const applog::Logger logger = applog::For("sidecar");
  return logger;
}

}  // namespace zolt::sidecar::spawnenv
