#include "backend/modules/sessionmcp/listing/listing.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "backend/modules/session/metaapi/session_meta_api.h"
#include "backend/modules/sessionmcp/listing/fold.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/canonjson/encode.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sessionmcp::listing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kListDefault = 50;
constexpr int kListMax = 500;
constexpr int kEnginePageMax = 500;
constexpr int kSearchCandidates = 40;
constexpr int kSearchDefault = 20;
constexpr int kSearchMax = 40;
constexpr std::size_t kSnippetSide = 120;
constexpr std::size_t kSnippetMax = 400;
constexpr int kRowsPageSize = 200;
constexpr int kRowsMaxPages = 20;
constexpr std::size_t kTitleRunes = 50;

std::string Trim(std::string_view text) { return std::string(ascii::TrimSpace(text)); }

// The arguments as an object; text that is not a JSON object decodes nothing.
json DecodeLoosely(std::string_view arguments) {
  json decoded = json::parse(arguments, nullptr, false);
  return decoded.is_object() ? decoded : json::object();
}

std::optional<bool> Bool(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::int64_t> Integer(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::string> Text(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A member that must be text (or null or absent) for the answer to decode.
Result<std::string> TextMember(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("json: cannot read {} as a string", key));
  return it->get<std::string>();
}

Result<json> Parse(std::string_view body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
}

Result<std::vector<Summary>> DecodeSessionList(std::string_view body) {
  const json decoded = TRY(Parse(body));
  if (!decoded.is_object()) return Fail("json: the session list is not an object");
  std::vector<Summary> out;
  const auto sessions = decoded.find("sessions");
  if (sessions == decoded.end() || sessions->is_null()) return out;
  if (!sessions->is_array()) return Fail("json: sessions is not a list");
  for (const json& item : *sessions) {
    if (!item.is_object()) return Fail("json: a session is not an object");
    out.push_back({.id = TRY(TextMember(item, "id")),
                   .name = TRY(TextMember(item, "name")),
                   .cwd = TRY(TextMember(item, "cwd")),
                   .modified_iso = TRY(TextMember(item, "modified_iso")),
                   .first_message = TRY(TextMember(item, "first_message")),
                   .source = TRY(TextMember(item, "source")),
                   .surface = TRY(TextMember(item, "surface")),
                   .current_surface = TRY(TextMember(item, "current_surface"))});
  }
  return out;
}

// The texts of a session detail's messages: the top-level ones when there
// are any, else those of "session".
std::vector<std::string> MessageTexts(const json& detail) {
  const auto list_of = [](const json& holder) -> const json* {
    if (!holder.is_object()) return nullptr;
    const auto it = holder.find("messages");
    return it != holder.end() && it->is_array() && !it->empty() ? &*it : nullptr;
  };
  const json* messages = list_of(detail);
  if (messages == nullptr && detail.contains("session")) messages = list_of(detail["session"]);
  std::vector<std::string> texts;
  if (messages == nullptr) return texts;
  for (const json& message : *messages) {
    texts.push_back(message.is_object() ? Text(message, "text").value_or("") : "");
  }
  return texts;
}

}  // namespace

Result<std::string> MarshalToolJSON(const ordered_json& value) {
  return canonjson::Encode(value, {.escape_html = false});
}

ordered_json ToJSON(const ListedSession& s) {
  ordered_json out = {{"id", s.id}, {"title", s.title}};
  if (!s.cwd.empty()) out["cwd"] = s.cwd;
  if (!s.modified_iso.empty()) out["modified_iso"] = s.modified_iso;
  if (s.archived) out["archived"] = true;
  if (!s.im_channel.empty()) out["im_channel"] = s.im_channel;
  if (!s.surface.empty()) out["surface"] = s.surface;
  if (!s.birth_surface.empty()) out["birth_surface"] = s.birth_surface;
  return out;
}

std::string DeriveTitleFromFirstMessage(std::string_view text) {
  const std::string trimmed = Trim(text);
  if (trimmed.empty() || trimmed == "(no messages)") return "";
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    const std::size_t end = std::min(trimmed.find('\n', start), trimmed.size());
    const std::string line = Trim(std::string_view(trimmed).substr(start, end - start));
    if (!line.empty()) {
      if (utf8::CharCount(line) <= kTitleRunes) return line;
      std::size_t at = 0;
      for (std::size_t runes = 0; runes < kTitleRunes && at < line.size(); ++runes) {
        at += std::max<std::size_t>(1, utf8::DecodeRune(std::string_view(line).substr(at)).length);
      }
      return line.substr(0, at) + "…";
    }
    start = end + 1;
  }
  return "";
}

