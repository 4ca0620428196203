#include "shell/assetserver/http.h"

#include <algorithm>

#include "backend/primitives/netproxy/http.h"

namespace zolt::assetserver {

std::string Header::Canonical(std::string_view name) { return netproxy::CanonicalHeaderKey(name); }

std::string Header::Get(std::string_view name) const {
  auto it = values_.find(Canonical(name));
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

bool Header::Has(std::string_view name) const { return values_.contains(Canonical(name)); }

void Header::Set(std::string_view name, std::string value) { values_[Canonical(name)] = {std::move(value)}; }

void Header::Add(std::string_view name, std::string value) {
  values_[Canonical(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) { values_.erase(Canonical(name)); }

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Request::Path() const {
  const std::string_view raw = std::string_view(uri).substr(0, std::min(uri.find_first_of("?#"), uri.size()));
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() + 0 && HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2])));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);  // The client is gone; there is no one left to tell.
}

}  // namespace zolt::assetserver
