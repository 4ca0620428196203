#include "backend/adapters/execpath/git_runtime.h"

namespace zolt::execpath {

const Runtime& Resolve() {
  // No bundled layout exists for this platform, so there is nothing to look for.
  static const Runtime* const runtime = new Runtime{};
  return *runtime;
}

}  // namespace zolt::execpath
