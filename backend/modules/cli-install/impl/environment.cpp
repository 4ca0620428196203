#include "backend/modules/cli-install/impl/environment.h"

#include <sys/stat.h>

#include <cerrno>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/envcontract/envcontract.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::cliinstall::impl {
namespace {

constexpr std::string_view kPlaceholder = "{package_home}";

bool Sensitive(std::string_view key) {
  std::string upper(key);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "AUTHORIZATION" || upper == "SSH_AUTH_SOCK") return true;
  for (std::string_view part :
       {"PASSWORD", "SECRET", "TOKEN", "API_KEY", "APIKEY", "ACCESS_KEY", "PRIVATE_KEY", "CREDENTIAL"}) {
    if (upper.find(part) != std::string::npos) return true;
  }
  return false;
}

// mkdir -p with 0700 for every directory it makes.
Result<void> MakePrivateDirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const std::filesystem::path& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return Fail(errors::PathErrno("mkdir", at.string(), errno));
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return Fail(errors::PathErrno("stat", dir.string(), errno));
  if (!S_ISDIR(info.st_mode)) return Fail(errors::PathErrno("mkdir", dir.string(), ENOTDIR));
  return Ok();
}

std::string KeyOf(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

}  // namespace

std::filesystem::path PackageDataHome(const std::filesystem::path& agent_dir, std::string_view id) {
  return agent_dir / "packages" / "data" / std::string(id);
}

Result<std::map<std::string, std::string>> ExpandEnvironment(const std::filesystem::path& agent_dir,
                                                              std::string_view id, bool create,
                                                              const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  if (env.empty()) return out;
  const std::string home = PackageDataHome(agent_dir, id).string();
  bool names_home = false;
  for (const auto& [key, value] : env) {
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return Fail("profile_env_invalid");
    }
    std::string expanded;
    std::size_t from = 0;
    for (std::size_t at; (at = value.find(kPlaceholder, from)) != std::string::npos; from = at + kPlaceholder.size()) {
      expanded.append(value, from, at - from).append(home);
      names_home = true;
    }
    expanded.append(value, from);
    if (expanded.find_first_of("{}") != std::string::npos) return Fail("profile_env_placeholder_unknown");
    out.emplace(key, std::move(expanded));
  }
  if (names_home && create) {
    if (Result<void> made = MakePrivateDirs(home); !made) return Fail(errors::Wrap(made.error(), "package_data_home"));
  }
  return out;
}

std::vector<std::string> ChildEnvironmentFrom(const std::vector<std::string>& base,
                                              const std::map<std::string, std::string>& profile_env) {
  std::vector<std::string> list;
  for (const std::string& entry : base) {
    if (entry.find('=') != std::string::npos && Sensitive(KeyOf(entry))) continue;
    if (!profile_env.empty() && entry.find('=') != std::string::npos) {
      const std::string key = KeyOf(entry);
      bool named = false;
      for (const auto& given : profile_env) named = named || ascii::EqualFold(given.first, key);
      if (named) continue;
    }
    list.push_back(entry);
  }
  for (const auto& [key, value] : profile_env) list.push_back(key + "=" + value);
  return envcontract::Build(envcontract::kLaneManagedCLI, list);
}

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& profile_env) {
  return ChildEnvironmentFrom(sysproc::Environ(), profile_env);
}

}  // namespace zolt::cliinstall::impl
