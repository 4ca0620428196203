// The settings file's object check and first-object repair, and the locked
// read that hands readers the repair of what an interrupted writer left. A
// repair must give an object, repair to itself and stay within a small factor
// of its input; the read must give exactly that repair.

#include <cstdio>
#include <cstdlib>

#include "backend/primitives/settingslock/settings_json.h"
#include "backend/primitives/settingslock/settingslock.h"
#include "fuzz/scratch.h"

namespace settings = zolt::settingslock;

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = zolt::fuzz::AsText(data, size);
  if (settings::internal::IsSettingsObject(text)) return 0;
  const auto repaired = settings::internal::RepairFirstObject(text);
  if (!repaired) return 0;
  if (!settings::internal::IsSettingsObject(*repaired)) Fault("repair is not an object");
  if (settings::internal::RepairFirstObject(*repaired) != repaired) Fault("repaired text does not repair to itself");
  // Every byte grows at most to a six-byte \u escape.
  if (repaired->size() > 6 * text.size() + 16) Fault("repair grew past a small factor of its input");

  // The read never writes: the same file serves every input.
  static const std::filesystem::path path = zolt::fuzz::FreshDir("settings") / "settings.json";
  zolt::fuzz::WriteFile(path, text);
  const auto read = settings::ReadLocked(path, 1 << 20, "settings.json");
  if (!read || *read != *repaired) Fault("the locked read does not give the repair");
  return 0;
}
