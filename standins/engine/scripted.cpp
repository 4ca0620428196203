#include "standins/engine/scripted.h"

#include <algorithm>
#include <cctype>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zolt::standin::engine {
namespace {

using nlohmann::json;

constexpr std::size_t kChunkSize = 64 * 1024;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An HTTP token: what a method or a header name may be made of.
bool IsToken(std::string_view text) {
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
  });
}

Result<std::uint64_t> Count(const json& value, std::string_view key) {
  if (!value.is_number_unsigned()) return Fail(fmt::format("reply key {:?} wants an integer of 0 or more", key));
  return value.get<std::uint64_t>();
}

Result<void> AddHeader(ScriptedReply& reply, const json& name, const json& value) {
  if (!name.is_string() || !value.is_string()) return Fail("reply headers want text names and values");
  const auto text_name = name.get<std::string>();
  const auto text_value = value.get<std::string>();
  if (!IsToken(text_name)) return Fail(fmt::format("reply header name {:?} is not a token", text_name));
  if (text_value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail(fmt::format("reply header {:?} holds a line break or NUL", text_name));
  }
  if (EqualsNoCase(text_name, "Content-Length") || EqualsNoCase(text_name, "Transfer-Encoding")) {
    return Fail(fmt::format("reply header {:?} is set through declared_length or undeclared_length", text_name));
  }
  reply.headers.emplace_back(text_name, text_value);
  return Ok();
}

Result<ScriptedReply> ParseReply(const json& doc) {
  if (!doc.is_object()) return Fail("a reply is not an object");
  ScriptedReply reply;
  for (const auto& [key, value] : doc.items()) {
    if (key == "status") {
      if (!value.is_number_integer() || value.get<std::int64_t>() < 200 || value.get<std::int64_t>() > 599) {
        return Fail(fmt::format("reply status {} is not an integer from 200 to 599", value.dump()));
      }
      reply.status = value.get<int>();
    } else if (key == "headers") {
      if (value.is_object()) {
        for (const auto& [name, text] : value.items()) TRY(AddHeader(reply, name, text));
      } else if (value.is_array()) {
        for (const auto& pair : value) {
          if (!pair.is_array() || pair.size() != 2) return Fail("reply headers as a list want [name, value] pairs");
          TRY(AddHeader(reply, pair[0], pair[1]));
        }
      } else {
        return Fail("reply headers want an object or a list of [name, value] pairs");
      }
    } else if (key == "body") {
      if (!value.is_string()) return Fail("reply key \"body\" wants text");
      reply.body = value.get<std::string>();
    } else if (key == "body_bytes") {
      reply.body_bytes = TRY(Count(value, key));
    } else if (key == "undeclared_length") {
      if (value == "close") {
        reply.framing = Framing::kClose;
      } else if (value == "chunked") {
        reply.framing = Framing::kChunked;
      } else {
        return Fail(fmt::format("reply undeclared_length {} is neither \"close\" nor \"chunked\"", value.dump()));
      }
    } else if (key == "declared_length") {
      reply.declared_length = TRY(Count(value, key));
    } else if (key == "delay_ms") {
      reply.delay_ms = static_cast<std::int64_t>(TRY(Count(value, key)));
    } else if (key == "drop" || key == "stall") {
      if (!value.is_boolean()) return Fail(fmt::format("reply key {:?} wants a boolean", key));
      (key == "drop" ? reply.drop : reply.stall) = value.get<bool>();
    } else {
      return Fail(fmt::format("unknown reply key {:?}", key));
    }
  }
  if (doc.contains("body") && reply.body_bytes) return Fail("a reply has body or body_bytes, not both");
  if (reply.declared_length && reply.framing != Framing::kLength) {
    return Fail("a reply has declared_length or undeclared_length, not both");
  }
  if (reply.drop && reply.stall) return Fail("a reply drops or stalls, not both");
  return reply;
}

bool ValidPattern(std::string_view pattern) {
  if (!pattern.starts_with('/')) return false;
  const auto star = pattern.find('*');
  return star == std::string_view::npos || star == pattern.size() - 1;
}

// How well `pattern` matches `path`: 0 not at all, else higher is better (an
// exact match beats every prefix).
std::size_t MatchRank(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('*')) {
    const auto prefix = pattern.substr(0, pattern.size() - 1);
    return path.starts_with(prefix) ? prefix.size() + 1 : 0;
  }
  return pattern == path ? std::string_view::npos : 0;
}

bool BodyAllowed(int status, bool head_request) { return !head_request && status != 204 && status != 304; }

}  // namespace

