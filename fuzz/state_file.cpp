// A store's versioned JSON state file through its guard: load (quarantining
// what does not parse, keeping what a newer version wrote), then a write when
// the guard allows one.

#include <nlohmann/json.hpp>

#include "backend/adapters/fsio/state_file.h"
#include "backend/primitives/canonjson/decode.h"
#include "fuzz/scratch.h"

namespace fsio = zolt::fsio;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::filesystem::path path = zolt::fuzz::FreshDir("state") / "state.json";
  zolt::fuzz::WriteFile(path, zolt::fuzz::AsText(data, size));
  fsio::StateFileGuard guard;
  const auto parse = [](std::string_view bytes) -> zolt::Result<void> {
    const auto state = TRY(zolt::canonjson::DecodeStrict(bytes));
    if (!state.is_object()) return zolt::Fail("state is not an object");
    if (const auto version = state.find("version"); version != state.end() && version->is_number_integer() &&
                                                    version->get<std::int64_t>() > 1) {
      return zolt::Fail(zolt::errors::Wrap(fsio::ErrStateFileNewer, "version"));
    }
    return zolt::Ok();
  };
  const fsio::StateFileLoad load = guard.Load(path, 64 * 1024, "state", parse);
  load.Log([](std::string_view, std::span<const std::string>) {});
  if (guard.Writable()) (void)guard.AtomicWrite(path, "{\"version\":1}\n");
  return 0;
}