std::string SessionTitle(const Summary& summary, const sessionmeta::SessionMeta* meta) {
  if (meta != nullptr && meta->custom_name) {
    if (std::string name = Trim(*meta->custom_name); !name.empty()) return name;
  }
  if (std::string name = Trim(summary.name); !name.empty()) return name;
  if (!summary.first_message.empty()) {
    if (std::string derived = DeriveTitleFromFirstMessage(summary.first_message); !derived.empty()) return derived;
  }
  return "Untitled";
}

std::optional<std::string> FirstSnippet(const std::vector<std::string>& texts, std::string_view folded_query) {
  for (const std::string& text : texts) {
    const std::optional<Match> match = FindFolded(text, folded_query);
    if (!match) continue;
    const std::size_t from = match->begin > kSnippetSide ? match->begin - kSnippetSide : 0;
    const std::size_t to = std::min(text.size(), match->end + kSnippetSide);
    std::string snippet = Trim(std::string_view(text).substr(from, to - from));
    if (snippet.size() > kSnippetMax) snippet.resize(kSnippetMax);
    return snippet;
  }
  return std::nullopt;
}

Result<ArchivedIDs> Sessions::FetchArchivedSessionIDs(const ctx::Context& call) const {
  ArchivedIDs result;
  std::set<std::string> cursors;
  std::string cursor;
  for (int page = 0; page < kRowsMaxPages; ++page) {
    std::string path = fmt::format(
        "/api/sessions/rows?surface=all&sort=recent&group=workspace&archived=true&limit={}", kRowsPageSize);
    if (page > 0) path += "&cursor=" + engineapi::QueryComponent(cursor);
    const gatewayauth::Response response = TRY(deps_.engine->Send(call, "GET", path, nullptr, engineapi::kListLimit));
    if (page == 0 && (response.status_code == 404 || response.status_code == 405)) return ArchivedIDs{};
    if (response.status_code < 200 || response.status_code > 299) {
      return std::unexpected(response.Fail("gateway archived rows request failed: HTTP {}", response.status_code));
    }
    const std::string_view body = TRY(response.UsableBody("gateway archived rows response"));
    auto decoded = Parse(body);
    if (!decoded || !decoded->is_object()) {
      return Fail("could not parse archived session rows: " +
                  (decoded ? std::string("not an object") : decoded.error().Text()));
    }
    if (const auto sections = decoded->find("sections"); sections != decoded->end() && sections->is_array()) {
      for (const json& section : *sections) {
        if (!section.is_object() || !section.contains("rows") || !section["rows"].is_array()) continue;
        for (const json& row : section["rows"]) {
          if (!row.is_object()) continue;
          if (std::string id = Trim(Text(row, "id").value_or("")); !id.empty()) result.ids.insert(std::move(id));
        }
      }
    }
    const std::string next = Trim(Text(*decoded, "next_cursor").value_or(""));
    if (next.empty()) {
      result.known = true;
      return result;
    }
    if (!cursors.insert(next).second) return Fail("gateway archived rows pagination cycle detected");
    cursor = next;
  }
  return Fail(fmt::format("gateway archived rows exceeded {}-page limit", kRowsMaxPages));
}

