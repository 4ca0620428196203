#include "backend/primitives/agenthome/agenthome.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "backend/primitives/sys/env.h"
#include "backend/primitives/sys/path.h"

namespace zolt::agenthome {

const Error ErrEnterpriseHomeInvalid = errors::New("enterprise_home_invalid");
const Error ErrEnterpriseAgentRootInvalid = errors::New("enterprise_agent_root_invalid");
const Error ErrEnterpriseAgentRootPersonalOverlap = errors::New("enterprise_agent_root_personal_overlap");
const Error ErrEnterpriseManagedSourceInvalid = errors::New("enterprise_managed_source_invalid");
const Error ErrEnterpriseIdentityInvalid = errors::New("enterprise_identity_invalid");
const Error ErrEnterpriseIdentityAlreadySelected = errors::New("enterprise_identity_already_selected");

namespace {

constexpr const char* kAgentDirEnv = "ZOLT_AGENT_DIR";
constexpr std::string_view kDefaultNamespace = "ee";

// The selected identity: empty until SelectEnterprise publishes one, then
// never changed (outside tests).
std::atomic<const EnterpriseIdentity*> selected{nullptr};

}  // namespace

std::string HomeDir() {
  if (std::string home = sys::EnvOr("HOME", ""); !home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

namespace {

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string Join(std::string_view a, std::string_view b) {
  return sys::CleanPath(std::string(a) + "/" + std::string(b));
}

std::optional<std::string> Resolve(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool SamePath(std::string_view a, std::string_view b) {
  auto abs_a = sys::AbsPath(a);
  auto abs_b = sys::AbsPath(b);
  if (!abs_a.has_value() || !abs_b.has_value()) return false;
  if (*abs_a == *abs_b) return true;
  const auto real_a = Resolve(*abs_a);
  const auto real_b = Resolve(*abs_b);
  return real_a && real_b && *real_a == *real_b;
}

bool PathContains(std::string_view base, std::string_view target) {
  const std::optional<std::string> rel = sys::RelPath(base, target);
  if (!rel) return false;
  return *rel != ".." && !rel->starts_with("../") && !IsAbs(*rel);
}

// The resolved deepest existing ancestor of `p` joined with the rest of `p`.
std::string ExistingPrefixPath(std::string_view p) {
  const std::string clean = sys::CleanPath(p);
  std::string current = clean;
  std::vector<std::string> rest;  // Nearest the ancestor last.
  for (;;) {
    if (auto resolved = Resolve(current)) {
      std::string out = *resolved;
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out = Join(out, *it);
      return out;
    }
    const std::string parent = sys::DirName(current);
    if (parent == current) return clean;
    rest.push_back(sys::BaseName(current));
    current = parent;
  }
}

// Whether `path` or one of its ancestors is the file-system object `target`.
bool AncestorHasFile(std::string_view path, const struct ::stat& target) {
  std::string current = sys::CleanPath(path);
  for (;;) {
    struct ::stat info {};
    if (::stat(current.c_str(), &info) == 0 && info.st_dev == target.st_dev && info.st_ino == target.st_ino) {
      return true;
    }
    const std::string parent = sys::DirName(current);
    if (parent == current) return false;
    current = parent;
  }
}

bool ValidSource(std::string_view source) { return source == "env" || source == "managed"; }

bool HasDotDotElement(std::string_view path) {
  for (const std::string_view element : sys::SplitPath(path)) {
    if (element == "..") return true;
  }
  return false;
}

}  // namespace

bool EnterpriseIdentity::operator==(const EnterpriseIdentity& other) const {
  return agent_home.native() == other.agent_home.native() && keychain_namespace == other.keychain_namespace &&
         managed_settings_path == other.managed_settings_path && agent_home_source == other.agent_home_source &&
         namespace_source == other.namespace_source && managed_settings_source == other.managed_settings_source;
}

std::filesystem::path DefaultDir() {
  const std::string home = HomeDir();
  if (home.empty()) return Join(".zolt", "agent");
  return Join(home, ".zolt/agent");
}

std::optional<std::filesystem::path> Override() {
  if (const EnterpriseIdentity* identity = selected.load(std::memory_order_acquire)) {
    return identity->agent_home;
  }
  std::string value = sys::EnvOr(kAgentDirEnv, "");
  if (value.empty()) return std::nullopt;
  return value;
}

bool Overridden() { return Override().has_value(); }

std::filesystem::path Dir() { return Override().value_or(DefaultDir()); }

bool IsDefaultDir(const std::filesystem::path& agent_home) {
  return SamePath(agent_home.native(), DefaultDir().native());
}

bool OwnsMachineState() { return IsDefaultDir(Dir()); }

std::string AdjacentStateDir(const std::filesystem::path& agent_home) {
  if (OwnsMachineState()) {
    if (IsDefaultDir(agent_home)) return sys::DirName(DefaultDir().native());
    return sys::DirName(sys::CleanPath(agent_home.native()));
  }
  return Join(agent_home.native(), "desktop");
}

bool OverlapsPersonal(const std::filesystem::path& agent_home) {
  const std::string& dir = agent_home.native();
  const std::string personal = DefaultDir().native();
  struct ::stat info {};
  if (::stat(personal.c_str(), &info) == 0 && AncestorHasFile(dir, info)) return true;
  if (::stat(dir.c_str(), &info) == 0 && AncestorHasFile(personal, info)) return true;
  const std::string clean_dir = sys::CleanPath(dir);
  const std::string clean_personal = sys::CleanPath(personal);
  if (PathContains(clean_dir, clean_personal) || PathContains(clean_personal, clean_dir)) return true;
  const std::string real_dir = ExistingPrefixPath(dir);
  const std::string real_personal = ExistingPrefixPath(personal);
  return PathContains(real_dir, real_personal) || PathContains(real_personal, real_dir);
}

Result<EnterpriseIdentity> EnterpriseCandidate(std::string_view keychain_namespace,
                                               std::string_view managed_settings_path,
                                               std::string_view managed_settings_source) {
  const std::string home = HomeDir();
  if (home.empty() || !IsAbs(home) || sys::CleanPath(home) == "/") return Fail(ErrEnterpriseHomeInvalid);
  EnterpriseIdentity identity{
      .agent_home = Join(home, ".zolt-ee/agent"),
      .keychain_namespace = std::string(kDefaultNamespace),
      .managed_settings_path = std::string(managed_settings_path),
      .agent_home_source = "managed",
      .namespace_source = "managed",
      .managed_settings_source = std::string(managed_settings_source),
  };
  if (!keychain_namespace.empty()) {
    identity.keychain_namespace = std::string(keychain_namespace);
    identity.namespace_source = "env";
  }
  if (std::string env = sys::EnvOr(kAgentDirEnv, ""); !env.empty()) {
    identity.agent_home = std::move(env);
    identity.agent_home_source = "env";
  }
  const std::string& given = identity.agent_home.native();
  if (!IsAbs(given) || given.find('\0') != std::string::npos) return Fail(ErrEnterpriseAgentRootInvalid);
  if (HasDotDotElement(given)) return Fail(ErrEnterpriseAgentRootInvalid);
  identity.agent_home = sys::CleanPath(given);
  if (OverlapsPersonal(identity.agent_home)) return Fail(ErrEnterpriseAgentRootPersonalOverlap);
  if (!IsAbs(identity.managed_settings_path) || !ValidSource(identity.managed_settings_source)) {
    return Fail(ErrEnterpriseManagedSourceInvalid);
  }
  return identity;
}

Result<void> SelectEnterprise(const EnterpriseIdentity& identity) {
  const bool valid = IsAbs(identity.agent_home.native()) && !identity.keychain_namespace.empty() &&
                     IsAbs(identity.managed_settings_path) && !OverlapsPersonal(identity.agent_home) &&
                     ValidSource(identity.agent_home_source) && ValidSource(identity.namespace_source) &&
                     ValidSource(identity.managed_settings_source);
  if (!valid) return Fail(ErrEnterpriseIdentityInvalid);
  auto copy = std::make_unique<const EnterpriseIdentity>(identity);
  const EnterpriseIdentity* expected = nullptr;
  if (selected.compare_exchange_strong(expected, copy.get(), std::memory_order_acq_rel)) {
    (void)copy.release();  // Lives for the rest of the process.
    return Ok();
  }
  if (*expected == identity) return Ok();
  return Fail(ErrEnterpriseIdentityAlreadySelected);
}

std::optional<EnterpriseIdentity> SelectedEnterprise() {
  if (const EnterpriseIdentity* identity = selected.load(std::memory_order_acquire)) return *identity;
  return std::nullopt;
}

void ResetEnterpriseForTest() { delete selected.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace zolt::agenthome
