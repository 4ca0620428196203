#include "backend/modules/sessionmcp/transcript/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sys/file.h"

namespace zolt::sessionmcp::transcript {
namespace {

using ascii::TrimSpace;

bool IsTranscriptName(std::string_view name) {
  constexpr std::string_view kSuffix = ".jsonl";
  if (name.size() != 36 + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The first line (up to and including its line feed) within the budget.
Result<std::string> FirstLine(sys::File& file) {
  std::string line;
  std::array<char, 4096> chunk{};
  while (line.size() < kHeaderBudget) {
    const std::size_t want = std::min(chunk.size(), kHeaderBudget - line.size());
    auto n = file.Read(std::span<char>(chunk.data(), want));
    if (!n) return Fail("session header is unavailable");
    if (*n == 0) return line;
    const std::string_view got(chunk.data(), *n);
    if (const std::size_t lf = got.find('\n'); lf != std::string_view::npos) {
      line.append(got.substr(0, lf + 1));
      return line;
    }
    line.append(got);
  }
  return Fail("session header exceeds the read budget");
}

}  // namespace

Result<SessionHeader> ReadSessionHeader(const std::filesystem::path& path, std::string_view id,
                                        const std::function<void()>& swap_for_test) {
  const auto entry = sys::Lstat(path);
  if (!entry || !S_ISREG(entry->st_mode)) return Fail("session header is unavailable");
  if (swap_for_test) swap_for_test();
  auto file = sys::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!file) return Fail("session header is unavailable");
  const auto opened = file->Stat();
  if (!opened || !S_ISREG(opened->st_mode) || opened->st_dev != entry->st_dev || opened->st_ino != entry->st_ino) {
    return Fail("session header changed during read");
  }
  const std::string line = TRY(FirstLine(*file));
  const auto json = nlohmann::json::parse(TrimSpace(line), nullptr, false);
  SessionHeader header;
  const auto text = [&](const char* key, std::string& out) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!json.is_object() || !text("type", header.type) || !text("id", header.id) || !text("cwd", header.cwd) ||
      !text("surface", header.surface) || header.type != "session" || header.id != id) {
    return Fail("session header is invalid");
  }
  if (TrimSpace(header.cwd).empty()) return Fail("session workspace is unavailable");
  return header;
}

bool SafeSessionID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '_') return false;
  }
  // Names the engine's store could not hold on every platform it runs on.
  const std::string lower = ascii::Lower(id);
  static const std::set<std::string> kReserved = {"con", "prn", "aux", "nul"};
  if (kReserved.contains(lower)) return false;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
      lower[3] <= '9') {
    return false;
  }
  return true;
}

std::string SessionCWD(const std::filesystem::path& agent_home, std::string_view id) {
  id = TrimSpace(id);
  if (agent_home.empty() || !SafeSessionID(id)) return "";
  auto header = ReadSessionHeader(agent_home / "sessions" / (std::string(id) + ".jsonl"), id);
  if (!header) return "";
  return std::string(TrimSpace(header->cwd));
}

std::optional<StoreListing> SessionStoreListing(const std::filesystem::path& agent_home) {
  std::error_code ec;
  std::filesystem::directory_iterator it(agent_home / "sessions", ec);
  if (ec) return std::nullopt;
  StoreListing listing;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    listing.names.insert(ascii::Lower(name));
    std::error_code type_error;
    if (!entry.is_directory(type_error) && IsTranscriptName(name)) listing.populated = true;
  }
  return listing;
}

std::set<std::string> SessionTranscriptsMissing(const std::filesystem::path& agent_home,
                                                const std::vector<std::string>& ids) {
  std::set<std::string> missing;
  if (agent_home.empty()) return missing;
  const auto listing = SessionStoreListing(agent_home);
  // A store that never held a transcript tells nothing.
  if (!listing || !listing->populated) return missing;
  for (const std::string& raw : ids) {
    const std::string id(TrimSpace(raw));
    if (SafeSessionID(id) && !listing->names.contains(ascii::Lower(id + ".jsonl"))) missing.insert(id);
  }
  return missing;
}

bool SessionTranscriptMissing(const std::filesystem::path& agent_home, std::string_view id) {
  const std::string trimmed(TrimSpace(id));
  if (!SafeSessionID(trimmed)) return false;
  return SessionTranscriptsMissing(agent_home, {trimmed}).contains(trimmed);
}

}  // namespace zolt::sessionmcp::transcript