Result<std::vector<ListedSession>> Sessions::FetchSessions(const ctx::Context& call, bool include_archived,
                                                           int count) const {
  TRY(deps_.engine->Base());
  int asked = include_archived ? count : count * 2;
  if (asked < 1 || asked > kEnginePageMax) asked = kEnginePageMax;
  const std::string body =
      TRY(deps_.engine->AuthGet(call, fmt::format("/api/sessions?limit={}", asked), engineapi::kListLimit));
  auto summaries = DecodeSessionList(body);
  if (!summaries) return Fail("could not parse session list: " + summaries.error().Text());
  std::map<std::string, sessionmeta::SessionMeta> metadata;
  if (deps_.meta != nullptr) {
    if (auto all = deps_.meta->All()) metadata = std::move(*all);
  }
  const ArchivedIDs archived_ids = TRY(FetchArchivedSessionIDs(call));
  const std::string caller = deps_.caller_session_id ? deps_.caller_session_id(call) : "";

  std::vector<ListedSession> out;
  for (const Summary& summary : *summaries) {
    if (std::cmp_greater_equal(out.size(), count)) break;
    if (summary.id.empty() || summary.id == caller) continue;
    const auto meta = metadata.find(summary.id);
    const sessionmeta::SessionMeta* row = meta == metadata.end() ? nullptr : &meta->second;
    const bool archived =
        archived_ids.known ? archived_ids.ids.contains(summary.id) : (row != nullptr && row->archived_at != 0);
    if (archived && !include_archived) continue;
    const std::string current = Trim(summary.current_surface);
    const std::string born = Trim(summary.surface);
    const std::string shown = current.empty() ? born : current;
    out.push_back({.id = summary.id,
                   .title = SessionTitle(summary, row),
                   .cwd = summary.cwd,
                   .modified_iso = summary.modified_iso,
                   .archived = archived,
                   .im_channel = Trim(summary.source),
                   .surface = shown,
                   .birth_surface = born != shown ? born : ""});
  }
  return out;
}

Result<std::string> Sessions::ListSessions(const ctx::Context& call, std::string_view arguments) const {
  const json args = DecodeLoosely(arguments);
  std::int64_t limit = Integer(args, "limit").value_or(0);
  if (limit <= 0) limit = kListDefault;
  limit = std::min<std::int64_t>(limit, kListMax);
  const std::vector<ListedSession> sessions =
      TRY(FetchSessions(call, Bool(args, "include_archived").value_or(false), static_cast<int>(limit)));
  ordered_json out = ordered_json::array();
  for (const ListedSession& s : sessions) out.push_back(ToJSON(s));
  return MarshalToolJSON(out);
}

Result<std::string> Sessions::SearchTranscripts(const ctx::Context& call, std::string_view arguments) const {
  const json args = DecodeLoosely(arguments);
  const std::string query = Trim(Text(args, "query").value_or(""));
  if (query.empty()) return Fail("query is required");
  const std::vector<ListedSession> candidates =
      TRY(FetchSessions(call, Bool(args, "include_archived").value_or(false), kSearchCandidates));
  TRY(deps_.engine->Base());
  const std::string folded_query = CaseFold(query);
  std::int64_t limit = Integer(args, "limit").value_or(0);
  if (limit <= 0) limit = kSearchDefault;
  limit = std::min<std::int64_t>(limit, kSearchMax);

  ordered_json hits = ordered_json::array();
  for (const ListedSession& candidate : candidates) {
    if (std::cmp_greater_equal(hits.size(), limit)) break;
    if (call.Done()) return std::unexpected(call.Err().value_or(ctx::ErrCanceled));
    // A transcript that cannot be read or decoded only drops that session.
    auto body = deps_.engine->AuthGet(call, "/api/sessions/" + engineapi::PathSegment(candidate.id),
                                      engineapi::kDetailLimit);
    if (!body) continue;
    const json detail = json::parse(*body, nullptr, false);
    if (!detail.is_object()) continue;
    if (auto snippet = FirstSnippet(MessageTexts(detail), folded_query)) {
      hits.push_back({{"id", candidate.id}, {"title", candidate.title}, {"snippet", std::move(*snippet)}});
    }
  }
  return MarshalToolJSON(hits);
}

}  // namespace zolt::sessionmcp::listing
