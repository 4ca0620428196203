#include "backend/adapters/sidecar/logger.h"

namespace zolt::sidecar {

// Process-wide: one logger for every supervisor, like the sink behind it.
const applog::Logger& Log() {
  static const applog::Logger logger = applog::For("sidecar");
  return logger;
}

}  // namespace zolt::sidecar
