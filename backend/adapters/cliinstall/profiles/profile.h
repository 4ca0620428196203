#pragma once
// Install profiles: the YAML document that says where a managed command-line
// package comes from, which file to take for which platform, how it is laid
// out once installed, what it needs at run time, which environment it gets and
// how to prove that it works. Four profiles are compiled into the program
// (lark-cli, officecli, dazev-odoziv, klipra).
//
// A Profile is a plain value: copying one copies every list and map, and the
// compiled patterns it holds are immutable and shared. The install task
// validates its own copy, so the caller's profile stays untouched.
//
// Thread-safety: values and pure functions, any thread; DestRootFor reads the
// environment.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace re2 {
class RE2;
}

namespace zolt::cliinstall::profiles {

// A pattern in RE2 syntax, matched anywhere in a text unless anchored. Decoded
// from YAML text; empty text means no pattern.
class RegexpYAML {
 public:
  RegexpYAML() = default;
  // Compiles `source`; empty gives no pattern. Error: "expect_match: <cause>".
  static Result<RegexpYAML> Compile(std::string_view source);

  bool empty() const { return re_ == nullptr; }
  // The source text; empty when there is no pattern.
  const std::string& source() const { return source_; }
  // True when the pattern matches somewhere in `text`; no pattern matches
  // everything.
  bool Matches(std::string_view text) const;

