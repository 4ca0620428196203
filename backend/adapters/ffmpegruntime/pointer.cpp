#include "backend/adapters/ffmpegruntime/pointer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/sys/file.h"

namespace zolt::ffmpegruntime {
namespace {

constexpr int64_t kPointerCap = 65536;

Result<std::string> Text(const nlohmann::json& doc, const char* key) {
  if (!doc.contains(key) || doc[key].is_null()) return std::string();
  if (!doc[key].is_string()) return Fail(fmt::format("{}: want a string", key));
  return doc[key].get<std::string>();
}

Result<int64_t> Int(const nlohmann::json& doc, const char* key) {
  if (!doc.contains(key) || doc[key].is_null()) return int64_t{0};
  if (!doc[key].is_number_integer()) return Fail(fmt::format("{}: want an integer", key));
  return doc[key].get<int64_t>();
}

Result<nlohmann::json> Object(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail("invalid JSON");
  if (!doc.is_object()) return Fail("want a JSON object");
  return doc;
}

}  // namespace

const LiveFile* Pointer::Find(std::string_view name) const {
  for (const LiveFile& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Result<Pointer> ReadPointer(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(errors::PathErrno("lstat", path.string(), errno));
  if (!S_ISREG(st.st_mode) || st.st_size > kPointerCap) return Fail(fmt::format("{}: invalid pointer file", path.string()));
  sys::File file = TRY(sys::Open(path, O_RDONLY | O_NOFOLLOW));
  const std::string text = TRY(file.ReadAll());
  if (static_cast<int64_t>(text.size()) > kPointerCap) return Fail(fmt::format("{}: invalid pointer file", path.string()));
  const nlohmann::json doc = TRY(Object(text));
  Pointer p;
  p.schema = TRY(Int(doc, "schema"));
  p.version = TRY(Text(doc, "version"));
  p.target = TRY(Text(doc, "target"));
  p.file = TRY(Text(doc, "file"));
  p.sha256 = TRY(Text(doc, "sha256"));
  p.committed_at = TRY(Text(doc, "committed_at"));
  if (doc.contains("files") && !doc["files"].is_null()) {
    if (!doc["files"].is_array()) return Fail("files: want an array");
    for (const nlohmann::json& f : doc["files"]) {
      if (!f.is_object()) return Fail("files: want objects");
      p.files.push_back({TRY(Text(f, "name")), TRY(Int(f, "size")), TRY(Text(f, "sha256"))});
    }
  }
  return p;
}

Result<Manifest> ReadManifest(const std::filesystem::path& path) {
  Result<sys::File> file = sys::Open(path, O_RDONLY | O_NOFOLLOW);
  Result<std::string> text = file ? file->ReadAll() : Result<std::string>(Fail(file.error()));
  if (!text) {
    return Fail(errors::WrapText("bundle has no readable manifest.json: " + text.error().Text(), text.error()));
  }
  Result<Manifest> out = [&]() -> Result<Manifest> {
    const nlohmann::json doc = TRY(Object(*text));
    Manifest m;
    m.schema = TRY(Int(doc, "schema"));
    m.name = TRY(Text(doc, "name"));
    m.version = TRY(Text(doc, "version"));
    m.target = TRY(Text(doc, "target"));
    m.license = TRY(Text(doc, "license"));
    if (doc.contains("files") && !doc["files"].is_null()) {
      if (!doc["files"].is_array()) return Fail("files: want an array");
      for (const nlohmann::json& f : doc["files"]) {
        if (!f.is_string()) return Fail("files: want strings");
        m.files.push_back(f.get<std::string>());
      }
    }
    return m;
  }();
  if (!out) return Fail(errors::WrapText("manifest.json: " + out.error().Text(), out.error()));
  return out;
}

}  // namespace zolt::ffmpegruntime
