// The prewarm mode of `zolt` with another carried engine: the entry's two
// start-up steps, nothing else.

#include <cstdio>
#include <cstdlib>

#include "backend/adapters/embeddedengine/embedded_engine.h"
#include "backend/adapters/sidecar/embedded.h"
#include "backend/adapters/sidecar/prewarm.h"

namespace zolt::embeddedengine {
CarriedEngine PAYLOAD_FUNCTION();
}

int main(int argc, char** argv) {
  const zolt::embeddedengine::CarriedEngine carried = zolt::embeddedengine::PAYLOAD_FUNCTION();
  zolt::sidecar::RegisterCarriedEngine(carried.gzip, carried.expected_digest, carried.content_digest);
  if (const auto code = zolt::sidecar::RunPrewarmMode(argc, argv)) {
    std::fflush(nullptr);
    std::_Exit(*code);
  }
  std::fputs("usage: prewarm_program --prewarm-sidecar\n", stderr);
  return 2;
}
