#include "backend/adapters/officecli/skill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "backend/primitives/filelock/filelock.h"
#include "backend/primitives/sha256/sha256.h"
#include "officecli/skill_generated.h"

namespace zolt::officecli {
namespace {

constexpr std::string_view kEmbeddedRoot = "skill/officecli-pptx-design/";

Error InstallError(const Error& cause) { return errors::WrapText("install skill: " + cause.Text(), cause); }

Result<void> WriteNew(const std::filesystem::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(errors::PathErrno("open", path.string(), errno));
  sys::File file(sys::UniqueFd(fd), path.string());
  TRY(file.Chmod(0644));
  TRY(file.Write(data));
  return file.Close();
}

Result<void> MakeDir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Fail(errors::PathErrno("mkdir", path.string(), errno));
  if (::chmod(path.c_str(), 0755) != 0) return Fail(errors::PathErrno("chmod", path.string(), errno));
  return Ok();
}

std::optional<std::string> ReadMarker(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

Result<std::string> embeddedSkillHash() {
  std::vector<EmbeddedSkillFile> files(std::begin(kEmbeddedSkillFiles), std::end(kEmbeddedSkillFiles));
  std::ranges::sort(files, [](const EmbeddedSkillFile& a, const EmbeddedSkillFile& b) { return a.path < b.path; });
  sha256::Sha256 hasher;
  for (const EmbeddedSkillFile& file : files) {
    hasher.Update(file.path);
    hasher.Update(std::string_view("\0", 1));
    hasher.Update(std::to_string(file.content.size()));
    hasher.Update(std::string_view("\0", 1));
    hasher.Update(file.content);
  }
  return hasher.HexDigest();
}

Result<std::filesystem::path> stageSkillTree(const std::filesystem::path& skills_dir, const std::string& hash) {
  std::error_code ec;
  std::filesystem::create_directories(skills_dir, ec);
  if (ec) return Fail(errors::PathErrno("mkdir", skills_dir.string(), ec.value()));
  std::string pattern = (skills_dir / ".officecli-pptx-design.staging-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(errors::PathErrno("mkdtemp", pattern, errno));
  const std::filesystem::path staging = pattern;
  Result<void> filled = [&]() -> Result<void> {
    TRY(MakeDir(staging));
    for (const EmbeddedSkillFile& file : kEmbeddedSkillFiles) {
      const std::filesystem::path relative(file.path.substr(kEmbeddedRoot.size()));
      std::filesystem::path dir = staging;
      for (const auto& part : relative.parent_path()) {
        dir /= part;
        TRY(MakeDir(dir));
      }
      TRY(WriteNew(staging / relative, file.content));
    }
    return WriteNew(staging / kSkillMarker, hash);
  }();
  if (!filled) {
    std::filesystem::remove_all(staging, ec);
    return Fail(filled.error());
  }
  return staging;
}

Result<std::filesystem::path> InstallSkill(const std::filesystem::path& agent_home) {
  if (agent_home.empty()) return Fail("install skill: empty agent dir");
  const std::filesystem::path skills = agent_home / "skills";
  const std::filesystem::path target = skills / kSkillName;
  Result<std::string> hash = embeddedSkillHash();
  if (!hash) return Fail(InstallError(hash.error()));

  // Two installs for one home would otherwise race between the marker check
  // and the rename.
  std::error_code ec;
  std::filesystem::create_directories(skills, ec);
  if (ec) return Fail(InstallError(errors::PathErrno("mkdir", skills.string(), ec.value())));
  Result<filelock::Lock> lock =
      filelock::Acquire(ctx::Context::Background(), skills / ".officecli-pptx-design.lock");
  if (!lock) return Fail(InstallError(lock.error()));

  const std::optional<std::string> marker = ReadMarker(target / kSkillMarker);
  if (marker && *marker == *hash) return target;
  if (!marker && std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
    return Fail(fmt::format("install skill: {} exists without ownership marker; refusing to overwrite",
                            target.string()));
  }
  Result<std::filesystem::path> staging = stageSkillTree(skills, *hash);
  if (!staging) return Fail(InstallError(staging.error()));
  std::filesystem::remove_all(target, ec);
  if (ec) {
    const Error cause = errors::PathErrno("remove", target.string(), ec.value());
    std::filesystem::remove_all(*staging, ec);
    return Fail(InstallError(cause));
  }
  if (::rename(staging->c_str(), target.c_str()) != 0) {
    const Error cause = errors::PathErrno("rename", staging->string(), errno);
    std::filesystem::remove_all(*staging, ec);
    return Fail(InstallError(cause));
  }
  return target;
}

}  // namespace zolt::officecli
