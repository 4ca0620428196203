#include "backend/adapters/cliinstall/profiles/profile.h"

#include <algorithm>

#include <fmt/format.h>

#include "backend/adapters/cliinstall/genstore/layout.h"
#include "backend/adapters/cliinstall/lanes/lane_contract.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sys/env.h"
#include "cliinstall/profiles_generated.h"

namespace zolt::cliinstall::profiles {

const Error ErrUnsupportedPlatform = errors::New("unsupported platform");

namespace {

using quote::Quote;

constexpr std::chrono::seconds kDefaultSmokeTimeout{30};

std::string ListText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

lanes::MirrorSourceFields MirrorFields(const SourceDef& def) {
  return lanes::MirrorSourceFields{def.lane_id, def.checksum, def.asset_template,
                                   def.cdns,    def.preferred_cdn_id, def.expected_assets};
}

Result<void> ValidateSourceDef(const std::string& name, const SourceDef& def) {
  if (def.kind == "own_cdn" || def.kind == "node_dist" || def.kind == "github_release" ||
      def.kind == "npmmirror_binary") {
    if (def.asset_template.empty()) return Fail(fmt::format("sources.{} asset_template empty", name));
    if (def.base_url.empty()) return Fail(fmt::format("sources.{} base_url empty", name));
    if (def.checksum.empty()) return Fail(fmt::format("sources.{} checksum empty", name));
    return Ok();
  }
  if (def.kind == "lark_cli_mirror") {
    return lanes::ValidateMirrorSource(name, MirrorFields(def), lanes::LarkAuditLaneContract());
  }
  if (def.kind == "officecli_mirror") {
    return lanes::ValidateMirrorSource(name, MirrorFields(def), lanes::OfficeLaneContract());
  }
  return Fail(fmt::format("sources.{} kind {} unrecognized", name, Quote(def.kind)));
}

bool OnlySource(const Profile& p, std::string_view name) {
  return p.sources.priority.size() == 1 && p.sources.priority.front() == name && p.sources.defs.size() == 1;
}

}  // namespace

std::vector<std::string> EmbeddedProfiles() {
  std::vector<std::string> names;
  for (const EmbeddedProfileFile& file : kEmbeddedProfileFiles) names.emplace_back(file.name);
  std::sort(names.begin(), names.end());
  return names;
}

Result<Profile> LoadEmbeddedProfile(std::string_view id) {
  for (const EmbeddedProfileFile& file : kEmbeddedProfileFiles) {
    if (file.name != id && file.name != std::string(id) + ".yaml") continue;
    Result<Profile> decoded = DecodeProfile(file.content);
    if (!decoded.has_value()) {
      return Fail(errors::WrapText(fmt::format("parse embedded profile {}: {}", Quote(id), decoded.error().Text()),
                                   decoded.error()));
    }
    return decoded;
  }
  std::vector<std::string> names;
  for (const EmbeddedProfileFile& file : kEmbeddedProfileFiles) names.emplace_back(file.name);
  return Fail(fmt::format("embedded profile {} not found (available: {})", Quote(id), ListText(names)));
}

Result<void> Validate(Profile& p) {
  if (p.id.empty()) return Fail("id empty");
  if (p.version_policy != "pinned" && p.version_policy != "track_latest") {
    return Fail(fmt::format("version_policy {}: want pinned|track_latest", Quote(p.version_policy)));
  }
  if (p.sources.priority.empty()) return Fail("sources.priority empty");
  if (p.id == "officecli" && !OnlySource(p, "officecli_mirror")) {
    return Fail("officecli profile must declare only the officecli_mirror source");
  }
  if (p.id == "lark-cli" && (p.version_policy != "track_latest" || !OnlySource(p, "lark_cli_mirror"))) {
    return Fail("lark-cli profile must use the lark_cli_mirror lane with version_policy track_latest");
  }
  for (const std::string& name : p.sources.priority) {
    const auto it = p.sources.defs.find(name);
    if (it == p.sources.defs.end()) {
      return Fail(fmt::format("sources.priority {} has no matching defs entry", Quote(name)));
    }
    TRY(ValidateSourceDef(name, it->second));
  }
  if (p.platforms.empty()) return Fail("platforms empty");
  for (const auto& [name, spec] : p.platforms) {
    if (!spec.arch_map) return Fail(fmt::format("platforms.{} arch_map empty", name));
  }
  if (p.payload.kind.empty()) p.payload.kind = "binary";
  if (p.payload.kind == "binary") {
    if (!p.payload.entrypoints.empty()) return Fail("payload.entrypoints requires payload.kind directory");
  } else if (p.payload.kind == "directory") {
    if (p.payload.entrypoints.empty()) return Fail("payload.entrypoints empty for directory payload");
    for (const auto& [name, spec] : p.platforms) {
      if (spec.supported) TRY(PayloadEntryPoint(p, name));
    }
  } else {
    return Fail(fmt::format("payload.kind {}: want binary|directory", Quote(p.payload.kind)));
  }
  if (p.dest.root.empty()) p.dest.root = "zolt_cli";
  if (p.dest.root != "zolt_cli" && p.dest.root != "xdg") {
    return Fail(fmt::format("dest.root {}: want zolt_cli|xdg", Quote(p.dest.root)));
  }
  if (p.rollback.keep_last <= 0) p.rollback.keep_last = 2;
  if (p.smoke.timeout <= std::chrono::nanoseconds::zero()) p.smoke.timeout = kDefaultSmokeTimeout;
  if (p.smoke.quick.empty()) return Fail("smoke.quick empty");
  for (std::size_t i = 0; i < p.smoke.full.size(); ++i) {
    if (p.smoke.full[i].args.empty()) return Fail(fmt::format("smoke.full[{}] args empty", i));
  }
  return Ok();
}

std::string_view RunningOS() { return "linux"; }

std::string_view RunningArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

Result<PlatformMatch> ResolvePlatform(const Profile& profile) {
  return ResolvePlatformFor(profile, RunningOS(), RunningArch());
}

Result<PlatformMatch> ResolvePlatformFor(const Profile& profile, std::string_view os, std::string_view arch) {
  const auto it = profile.platforms.find(std::string(os));
  if (it == profile.platforms.end()) return Fail(errors::Wrap(ErrUnsupportedPlatform, fmt::format("platform {}", os)));
  const PlatformSpec& spec = it->second;
  if (!spec.supported) return Fail(fmt::format("platform {}: marked unsupported in profile", os));
  if (!spec.arch_map) return Fail(errors::Wrap(ErrUnsupportedPlatform, fmt::format("arch {} on {}", arch, os)));
  const auto token = spec.arch_map->find(std::string(arch));
  if (token == spec.arch_map->end()) {
    return Fail(errors::Wrap(ErrUnsupportedPlatform, fmt::format("arch {} on {}", arch, os)));
  }
  return PlatformMatch{token->second, spec.extension};
}

Result<std::string> PayloadEntryPoint(const Profile& profile, std::string_view platform) {
  if (profile.payload.kind != "directory") {
    return Fail(fmt::format("payload kind {} has no directory entry point", Quote(profile.payload.kind)));
  }
  const auto it = profile.payload.entrypoints.find(std::string(platform));
  const std::string path = it == profile.payload.entrypoints.end() ? std::string() : it->second;
  if (Result<void> ok = genstore::ValidateRelativeBinary(path); !ok.has_value()) {
    return Fail(errors::Wrap(ok.error(), fmt::format("payload.entrypoints.{}", platform)));
  }
  return path;
}

Result<std::filesystem::path> DestRootFor(std::string_view kind) {
  const std::string home = agenthome::HomeDir();
  if (home.empty()) return Fail("user home: $HOME is not defined");
  if (kind.empty() || kind == "zolt_cli") return std::filesystem::path(home) / ".zolt" / "cli";
  if (kind == "xdg") {
    const std::string data = sys::EnvOr("XDG_DATA_HOME", "");
    if (!data.empty()) return std::filesystem::path(data) / "Zolt" / "cli";
    return std::filesystem::path(home) / ".zolt" / "cli";
  }
  return Fail(fmt::format("dest_root kind {} unsupported", Quote(kind)));
}

}  // namespace zolt::cliinstall::profiles
