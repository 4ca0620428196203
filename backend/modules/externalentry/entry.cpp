#include "backend/modules/externalentry/entry.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::externalentry {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kTargetBytes = 120;
constexpr std::size_t kIdentifierMax = 256;

constexpr std::array<std::string_view, 2> kChatPanes = {"files", "contacts"};
constexpr std::array<std::string_view, 13> kCodePanes = {"diff",     "plan",      "files",      "packs",     "swarm",
                                                         "github",   "preview",   "activity",   "sidechat",  "terminal",
                                                         "knowledge", "transcript", "learningPacket"};

// Names of query parameters that carry credentials; a link holding one is
// refused whole so that no secret lands in a route, a log or the page.
constexpr std::array<std::string_view, 9> kSecretNameParts = {
    "token", "secret", "password", "bearer", "authorization", "api_key", "apikey", "sessionkey", "gateway_session_key"};

std::string Trim(std::string_view text) { return std::string(utf8::TrimUnicodeSpace(text)); }

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "<letter>[letters digits + . -]*://" at the start.
bool LooksLikeURL(std::string_view text) {
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return false;
  std::size_t i = 1;
  while (i < text.size() && (IsAlnum(text[i]) || text[i] == '+' || text[i] == '.' || text[i] == '-')) ++i;
  return text.substr(i).starts_with("://");
}