 private:
  std::shared_ptr<const re2::RE2> re_;
  std::string source_;
};

// A duration written as one or more decimal numbers, each with an optional
// fraction and a unit (ns, us or µs, ms, s, m, h), with an optional sign
// ("30s", "1m30s", "-1.5h"). Empty text is zero. Error: "duration %q: <cause>".
Result<std::chrono::nanoseconds> ParseDurationYAML(std::string_view text);

struct SourceDef {
  std::string kind;  // own_cdn, node_dist, github_release, npmmirror_binary; lark_cli_mirror, officecli_mirror.
  std::string repo;
  std::string asset_template;  // Placeholders {version}, {vtag}, {platform}, {ext}.
  std::string checksum;        // sha256sums, shasums256, npm_checksums_txt, mirror_state.
  std::string base_url;
  std::string checksum_url;
  std::string checksum_embedded_url;
  std::optional<bool> license_embed;
  std::string lane_id;
  std::string preferred_cdn_id;
  std::map<std::string, std::string> cdns;  // CDN id -> base URL (mirror kinds).
  std::vector<std::string> expected_assets;
};

struct Sources {
  std::vector<std::string> priority;
  std::map<std::string, SourceDef> defs;
};

struct PlatformSpec {
  // Architecture name -> token. Unset (absent or null) fails validation; an
  // empty map passes validation and fails the platform lookup.
  std::optional<std::map<std::string, std::string>> arch_map;
  std::string node_pkg;
  std::string extension;  // With its dot (".zip", ".tar.gz"), or empty.
  bool supported = false;
};

struct Payload {
  std::string kind;  // binary (default) or directory.
  std::map<std::string, std::string> entrypoints;  // Platform name -> relative executable path.
};

struct Metadata {
  std::string title;
  std::string description;
  std::string homepage;
};

struct LarkStrategy {
  std::string default_strategy;  // YAML key "default".
  std::string fallback;
};

struct Dest {
  std::string root;  // zolt_cli (default) or xdg.
  std::string bin_link_dir;
  std::string runtime_dir;
};

struct Probe {
  std::string type;
  std::vector<std::string> version_cmd;
  std::vector<std::string> owner_markers;
};

struct RuntimeRequirement {
  std::string kind;
  int64_t min = 0;
  std::string when_strategy;
  std::string policy;
};

struct NodeProvision {
  bool enabled = false;
  std::string source;
  std::string version_template;
  std::string checksum;
  std::string inject_path_via;
  std::string pinned_version;
};

struct Runtime {
  std::vector<RuntimeRequirement> requires_;  // YAML key "requires".
  NodeProvision node_provision;
};

struct DefaultConfig {
  std::string file;  // Relative to the placed version directory.
  std::string content;
};

struct Activation {
  std::string interactive;  // "required" stops the configure stage.
  std::optional<DefaultConfig> default_config;
  bool activatable = false;
};

// One command of the full smoke run. Arguments and paths may hold
// "{smoke_dir}". Written as a plain list (the arguments) or as a mapping.
struct SmokeVector {
  std::vector<std::string> args;
  RegexpYAML expect;
  std::vector<std::string> produces;
  std::vector<std::string> release;  // Run afterwards to undo what the command left open.
};

struct Smoke {
  std::vector<std::string> quick;
  std::vector<SmokeVector> full;
  RegexpYAML expect_match;
  std::chrono::nanoseconds timeout{0};       // Per command; 30 s filled by Validate.
  std::chrono::nanoseconds full_timeout{0};  // The whole full run; no default.
};

struct Rollback {
  int64_t keep_last = 0;  // 2 filled by Validate.
};

struct Expect {
  std::string version;
};

struct Profile {
  std::string id;
  std::string version_policy;  // pinned or track_latest.
  Sources sources;
  std::map<std::string, PlatformSpec> platforms;  // windows, darwin, linux.
  Payload payload;
  Metadata metadata;
  LarkStrategy lark_strategy;
  Dest dest;
  Probe probe;
  Runtime runtime;
  std::map<std::string, std::string> env;
  Activation activation;
  Smoke smoke;
  Rollback rollback;
  Expect expect;
};

// The error the platform lookup wraps: "unsupported platform".
extern const Error ErrUnsupportedPlatform;

// Decodes a profile from YAML; keys not listed above are ignored. Errors: the
// YAML reader's, a value of the wrong type, "expect_match: <cause>",
// "duration %q: <cause>".
Result<Profile> DecodeProfile(std::string_view yaml);

// The embedded profile files (with ".yaml"), sorted.
std::vector<std::string> EmbeddedProfiles();

// Finds the embedded profile named `id` or "<id>.yaml" and decodes it; does
// not validate. Errors: "embedded profile %q not found (available: [a b])",
// "parse embedded profile %q: <cause>".
Result<Profile> LoadEmbeddedProfile(std::string_view id);

// Checks the profile and fills its defaults (payload.kind binary, dest.root
// zolt_cli, rollback.keep_last 2, smoke.timeout 30 s); the first failing rule
// is returned as a plain error.
Result<void> Validate(Profile& profile);

// The architecture token and the extension of the running platform (linux and
// the build's architecture).
struct PlatformMatch {
  std::string token;
  std::string extension;
};
Result<PlatformMatch> ResolvePlatform(const Profile& profile);
// The same lookup for a named system and architecture. Errors: "platform %s:
// unsupported platform", "platform %s: marked unsupported in profile", "arch %s
// on %s: unsupported platform".
Result<PlatformMatch> ResolvePlatformFor(const Profile& profile, std::string_view os, std::string_view arch);

// The running system's platform name and architecture ("linux", "amd64" or
// "arm64").
std::string_view RunningOS();
std::string_view RunningArch();

// The relative path of a directory payload's executable on `platform`.
// Errors: "payload.entrypoints.%s: <relative path rule>", "payload kind %q has
// no directory entry point".
Result<std::string> PayloadEntryPoint(const Profile& profile, std::string_view platform);

// The install root of a `dest.root` kind: zolt_cli (or empty) is
// <home>/.zolt/cli; xdg is $XDG_DATA_HOME/Zolt/cli when that is set and
// non-empty, else <home>/.zolt/cli. Errors: "user home: <cause>", "dest_root
// kind %q unsupported".
Result<std::filesystem::path> DestRootFor(std::string_view kind);

}  // namespace zolt::cliinstall::profiles
