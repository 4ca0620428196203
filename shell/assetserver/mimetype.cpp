#include "shell/assetserver/mimetype.h"

#include <magic.h>

#include <array>
#include <map>
#include <mutex>
#include <utility>

namespace zolt::assetserver {
namespace {

constexpr std::size_t kSniffLen = 512;

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kByExtension{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool IsBinary(unsigned char c) { return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f); }

// A markup tag at the first non-blank byte, matched without case and ended
// by a blank or ">".
bool StartsWithTag(std::string_view data, std::string_view tag) {
  std::size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t k = 0; k < tag.size(); ++k) {
    char c = data[k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != tag[k]) return false;
  }
  const char end = data[tag.size()];
  return end == ' ' || end == '>';
}

struct Magic {
  magic_t cookie = nullptr;
  Magic() {
    cookie = ::magic_open(MAGIC_MIME);
    if (cookie != nullptr && ::magic_load(cookie, nullptr) != 0) {
      ::magic_close(cookie);
      cookie = nullptr;
    }
  }
  ~Magic() {
    if (cookie != nullptr) ::magic_close(cookie);
  }
  // Empty when the detector has no answer.
  std::string Detect(std::string_view data) {
    if (cookie == nullptr || data.empty()) return {};
    const char* found = ::magic_buffer(cookie, data.data(), data.size());
    // Its word for "unknown" is no answer: the sniffing rules get their turn.
    if (found == nullptr || std::string_view(found).starts_with("application/octet-stream")) return {};
    return found;
  }
};

std::mutex mime_mu;
// Guarded by mime_mu.
std::map<std::string, std::string, std::less<>>& Cache() {
  static std::map<std::string, std::string, std::less<>> cache;
  return cache;
}
Magic& Detector() {
  static Magic magic;
  return magic;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLen));
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                   "<DIV",           "<FONT", "<TABLE", "<A",      "<STYLE",  "<TITLE",
                                                   "<B",             "<BODY", "<BR",    "<P",      "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (StartsWithTag(data, tag)) return "text/html; charset=utf-8";
  }
  std::size_t blank = 0;
  while (blank < data.size() && IsWhitespace(static_cast<unsigned char>(data[blank]))) ++blank;
  if (data.substr(blank).starts_with("<?xml")) return "text/xml; charset=utf-8";
  static constexpr std::pair<std::string_view, std::string_view> kExact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"OggS", "application/ogg"},
      {"ID3", "audio/mpeg"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07", "application/x-rar-compressed"},
      {std::string_view("\x00" "asm", 4), "application/wasm"},
  };
  for (const auto& [signature, type] : kExact) {
    if (data.starts_with(signature)) return std::string(type);
  }
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  for (const char c : data) {
    if (IsBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string GetMimetype(std::string_view file_name, std::string_view data) {
  std::lock_guard lock(mime_mu);
  const std::size_t element = file_name.find_last_of("/\\");
  const std::string_view base = element == std::string_view::npos ? file_name : file_name.substr(element + 1);
  const std::size_t dot = base.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  for (const auto& [ext, type] : kByExtension) {
    if (ext == extension) return std::string(type);
  }
  auto& cache = Cache();
  if (auto it = cache.find(file_name); it != cache.end()) return it->second;
  std::string type = Detector().Detect(data.substr(0, std::min(data.size(), kSniffLen)));
  if (type.empty()) type = DetectContentType(data);
  if (type.empty()) type = "application/octet-stream";
  cache.emplace(std::string(file_name), type);
  return type;
}

}  // namespace zolt::assetserver