// Session and room ids: a letter or digit, then up to 255 of letters, digits
// and "._:-".
bool IsIdentifier(std::string_view text) {
  if (text.empty() || text.size() > kIdentifierMax || !IsAlnum(text[0])) return false;
  return std::ranges::all_of(text.substr(1), [](char c) { return IsAlnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

// What a refusal echoes: trimmed, cut to 120 bytes, control characters
// removed. A character the cut splits is shown as U+FFFD.
std::string SanitizeTarget(std::string_view text) {
  std::string_view trimmed = utf8::TrimUnicodeSpace(text);
  trimmed = trimmed.substr(0, std::min(trimmed.size(), kTargetBytes));
  std::string out;
  while (!trimmed.empty()) {
    const utf8::DecodedRune rune = utf8::DecodeRune(trimmed);
    if (!rune.valid) {
      out += "\xEF\xBF\xBD";
    } else if (rune.rune >= 32 && rune.rune != 127) {
      out.append(trimmed.substr(0, rune.length));
    }
    trimmed.remove_prefix(rune.length);
  }
  return out;
}

Entry Error(std::string_view reason, std::string_view target) {
  return Entry{.kind = std::string(kKindError), .reason = std::string(reason), .target = SanitizeTarget(target)};
}

bool HasSecretQueryKey(const Query& query) {
  for (const auto& [name, value] : query) {
    std::string folded = ascii::Lower(name);
    std::ranges::replace(folded, '-', '_');
    for (const std::string_view part : kSecretNameParts) {
      if (folded.find(part) != std::string::npos) return true;
    }
  }
  return false;
}

std::optional<std::string> FirstValue(const Query& query, std::string_view name) {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// No climbing out of the page's routes and no characters that split lines.
bool SafeInternalPath(std::string_view path) {
  if (path.empty() || path == "/") return true;
  if (path.find('\\') != std::string_view::npos) return false;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == ".." || segment.find_first_of(std::string_view("\0\n\r\t", 4)) != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// Workspaces on this system are absolute "/" paths; drive-letter and UNC
// forms name nothing here.
bool IsAbsolutePath(std::string_view text) { return utf8::TrimUnicodeSpace(text).starts_with('/'); }

std::string_view TrimSlashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string SurfaceRoutePath(std::string_view surface, const Query& query) {
  const std::string base = "/" + std::string(surface);
  const std::string pane = Trim(FirstValue(query, "pane").value_or(""));
  if (pane.empty()) return base;
  const auto allowed = [&](const auto& panes) { return std::ranges::find(panes, pane) != panes.end(); };
  if (!(surface == "chat" ? allowed(kChatPanes) : allowed(kCodePanes))) return base;
  return base + "?pane=" + netproxy::QueryEscape(pane);
}

Entry ParseGroupsPath(const std::vector<std::string_view>& segments) {
  if (segments.size() == 1) return Entry{.kind = std::string(kKindRoute), .surface = "chat", .path = "/chat/groups"};
  if (segments.size() == 2 && IsIdentifier(segments[1])) {
    return Entry{.kind = std::string(kKindRoute),
                 .surface = "chat",
                 .path = "/chat/groups?room=" + netproxy::QueryEscape(segments[1])};
  }
  std::string joined = "chat";
  for (const std::string_view segment : segments) joined += "/" + std::string(segment);
  return Error("unsupported_target", joined);
}

Entry ParseSurfaceURL(std::string_view surface, std::string_view path, const Query& query) {
  const std::string cwd = Trim(FirstValue(query, "cwd").value_or(""));
  if (!cwd.empty() && !IsAbsolutePath(cwd)) return Error("invalid_workspace", surface);
  const std::string route = SurfaceRoutePath(surface, query);
  const std::string base = "/" + std::string(surface);
  const bool code = surface == "code";
  const std::string_view rest = TrimSlashes(path);
  if (rest.empty()) {
    if (code && !cwd.empty()) {
      return Entry{.kind = std::string(kKindNewSession), .surface = "code", .path = route == base ? "" : route, .cwd = cwd};
    }
    return Entry{.kind = std::string(kKindRoute), .surface = std::string(surface), .path = route};
  }
  const std::vector<std::string_view> segments = Split(rest, '/');
  if (!code && segments.front() == "groups") return ParseGroupsPath(segments);
  if (segments.size() != 2 || segments[0] != "session") {
    return Error("unsupported_target", std::string(surface) + "/" + std::string(rest));
  }
  const std::string id = Trim(segments[1]);
  if (id.empty()) return Error("missing_session_id", surface);
  if (!IsIdentifier(id)) return Error("invalid_session_id", surface);
  return Entry{.kind = std::string(kKindSession),
               .surface = std::string(surface),
               .path = route == base ? "" : route,
               .session_id = id,
               .cwd = code ? cwd : ""};
}

}  // namespace

Entry Entry::WithSource(std::string_view source_text) const {
  Entry copy = *this;
  copy.source = Trim(source_text);
  return copy;
}

nlohmann::json ToJSON(const Entry& entry) {
  nlohmann::ordered_json out = {{"version", entry.version}, {"kind", entry.kind}};
  const std::pair<const char*, const std::string*> optional[] = {
      {"source", &entry.source}, {"surface", &entry.surface}, {"path", &entry.path},     {"session_id", &entry.session_id},
      {"cwd", &entry.cwd},       {"reason", &entry.reason},   {"target", &entry.target}};
  for (const auto& [key, value] : optional) {
    if (!value->empty()) out[key] = *value;
  }
  return nlohmann::json(out);
}

std::vector<Entry> ParseLaunchArgs(const std::vector<std::string>& args) {
  std::vector<Entry> entries;
  for (const std::string& arg : args) {
    const std::string trimmed = Trim(arg);
    if (LooksLikeURL(trimmed)) entries.push_back(ParseURL(trimmed));
  }
  return entries;
}

Entry ParseURL(std::string_view text) {
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) return Error("invalid_url", "");
  auto url = netproxy::ParseURL(trimmed);
  if (!url || url->scheme.empty()) return Error("invalid_url", "");
  if (url->scheme != "zolt") return Error("unsupported_scheme", ascii::Lower(url->scheme));
  auto query = netproxy::ParseQuery(url->raw_query);
  if (!query) return Error("invalid_url", "");
  // The parse has checked every escape of the path already.
  const std::string path = netproxy::PathUnescape(url->path).value_or(url->path);
  const std::string where = url->host.empty() && path.empty() ? url->opaque : url->host + path;
  if (HasSecretQueryKey(*query)) return Error("secret_query_rejected", where);

  const std::string host = ascii::Lower(url->host);
  if (host == "chat" || host == "code") return ParseSurfaceURL(host, path, *query);
  if (host == "focus") {
    if (TrimSlashes(path).empty()) return Entry{.kind = std::string(kKindFocus)};
    return Error("unsupported_target", where);
  }
  if (host == "settings") {
    if (!SafeInternalPath(path)) return Error("unsupported_target", "settings");
    std::string route = "/settings" + path;
    if (!url->raw_query.empty()) route += "?" + url->raw_query;
    return Entry{.kind = std::string(kKindRoute), .path = std::move(route)};
  }
  return Error("unsupported_target", where);
}

bool SurfaceAllowed(const std::vector<std::string>& allowed, const Entry& entry) {
  if (allowed.empty() || entry.surface.empty()) return true;
  return std::ranges::any_of(allowed,
                             [&](const std::string& item) { return ascii::EqualFold(Trim(item), entry.surface); });
}

Entry BlockedEntry(std::string_view reason, const Entry& entry) {
  Entry blocked = Error(reason, entry.surface.empty() ? Trim(entry.path) : entry.surface);
  blocked.source = entry.source;
  return blocked;
}

}  // namespace zolt::externalentry
