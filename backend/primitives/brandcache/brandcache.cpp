#include "backend/primitives/brandcache/brandcache.h"

#include <fcntl.h>

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/fsretry/fsretry.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/random.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::brandcache {
namespace {

// The process-wide current-hub slot, empty until installed.
std::atomic<std::shared_ptr<const HubProvider>> hub_slot;

constexpr std::string_view kDataImage = "data:image/";
constexpr std::string_view kBase64Mark = ";base64,";
constexpr int kTempAttempts = 16;

bool HasControl(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return true;
  }
  return false;
}

std::string CleanName(std::string_view value) {
  value = utf8::TrimUnicodeSpace(value);
  if (!utf8::ValidUTF8(value) || utf8::CharCount(value) > kMaxNameChars || HasControl(value)) return {};
  return std::string(value);
}

std::string CleanLockup(std::string_view value) {
  value = utf8::TrimUnicodeSpace(value);
  if (value.size() > kMaxLockupBytes || !value.starts_with(kDataImage) || HasControl(value)) return {};
  // The image subtype needs at least one character, the payload at least one byte.
  const std::size_t mark = value.find(kBase64Mark);
  if (mark == std::string_view::npos || mark < kDataImage.size() + 1 || mark + kBase64Mark.size() >= value.size()) {
    return {};
  }
  return std::string(value);
}

std::string CleanSource(std::string_view value) {
  value = utf8::TrimUnicodeSpace(value);
  if (value.size() > kMaxSourceBytes || !utf8::ValidUTF8(value) || HasControl(value)) return {};
  return std::string(value);
}

struct Field {
  std::string_view key;
  std::string Snapshot::*member;
  bool omit_empty;
};

constexpr Field kFields[] = {
    {"productName", &Snapshot::product_name, false},
    {"productNameZh", &Snapshot::product_name_zh, false},
    {"productNameEn", &Snapshot::product_name_en, false},
    {"lockupDataUrl", &Snapshot::lockup_data_url, false},
    {"namesFrom", &Snapshot::names_from, true},
    {"lockupFrom", &Snapshot::lockup_from, true},
    {"hub", &Snapshot::hub, true},
};

// A JSON object whose known keys hold text (or null); anything else is no
// snapshot at all.
std::optional<Snapshot> Decode(std::string_view text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  Snapshot snapshot;
  for (const Field& field : kFields) {
    const auto it = doc.find(field.key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    snapshot.*field.member = it->get<std::string>();
  }
  return snapshot;
}

Result<std::string> Encode(const Snapshot& snapshot) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const Field& field : kFields) {
    const std::string& value = snapshot.*field.member;
    if (field.omit_empty && value.empty()) continue;
    doc[std::string(field.key)] = value;
  }
  return canonjson::Encode(doc);
}

// Creates "launch-brand.json.<random>.tmp" beside the file, new files only.
Result<std::pair<sys::File, std::filesystem::path>> CreateTemp(const std::filesystem::path& dir) {
  for (int attempt = 1;; ++attempt) {
    const std::string random = TRY(sys::RandomHex(8));
    std::filesystem::path temp = dir / (std::string(kFileName) + "." + random + ".tmp");
    Result<sys::File> file = sys::Open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (file.has_value()) return std::pair{std::move(*file), std::move(temp)};
    if (!errors::Is(file.error(), errors::ErrExist) || attempt == kTempAttempts) return Fail(file.error());
  }
}

}  // namespace

bool Snapshot::Empty() const {
  return product_name.empty() && product_name_zh.empty() && product_name_en.empty() && lockup_data_url.empty();
}

Snapshot Snapshot::Presentation() const {
  Snapshot shown;
  shown.product_name = product_name;
  shown.product_name_zh = product_name_zh;
  shown.product_name_en = product_name_en;
  shown.lockup_data_url = lockup_data_url;
  return shown;
}

Snapshot Sanitize(const Snapshot& snapshot) {
  Snapshot clean;
  clean.product_name = CleanName(snapshot.product_name);
  clean.product_name_zh = CleanName(snapshot.product_name_zh);
  clean.product_name_en = CleanName(snapshot.product_name_en);
  clean.lockup_data_url = CleanLockup(snapshot.lockup_data_url);
  clean.names_from = CleanSource(snapshot.names_from);
  clean.lockup_from = CleanSource(snapshot.lockup_from);
  clean.hub = CleanSource(snapshot.hub);
  return clean;
}

std::filesystem::path Path(const std::filesystem::path& agent_home) { return agent_home / kFileName; }

Snapshot Read(const std::filesystem::path& agent_home) {
  // A damaged or oversized file shows no brand rather than stopping the start.
  const Result<std::string> text = boundedread::ReadBoundedFile(Path(agent_home), kMaxFileBytes, kFileName);
  if (!text.has_value()) return {};
  const std::optional<Snapshot> snapshot = Decode(*text);
  return snapshot ? Sanitize(*snapshot) : Snapshot{};
}

Result<void> Write(const std::filesystem::path& agent_home, const Snapshot& snapshot) {
  const Snapshot clean = Sanitize(snapshot);
  if (clean.Empty()) return Clear(agent_home);
  const std::string json = TRY(Encode(clean));
  TRY(sys::MkdirAll(agent_home, 0700));
  auto [file, temp] = TRY(CreateTemp(agent_home));
  Result<void> done = file.Write(json);
  if (done.has_value()) done = file.Close();
  if (done.has_value()) done = fsretry::Rename(temp, Path(agent_home));
  if (!done.has_value()) {
    // Whichever step failed is returned; the temporary file goes either way.
    (void)sys::Remove(temp);
    return done;
  }
  return Ok();
}

Result<void> Clear(const std::filesystem::path& agent_home) {
  Result<void> removed = sys::Remove(Path(agent_home));
  if (!removed.has_value() && errors::Is(removed.error(), errors::ErrNotExist)) return Ok();
  return removed;
}

void SetCurrentHub(HubProvider provider) {
  hub_slot.store(provider ? std::make_shared<const HubProvider>(std::move(provider)) : nullptr);
}

std::string CurrentHub() {
  const std::shared_ptr<const HubProvider> provider = hub_slot.load();
  return provider ? (*provider)() : std::string();
}

std::string HubKey(std::string_view hub_base) { return hub_base.empty() ? "none" : std::string(hub_base); }

bool SameHub(const Snapshot& snapshot) { return !snapshot.hub.empty() && snapshot.hub == CurrentHub(); }

}  // namespace zolt::brandcache
