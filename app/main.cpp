// Entry of the desktop program.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "backend/adapters/embeddedengine/embedded_engine.h"
#include "backend/adapters/sidecar/embedded.h"
#include "backend/adapters/sidecar/prewarm.h"

namespace {

constexpr std::string_view kUsage = "usage: zolt [--version | --prewarm-sidecar]";

}  // namespace

int main(int argc, char** argv) {
  const zolt::embeddedengine::CarriedEngine carried = zolt::embeddedengine::Carried();
  zolt::sidecar::RegisterCarriedEngine(carried.gzip, carried.expected_digest, carried.content_digest);

  if (const std::optional<int> code = zolt::sidecar::RunPrewarmMode(argc, argv)) {
    // An extraction still running past the mode's time limit is abandoned.
    std::fflush(nullptr);
    std::_Exit(*code);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      fmt::print("zolt {}\n", ZOLT_VERSION);
      return 0;
    }
    fmt::print(stderr, "zolt: unknown flag {}\n{}\n", arg, kUsage);
    return 2;
  }
  fmt::print(stderr, "{}\n", kUsage);
  return 2;
}
