#include "backend/adapters/sidecar/lockfiles/consent_doc.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <sstream>
// Parse failures come back as values, not exceptions.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "backend/adapters/sidecar/lockfiles/replace.h"
#include "backend/adapters/sidecar/spawnenv/logger.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/fsretry/fsretry.h"

namespace zolt::sidecar::lockfiles {
namespace {

using namespace std::chrono_literals;

const Error ErrInheritedTooLarge =
    errors::New(fmt::format("inherited swarm consent lock file exceeds {} bytes", kInheritedConsentLimit));

constexpr std::array<std::string_view, 5> kConsentFields = {"share_outflow", "accept_inflow", "accept_tasks",
                                                            "accept_hub_tasks", "dispatch_tasks"};

std::string TrimSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

std::string NodeToml(const toml::node& node) {
  toml::table holder;
  holder.insert("v", node);
  std::ostringstream out;
  out << toml::toml_formatter(holder, toml::toml_formatter::default_flags & ~toml::format_flags::indentation);
  std::string text = out.str();
  const auto eq = text.find('=');
  return eq == std::string::npos ? text : TrimSpace(std::string_view(text).substr(eq + 1));
}

}  // namespace

bool IsConsentField(std::string_view key) {
  for (auto field : kConsentFields) {
    if (field == key) return true;
  }
  return false;
}

std::filesystem::path ConsentLockPath(const std::filesystem::path& agent_home) {
  return agent_home / "desktop" / "managed_swarm_consent.toml";
}

std::filesystem::path SwarmConfigPath(const std::filesystem::path& agent_home) { return agent_home / "swarm.toml"; }

Result<std::string> ReadBoundedConsentFile(const std::filesystem::path& path) {
  static constexpr std::array<fsretry::Wait, 6> kWaits = {10ms, 20ms, 40ms, 80ms, 160ms, 320ms};
  auto opened = TRY(fsretry::OpenExpectedPaced(path, kWaits));
  auto file = TRY(datafile::Only(std::move(opened), path));
  std::string bytes;
  std::array<char, 65536> buffer{};
  while (static_cast<std::int64_t>(bytes.size()) <= kInheritedConsentLimit) {
    const auto want = std::min<std::size_t>(buffer.size(), kInheritedConsentLimit + 1 - bytes.size());
    const std::size_t n = TRY(file.Read(std::span<char>(buffer.data(), want)));
    if (n == 0) break;
    bytes.append(buffer.data(), n);
  }
  if (static_cast<std::int64_t>(bytes.size()) > kInheritedConsentLimit) {
    return Fail(errors::Wrap(ErrInheritedTooLarge, path.string()));
  }
  return bytes;
}

bool InheritedConsentUnreadable(const Error& err) {
  return !errors::Is(err, errors::ErrNotExist) && !errors::Is(err, ErrInheritedTooLarge);
}

bool InheritedConsentReadable(const std::filesystem::path& path) {
  auto read = ReadBoundedConsentFile(path);
  return read || !InheritedConsentUnreadable(read.error());
}

InheritedLocks ReadInheritedConsentLocks(const std::filesystem::path& path) {
  if (path.empty()) return {};
  auto bytes = ReadBoundedConsentFile(path);
  if (!bytes) {
    if (!errors::Is(bytes.error(), errors::ErrNotExist)) {
      spawnenv::Log().Warn("inherited swarm consent lock file not merged", {{"err", bytes.error().Text()}});
    }
    return {.authoritative = !InheritedConsentUnreadable(bytes.error())};
  }
  toml::parse_result parsed = toml::parse(*bytes, path.string());
  if (!parsed) {
    spawnenv::Log().Warn("inherited swarm consent lock file is not valid TOML; ignored",
                         {{"err", std::string(parsed.error().description())}});
    return {};
  }
  const toml::table& table = parsed.table();
  InheritedLocks result;
  if (const auto* source = table.get_as<std::string>("source")) result.doc.source = TrimSpace(source->get());
  if (const auto* locked = table.get_as<toml::table>("locked")) {
    for (const auto& [key, node] : *locked) {
      LockValue value{.toml = NodeToml(node)};
      if (const auto* b = node.as_boolean()) value.boolean = b->get();
      result.doc.locked.emplace(std::string(key.str()), std::move(value));
    }
  }
  return result;
}

SwarmConsentLockDoc MergeSwarmConsentLocks(const SwarmConsentLockDoc& inherited, const ConsentOff& off) {
  SwarmConsentLockDoc merged{.locked = inherited.locked};
  bool managed = false;
  bool org = false;
  for (const auto& [key, origin] : off) {
    merged.locked[key] = LockValue{.toml = "false", .boolean = false};
    managed = managed || origin == "managed";
    org = org || origin == "org";
  }
  std::vector<std::string> parts;
  if (!inherited.source.empty()) parts.push_back(inherited.source);
  if (managed) parts.emplace_back("desktop managed policy");
  if (org) parts.emplace_back("desktop organization policy");
  merged.source = fmt::format("{}", fmt::join(parts, " \u00b7 "));
  return merged;
}

std::vector<std::string> LockedConsentFields(const SwarmConsentLockDoc& doc) {
  std::vector<std::string> fields;
  for (const auto& [key, value] : doc.locked) {  // A map: already in byte order.
    if (value.boolean && IsConsentField(key)) fields.push_back(key);
  }
  return fields;
}

std::vector<std::string> LockedConsentFields(const ConsentOff& off) {
  std::vector<std::string> fields;
  for (const auto& [key, origin] : off) {
    if (IsConsentField(key)) fields.push_back(key);
  }
  return fields;
}

std::string EncodeSwarmConsentLockDoc(const SwarmConsentLockDoc& doc) {
  toml::table locked;
  for (const auto& [key, value] : doc.locked) {
    toml::parse_result parsed = toml::parse("v = " + value.toml);
    if (!parsed) continue;  // Every value came out of the TOML writer; this cannot fail.
    if (const toml::node* node = parsed.table().get("v")) locked.insert(key, *node);
  }
  toml::table root;
  if (!doc.source.empty()) root.insert("source", doc.source);
  root.insert("locked", std::move(locked));
  std::ostringstream out;
  out << root << "\n";
  return out.str();
}

Result<ProjectionFileIdentity> WriteSwarmConsentLockFile(const std::filesystem::path& path,
                                                         const SwarmConsentLockDoc& doc) {
  return ReplaceProjectionFile(path, EncodeSwarmConsentLockDoc(doc));
}

}  // namespace zolt::sidecar::lockfiles
