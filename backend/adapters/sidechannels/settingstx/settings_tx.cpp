#include "backend/adapters/sidechannels/settingstx/settings_tx.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/fsio/atomic_write.h"
#include "backend/adapters/fsio/budgets.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/canonjson/decode.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/fsretry/fsretry.h"
#include "backend/primitives/secretfile/secretfile.h"
#include "backend/primitives/settingslock/settingslock.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/random.h"

namespace zolt::sidechannels::settingstx {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDefaultByteBudget = 1024 * 1024;
constexpr std::string_view kLabel = "settings.json";
constexpr int kTempAttempts = 10000;

std::int64_t ByteBudget() { return fsio::Int64BudgetFromEnv("ZOLT_CONFIG_STORE_MAX_BYTES", kDefaultByteBudget); }

canonjson::EncodeOptions Compact() {
  return {.key_order = canonjson::KeyOrder::kSorted, .escape_html = true, .escape_line_separators = true};
}

Result<std::string> EncodeIndented(const Document& settings) {
  canonjson::EncodeOptions options = Compact();
  options.indent = canonjson::Indent{.prefix = "", .unit = "  "};
  std::string text = TRY(canonjson::Encode(settings, options));
  text += '\n';
  return text;
}

Result<Document> Decode(const std::optional<std::string>& content) {
  if (!content || ascii::TrimSpace(*content).empty()) return Document::object();
  Document settings = TRY(canonjson::DecodeStrict(*content, {.keep_number_literals = true}));
  if (settings.is_null()) return Document::object();
  if (!settings.is_object()) return Fail(settingslock::ErrSettingsNotObject);
  return settings;
}

// Removes the temporary file on every way out until the rename published it.
class TempCleanup {
 public:
  explicit TempCleanup(fs::path path) : path_(std::move(path)) {}
  ~TempCleanup() {
    if (armed_) (void)sys::Remove(path_);  // Best effort: the replacement already failed.
  }
  TempCleanup(const TempCleanup&) = delete;
  TempCleanup& operator=(const TempCleanup&) = delete;
  void Disarm() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

// A new owner-only file "<name>.settings.tmp.<random decimal>" beside
// `target`; a fresh number when the name exists (a planted link included).
Result<sys::File> CreateTemp(const fs::path& target) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string prefix = target.filename().native() + ".settings.tmp.";
  Error last = errors::ErrExist;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::array<unsigned char, 4> random{};
    TRY(sys::RandomBytes(random));
    const std::uint32_t number = (std::uint32_t{random[0]} << 24) | (std::uint32_t{random[1]} << 16) |
                                 (std::uint32_t{random[2]} << 8) | std::uint32_t{random[3]};
    auto file = secretfile::Create(dir / (prefix + std::to_string(number)));
    if (file || !errors::Is(file.error(), errors::ErrExist)) return file;
    last = file.error();
  }
  return Fail(last);
}

}  // namespace

Result<void> MutateSidecarSettings(const fs::path& path, const MutateOptions& options, const Mutator& mutate) {
  if (options.only_if_present) {
    auto seen = sys::Lstat(path);
    if (!seen) {
      if (errors::Is(seen.error(), errors::ErrNotExist)) return Ok();
      return Fail(seen.error());
    }
  }
  auto rewritten = settingslock::Rewrite(
      path, ByteBudget(), [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        Document settings = TRY(Decode(current));
        TRY(fsio::ValidateConfigStoreEntries(kLabel, static_cast<std::int64_t>(settings.size())));
        const std::string before = TRY(canonjson::Encode(settings, Compact()));
        TRY(mutate(settings, current));
        const std::string after = TRY(canonjson::Encode(settings, Compact()));
        if (after == before) return std::nullopt;
        return TRY(EncodeIndented(settings));
      });
  if (!rewritten && errors::Is(rewritten.error(), datafile::ErrNotDataFile)) {
    return Fail(errors::Wrap(rewritten.error(), "read " + path.string()));
  }
  return rewritten;
}

Result<void> BackupSettingsSnapshot(const fs::path& path, const std::optional<std::string>& snapshot) {
  if (!snapshot) return Ok();
  return fsio::AtomicWrite(fs::path(path.native() + ".bak"), *snapshot, {.fsync = true, .private_file = true});
}

// One per process: every in-process writer of settings.json meets here.
std::mutex& SettingsMutex() {
  static std::mutex mu;
  return mu;
}

Result<void> ReplaceSettingsFileAtomic(const fs::path& target, std::string_view content) {
  const std::string& name = target.native();
  // Renaming over a link would drop it silently; someone planted it.
  if (auto seen = sys::Lstat(target); seen && S_ISLNK(seen->st_mode)) {
    return Fail(errors::Make<PathError>("replace", name, errors::Errno(ELOOP)));
  }
  sys::File file = TRY_CTX(CreateTemp(target), "create temp for {}", name);
  const std::string temp = file.name();
  TempCleanup cleanup(temp);
  // Created owner-only already; set again through the descriptor so nothing
  // between creation and now could have widened it.
  if (auto changed = file.Chmod(0600); !changed) {
    (void)file.Close();
    return Fail(errors::Wrap(changed.error(), "chmod temp " + temp));
  }
  if (auto written = file.Write(content); !written) {
    (void)file.Close();
    return Fail(errors::Wrap(written.error(), "write temp " + temp));
  }
  if (auto synced = file.Sync(); !synced) {
    (void)file.Close();
    return Fail(errors::Wrap(synced.error(), "sync temp " + temp));
  }
  TRY_CTX(file.Close(), "close temp {}", temp);
  TRY_CTX(fsretry::Rename(temp, target), "replace {}", name);
  cleanup.Disarm();
  return atomicfile::SyncPublished(target);
}

}  // namespace zolt::sidechannels::settingstx
