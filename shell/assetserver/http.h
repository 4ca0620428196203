#pragma once
// The shell's own small HTTP model: the asset server and the launch document
// middleware are HTTP handlers, whatever carries the request to them (the
// browser's request interception, or a test calling them directly).
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>
#include "backend/contract/errors/result.h"

namespace zolt::assetserver {

// Header fields by canonical name ("Content-Type"), each with its values in
// order. Thread-safety: one owner.
class Header {
 public:
  // "content-type" -> "Content-Type": each word's first letter upper, the rest lower.
  static std::string Canonical(std::string_view name);
  // The first value, or "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::map<std::string, std::vector<std::string>>& All() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

struct Request {
  std::string method{};
  std::string uri{};   // Path and query, as sent ("/a%20b/?x=1").
  std::string host{};  // "zolt.localhost"
  Header header{};
  std::string body{};
  // The URI's path, percent-decoded; "" for an empty URI.
  std::string Path() const;
};

// Where a handler writes its reply: headers, then a status (once; later
// statuses are ignored), then the body. A Write before any status writes 200.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual Result<void> Write(std::string_view bytes) = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;
using Middleware = std::function<Handler(Handler)>;

// A plain-text error reply: "Content-Type" "text/plain; charset=utf-8",
// "X-Content-Type-Options" "nosniff", no "Content-Length", the status, and
// `text` followed by a line feed.
void WriteError(ResponseWriter& w, std::string_view text, int status);

}  // namespace zolt::assetserver