Result<std::size_t> Script::Put(std::string_view text) {
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("scripted routes: the body is not a JSON object");
  if (doc.size() != 1 || !doc.contains("routes") || !doc["routes"].is_array()) {
    return Fail("scripted routes: the body wants exactly one key, \"routes\", a list");
  }
  std::vector<Route> next = routes_;
  for (const json& entry : doc["routes"]) {
    if (!entry.is_object() || entry.size() != 3 || !entry.contains("method") || !entry.contains("path") ||
        !entry.contains("replies")) {
      return Fail("scripted routes: each route wants exactly \"method\", \"path\" and \"replies\"");
    }
    const json& method = entry["method"];
    const json& path = entry["path"];
    const json& replies = entry["replies"];
    if (!method.is_string() || !IsToken(method.get<std::string>())) {
      return Fail(fmt::format("scripted routes: method {} is not a token", method.dump()));
    }
    if (!path.is_string() || !ValidPattern(path.get<std::string>())) {
      return Fail(fmt::format("scripted routes: path {} is not a path or a prefix ending in \"*\"", path.dump()));
    }
    if (path.get<std::string>() == kScriptedRoutesPath) {
      return Fail(fmt::format("scripted routes: path {} would script {} itself", path.dump(), kScriptedRoutesPath));
    }
    if (!replies.is_array() || replies.empty()) return Fail("scripted routes: \"replies\" wants a non-empty list");
    Route route{.method = method.get<std::string>(), .pattern = path.get<std::string>(), .replies = {}};
    for (const json& reply : replies) {
      route.replies.push_back(TRY_CTX(ParseReply(reply), "scripted routes: {} {}", route.method, route.pattern));
    }
    const auto same = std::find_if(next.begin(), next.end(), [&](const Route& r) {
      return r.method == route.method && r.pattern == route.pattern;
    });
    if (same != next.end()) {
      *same = std::move(route);
    } else {
      next.push_back(std::move(route));
    }
  }
  routes_ = std::move(next);
  return routes_.size();
}

std::optional<ScriptedReply> Script::Take(std::string_view method, std::string_view path) {
  Route* best = nullptr;
  std::size_t best_rank = 0;
  for (Route& route : routes_) {
    if (route.method != method) continue;
    const std::size_t rank = MatchRank(route.pattern, path);
    if (rank > best_rank) {
      best = &route;
      best_rank = rank;
    }
  }
  if (best == nullptr) return std::nullopt;
  ScriptedReply reply = best->replies[best->next];
  if (best->next + 1 < best->replies.size()) ++best->next;
  return reply;
}

WireReply Render(const ScriptedReply& reply, bool head_request, bool keep_alive) {
  std::string body = reply.body_bytes ? std::string(*reply.body_bytes, 'x') : reply.body;
  WireReply wire;
  const auto status = static_cast<boost::beast::http::status>(reply.status);
  wire.head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, std::string_view(boost::beast::http::obsolete_reason(status)));
  for (const auto& [name, value] : reply.headers) wire.head += fmt::format("{}: {}\r\n", name, value);
  const bool body_allowed = BodyAllowed(reply.status, head_request);
  switch (reply.framing) {
    case Framing::kLength: {
      // 204 and 304 declare no length unless told to lie; HEAD declares the
      // length the GET answer would carry.
      if (reply.declared_length) {
        wire.head += fmt::format("Content-Length: {}\r\n", *reply.declared_length);
      } else if (reply.status != 204 && reply.status != 304) {
        wire.head += fmt::format("Content-Length: {}\r\n", body.size());
      }
      const std::uint64_t sent = body_allowed ? body.size() : 0;
      if (reply.declared_length && body_allowed && *reply.declared_length != sent) wire.close_after = true;
      break;
    }
    case Framing::kClose:
      wire.close_after = true;
      break;
    case Framing::kChunked:
      wire.head += "Transfer-Encoding: chunked\r\n";
      if (body_allowed) {
        std::string chunked;
        for (std::size_t at = 0; at < body.size(); at += kChunkSize) {
          const std::string_view piece = std::string_view(body).substr(at, kChunkSize);
          chunked += fmt::format("{:x}\r\n", piece.size());
          chunked += piece;
          chunked += "\r\n";
        }
        chunked += "0\r\n\r\n";
        body = std::move(chunked);
      }
      break;
  }
  if (!keep_alive) wire.close_after = true;
  if (wire.close_after) wire.head += "Connection: close\r\n";
  wire.head += "\r\n";
  if (body_allowed && !reply.stall) wire.body = std::move(body);
  return wire;
}

}  // namespace zolt::standin::engine
