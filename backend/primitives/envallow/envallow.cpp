#include "backend/primitives/envallow/envallow.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/settingslock/settingslock.h"

namespace zolt::envallow {
namespace {

// The "envAllow" texts of a JSON object document; empty for anything else.
std::vector<std::string> AllowList(std::string_view text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  const auto it = doc.find("envAllow");
  if (it == doc.end() || !it->is_array()) return {};
  std::vector<std::string> items;
  items.reserve(it->size());
  for (const nlohmann::json& item : *it) {
    if (!item.is_string()) return {};
    items.push_back(item.get<std::string>());
  }
  return items;
}

// A settings file that transactions rewrite in place: read under their lock.
std::vector<std::string> ReadSettingsAllow(const std::filesystem::path& path) {
  auto text = settingslock::ReadLocked(path, kMaxFileBytes, path.filename().native());
  if (!text.has_value()) return {};
  return AllowList(*text);
}

std::vector<std::string> ReadScopeAllow(const std::filesystem::path& path, const OpenFunc& open) {
  const auto opener = [&](const std::filesystem::path& p) -> Result<sys::File> {
    if (!open) return datafile::Open(p);
    sys::File file = TRY(open(p));
    return datafile::Only(std::move(file), p);
  };
  auto text = boundedread::ReadBoundedFileWith(opener, path, kMaxFileBytes, path.native());
  if (!text.has_value()) return {};
  return AllowList(*text);
}

}  // namespace

Reader::Reader(const std::filesystem::path& agent_home, const std::filesystem::path& managed_settings_path,
               const clock::Clock& clock, OpenFunc open_managed)
    : managed_(managed_settings_path), clock_(clock), open_managed_(std::move(open_managed)) {
  if (!agent_home.empty()) {
    paths_.push_back(agent_home / "settings.json");
    paths_.push_back(agent_home / "settings.local.json");
  }
  if (!managed_.empty()) paths_.push_back(managed_);
}

std::vector<std::string> Reader::Items() {
  if (paths_.empty()) return {};
  const std::lock_guard lock(mu_);
  const clock::SteadyTime now = clock_.Steady();
  if (cached_at_ && now - *cached_at_ < kCacheLifetime) return cached_;
  std::vector<std::string> items;
  for (const std::filesystem::path& path : paths_) {
    std::vector<std::string> list = path == managed_ ? ReadScopeAllow(path, open_managed_) : ReadSettingsAllow(path);
    items.insert(items.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  cached_ = items;
  cached_at_ = now;
  return items;
}

ItemsFunc Provider(const std::filesystem::path& agent_home, const std::filesystem::path& managed_settings_path,
                   OpenFunc open_managed) {
  auto reader = std::make_shared<Reader>(agent_home, managed_settings_path, clock::System(), std::move(open_managed));
  return [reader] { return reader->Items(); };
}

}  // namespace zolt::envallow
