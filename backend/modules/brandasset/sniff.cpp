#include "backend/modules/brandasset/sniff.h"

#include <re2/re2.h>

#include "backend/primitives/ascii/ascii.h"

namespace zolt::brandasset {
namespace {

struct Signature {
  std::string_view prefix;  // "?" in it matches any byte.
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr Signature kImages[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"RIFF????WEBPVP"sv, "image/webp"},
    {"\x89PNG\r\n\x1a\n"sv, "image/png"},
    {"\xff\xd8\xff"sv, "image/jpeg"},
};

bool HasPrefix(std::string_view head, std::string_view prefix) {
  if (head.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] != '?' && prefix[i] != head[i]) return false;
  }
  return true;
}

// Optional byte-order mark, XML declaration, comments and document type, then
// the svg element.
const RE2& SvgStart() {
  static const RE2* pattern =
      new RE2(R"((?is)\A(\x{FEFF})?\s*(<\?xml[^>]*\?>\s*)?(<!--.*?-->\s*)*(<!DOCTYPE[^>]*>\s*)?<svg[\s>])");
  return *pattern;
}

}  // namespace

std::optional<std::string> SniffBrandAssetMime(std::string_view body, std::string_view declared_type) {
  const std::string_view head = body.substr(0, 512);
  for (const Signature& signature : kImages) {
    if (HasPrefix(head, signature.prefix)) return std::string(signature.type);
  }
  const std::string declared = ascii::Lower(ascii::TrimSpace(declared_type.substr(0, declared_type.find(';'))));
  if (declared == "image/svg+xml" && RE2::PartialMatch(body, SvgStart())) return declared;
  return std::nullopt;
}

}  // namespace zolt::brandasset
