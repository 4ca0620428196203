#include "standins/npmregistry/registry.h"

#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/base64/base64.h"
#include "standins/npmregistry/tarball.h"

namespace zolt::standin::npmregistry {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Numeric parts of "1.2.3" for choosing `latest`; others count as 0.
std::vector<long> VersionKey(const std::string& version) {
  std::vector<long> key;
  std::istringstream in(version);
  std::string part;
  while (std::getline(in, part, '.')) key.push_back(std::strtol(part.c_str(), nullptr, 10));
  return key;
}

// The path with "%2f" (either case) turned into "/", as scoped names arrive.
std::string PercentDecodeSlash(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i, 3);
    if (rest == "%2f" || rest == "%2F") {
      out += '/';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Answer Error(int status, std::string_view message) {
  return {.status = status, .body = json{{"error", std::string(message)}}.dump()};
}

std::optional<json> Packument(const fs::path& root, std::string_view origin, const std::string& name) {
  json versions = json::object();
  std::string latest;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string file = entry.path().filename().string();
    if (!entry.is_regular_file() || !file.ends_with(".tgz")) continue;
    const std::string tgz = ReadAll(entry.path());
    const auto manifest_text = ReadTarballFile(tgz, "package/package.json");
    if (!manifest_text) continue;
    json manifest = json::parse(*manifest_text, nullptr, false);
    if (!manifest.is_object() || manifest.value("name", "") != name) continue;
    const std::string version = manifest.value("version", "");
    if (version.empty()) continue;
    manifest["_id"] = name + "@" + version;
    manifest["dist"] = {
        {"tarball", fmt::format("{}/-/tarballs/{}", origin, file)},
        {"shasum", Hex(Digest(EVP_sha1(), tgz))},
        {"integrity", "sha512-" + base64::Encode(Digest(EVP_sha512(), tgz))},
    };
    versions[version] = std::move(manifest);
    if (latest.empty() || VersionKey(version) > VersionKey(latest)) latest = version;
  }
  if (versions.empty()) return std::nullopt;
  return json{{"name", name}, {"dist-tags", {{"latest", latest}}}, {"versions", versions}};
}

}  // namespace

Answer Handle(const fs::path& root, std::string_view origin, std::string_view method, std::string_view target) {
  if (method == "PUT" || method == "POST" || method == "DELETE") {
    return Error(405, "the npm registry stand-in refuses publishing and changes");
  }
  if (method != "GET" && method != "HEAD") return Error(405, "method not allowed");
  std::string_view path = target.substr(0, target.find('?'));
  if (path.starts_with("/-/tarballs/")) {
    const std::string file(path.substr(12));
    if (file.empty() || file.find('/') != std::string::npos || file.starts_with(".") || !file.ends_with(".tgz") ||
        !fs::is_regular_file(root / file)) {
      return Error(404, "not found");
    }
    return {.content_type = "application/octet-stream", .body = ReadAll(root / file)};
  }
  if (!path.starts_with("/") || path.size() < 2) return Error(404, "not found");
  const std::string name = PercentDecodeSlash(path.substr(1));
  auto packument = Packument(root, origin, name);
  if (!packument) return Error(404, "not found");
  return {.body = packument->dump()};
}

}  // namespace zolt::standin::npmregistry
