#include "backend/primitives/sys/env.h"

#include <cstdlib>

namespace zolt::sys {

std::string EnvOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

}  // namespace zolt::sys
