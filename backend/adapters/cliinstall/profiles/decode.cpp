// Decoding a profile from YAML. Keys the profile does not know are ignored;
// absent and null values leave the field empty; a value of the wrong shape is
// an error naming the key.

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <charconv>

#include <fmt/format.h>

#include "backend/adapters/cliinstall/profiles/profile.h"
#include "backend/primitives/quote/quote.h"

namespace zolt::cliinstall::profiles {
namespace {

bool Present(const YAML::Node& node) { return node.IsDefined() && !node.IsNull(); }

// The value under `key`, or a null node when `node` is no mapping or lacks the
// key (the reader throws on looking into a missing node).
YAML::Node At(const YAML::Node& node, const char* key) {
  if (!node.IsDefined() || !node.IsMap()) return YAML::Node(YAML::NodeType::Null);
  const YAML::Node child = node[key];
  if (!child.IsDefined()) return YAML::Node(YAML::NodeType::Null);
  return child;
}

Result<std::string> Text(const YAML::Node& node, std::string_view key) {
  if (!Present(node)) return std::string();
  if (!node.IsScalar()) return Fail(fmt::format("{}: want a text", key));
  return node.Scalar();
}

Result<bool> Bool(const YAML::Node& node, std::string_view key) {
  if (!Present(node)) return false;
  bool value = false;
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) return Fail(fmt::format("{}: want a flag", key));
  return value;
}

Result<int64_t> Int(const YAML::Node& node, std::string_view key) {
  if (!Present(node)) return int64_t{0};
  int64_t value = 0;
  if (!node.IsScalar()) return Fail(fmt::format("{}: want an integer", key));
  const std::string& s = node.Scalar();
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return Fail(fmt::format("{}: want an integer", key));
  return value;
}

Result<std::vector<std::string>> TextList(const YAML::Node& node, std::string_view key) {
  std::vector<std::string> out;
  if (!Present(node)) return out;
  if (!node.IsSequence()) return Fail(fmt::format("{}: want a list", key));
  for (const YAML::Node& item : node) out.push_back(TRY(Text(item, key)));
  return out;
}

Result<std::map<std::string, std::string>> TextMap(const YAML::Node& node, std::string_view key) {
  std::map<std::string, std::string> out;
  if (!Present(node)) return out;
  if (!node.IsMap()) return Fail(fmt::format("{}: want a mapping", key));
  for (const auto& item : node) out[item.first.Scalar()] = TRY(Text(item.second, key));
  return out;
}

Result<void> RequireMap(const YAML::Node& node, std::string_view key) {
  if (Present(node) && !node.IsMap()) return Fail(fmt::format("{}: want a mapping", key));
  return Ok();
}

Result<RegexpYAML> Pattern(const YAML::Node& node, std::string_view key) {
  return RegexpYAML::Compile(TRY(Text(node, key)));
}

Result<std::chrono::nanoseconds> Duration(const YAML::Node& node, std::string_view key) {
  return ParseDurationYAML(TRY(Text(node, key)));
}

Result<SourceDef> DecodeSource(const YAML::Node& n) {
  TRY(RequireMap(n, "sources.defs"));
  SourceDef d;
  d.kind = TRY(Text(At(n, "kind"), "kind"));
  d.repo = TRY(Text(At(n, "repo"), "repo"));
  d.asset_template = TRY(Text(At(n, "asset_template"), "asset_template"));
  d.checksum = TRY(Text(At(n, "checksum"), "checksum"));
  d.base_url = TRY(Text(At(n, "base_url"), "base_url"));
  d.checksum_url = TRY(Text(At(n, "checksum_url"), "checksum_url"));
  d.checksum_embedded_url = TRY(Text(At(n, "checksum_embedded_url"), "checksum_embedded_url"));
  if (Present(At(n, "license_embed"))) d.license_embed = TRY(Bool(At(n, "license_embed"), "license_embed"));
  d.lane_id = TRY(Text(At(n, "lane_id"), "lane_id"));
  d.preferred_cdn_id = TRY(Text(At(n, "preferred_cdn_id"), "preferred_cdn_id"));
  d.cdns = TRY(TextMap(At(n, "cdns"), "cdns"));
  d.expected_assets = TRY(TextList(At(n, "expected_assets"), "expected_assets"));
  return d;
}

Result<PlatformSpec> DecodePlatform(const YAML::Node& n) {
  TRY(RequireMap(n, "platforms"));
  PlatformSpec p;
  if (Present(At(n, "arch_map"))) p.arch_map = TRY(TextMap(At(n, "arch_map"), "arch_map"));
  p.node_pkg = TRY(Text(At(n, "node_pkg"), "node_pkg"));
  p.extension = TRY(Text(At(n, "extension"), "extension"));
  p.supported = TRY(Bool(At(n, "supported"), "supported"));
  return p;
}

Result<SmokeVector> DecodeVector(const YAML::Node& n) {
  SmokeVector v;
  if (n.IsSequence()) {
    v.args = TRY(TextList(n, "smoke.full"));
    return v;
  }
  TRY(RequireMap(n, "smoke.full"));
  v.args = TRY(TextList(At(n, "args"), "args"));
  v.expect = TRY(Pattern(At(n, "expect"), "expect"));
  v.produces = TRY(TextList(At(n, "produces"), "produces"));
  v.release = TRY(TextList(At(n, "release"), "release"));
  return v;
}

Result<Profile> DecodeRoot(const YAML::Node& root) {
  if (!root.IsMap()) return Fail("profile: want a mapping");
  Profile p;
  p.id = TRY(Text(At(root, "id"), "id"));
  p.version_policy = TRY(Text(At(root, "version_policy"), "version_policy"));

  const YAML::Node sources = At(root, "sources");
  TRY(RequireMap(sources, "sources"));
  if (Present(sources)) {
    p.sources.priority = TRY(TextList(At(sources, "priority"), "sources.priority"));
    const YAML::Node defs = At(sources, "defs");
    TRY(RequireMap(defs, "sources.defs"));
    if (Present(defs)) {
      for (const auto& item : defs) p.sources.defs[item.first.Scalar()] = TRY(DecodeSource(item.second));
    }
  }

  const YAML::Node platforms = At(root, "platforms");
  TRY(RequireMap(platforms, "platforms"));
  if (Present(platforms)) {
    for (const auto& item : platforms) p.platforms[item.first.Scalar()] = TRY(DecodePlatform(item.second));
  }

  const YAML::Node payload = At(root, "payload");
  TRY(RequireMap(payload, "payload"));
  p.payload.kind = TRY(Text(At(payload, "kind"), "payload.kind"));
  p.payload.entrypoints = TRY(TextMap(At(payload, "entrypoints"), "payload.entrypoints"));

  const YAML::Node metadata = At(root, "metadata");
  TRY(RequireMap(metadata, "metadata"));
  p.metadata.title = TRY(Text(At(metadata, "title"), "metadata.title"));
  p.metadata.description = TRY(Text(At(metadata, "description"), "metadata.description"));
  p.metadata.homepage = TRY(Text(At(metadata, "homepage"), "metadata.homepage"));

  const YAML::Node strategy = At(root, "lark_strategy");
  TRY(RequireMap(strategy, "lark_strategy"));
  p.lark_strategy.default_strategy = TRY(Text(At(strategy, "default"), "lark_strategy.default"));
  p.lark_strategy.fallback = TRY(Text(At(strategy, "fallback"), "lark_strategy.fallback"));

  const YAML::Node dest = At(root, "dest");
  TRY(RequireMap(dest, "dest"));
  p.dest.root = TRY(Text(At(dest, "root"), "dest.root"));
  p.dest.bin_link_dir = TRY(Text(At(dest, "bin_link_dir"), "dest.bin_link_dir"));
  p.dest.runtime_dir = TRY(Text(At(dest, "runtime_dir"), "dest.runtime_dir"));

  const YAML::Node probe = At(root, "probe");
  TRY(RequireMap(probe, "probe"));
  p.probe.type = TRY(Text(At(probe, "type"), "probe.type"));
  p.probe.version_cmd = TRY(TextList(At(probe, "version_cmd"), "probe.version_cmd"));
  p.probe.owner_markers = TRY(TextList(At(probe, "owner_markers"), "probe.owner_markers"));

  const YAML::Node runtime = At(root, "runtime");
  TRY(RequireMap(runtime, "runtime"));
  if (Present(runtime)) {
    const YAML::Node requires_ = At(runtime, "requires");
    if (Present(requires_)) {
      if (!requires_.IsSequence()) return Fail("runtime.requires: want a list");
      for (const YAML::Node& r : requires_) {
        TRY(RequireMap(r, "runtime.requires"));
        p.runtime.requires_.push_back(RuntimeRequirement{
            TRY(Text(At(r, "kind"), "kind")), TRY(Int(At(r, "min"), "min")), TRY(Text(At(r, "when_strategy"), "when_strategy")),
            TRY(Text(At(r, "policy"), "policy"))});
      }
    }
    const YAML::Node node = At(runtime, "node_provision");
    TRY(RequireMap(node, "runtime.node_provision"));
    p.runtime.node_provision.enabled = TRY(Bool(At(node, "enabled"), "node_provision.enabled"));
    p.runtime.node_provision.source = TRY(Text(At(node, "source"), "node_provision.source"));
    p.runtime.node_provision.version_template = TRY(Text(At(node, "version_template"), "node_provision.version_template"));
    p.runtime.node_provision.checksum = TRY(Text(At(node, "checksum"), "node_provision.checksum"));
    p.runtime.node_provision.inject_path_via = TRY(Text(At(node, "inject_path_via"), "node_provision.inject_path_via"));
    p.runtime.node_provision.pinned_version = TRY(Text(At(node, "pinned_version"), "node_provision.pinned_version"));
  }

  p.env = TRY(TextMap(At(root, "env"), "env"));

  const YAML::Node activation = At(root, "activation");
  TRY(RequireMap(activation, "activation"));
  p.activation.interactive = TRY(Text(At(activation, "interactive"), "activation.interactive"));
  p.activation.activatable = TRY(Bool(At(activation, "activatable"), "activation.activatable"));
  const YAML::Node config = At(activation, "default_config");
  TRY(RequireMap(config, "activation.default_config"));
  if (Present(config)) {
    p.activation.default_config = DefaultConfig{TRY(Text(At(config, "file"), "default_config.file")),
                                                TRY(Text(At(config, "content"), "default_config.content"))};
  }

  const YAML::Node smoke = At(root, "smoke");
  TRY(RequireMap(smoke, "smoke"));
  p.smoke.quick = TRY(TextList(At(smoke, "quick"), "smoke.quick"));
  p.smoke.expect_match = TRY(Pattern(At(smoke, "expect_match"), "smoke.expect_match"));
  p.smoke.timeout = TRY(Duration(At(smoke, "timeout"), "smoke.timeout"));
  p.smoke.full_timeout = TRY(Duration(At(smoke, "full_timeout"), "smoke.full_timeout"));
  const YAML::Node full = At(smoke, "full");
  if (Present(full)) {
    if (!full.IsSequence()) return Fail("smoke.full: want a list");
    for (const YAML::Node& v : full) p.smoke.full.push_back(TRY(DecodeVector(v)));
  }

  const YAML::Node rollback = At(root, "rollback");
  TRY(RequireMap(rollback, "rollback"));
  p.rollback.keep_last = TRY(Int(At(rollback, "keep_last"), "rollback.keep_last"));

  const YAML::Node expect = At(root, "expect");
  TRY(RequireMap(expect, "expect"));
  p.expect.version = TRY(Text(At(expect, "version"), "expect.version"));
  return p;
}

struct Unit {
  std::string_view name;
  double nanos;
};

}  // namespace

Result<RegexpYAML> RegexpYAML::Compile(std::string_view source) {
  RegexpYAML out;
  if (source.empty()) return out;
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(source.data(), source.size()), options);
  if (!re->ok()) return Fail(fmt::format("expect_match: {}", re->error()));
  out.re_ = std::move(re);
  out.source_ = std::string(source);
  return out;
}

bool RegexpYAML::Matches(std::string_view text) const {
  if (re_ == nullptr) return true;
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

Result<std::chrono::nanoseconds> ParseDurationYAML(std::string_view text) {
  if (text.empty()) return std::chrono::nanoseconds{0};
  const auto bad = [&](std::string_view why) {
    return Fail(fmt::format("duration {}: {}", quote::Quote(text), why));
  };
  static constexpr Unit kUnits[] = {{"ns", 1},     {"us", 1e3},   {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
                                    {"ms", 1e6},   {"s", 1e9},    {"m", 60e9},        {"h", 3600e9}};
  std::string_view s = text;
  bool negative = false;
  if (s.front() == '-' || s.front() == '+') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return bad("invalid duration");
  long double total = 0;
  while (!s.empty()) {
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
    const std::string_view number = s.substr(0, n);
    if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return bad("invalid duration");
    s.remove_prefix(n);
    std::size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    if (unit.empty()) return bad("missing unit in duration");
    const Unit* found = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit) found = &candidate;
    }
    if (found == nullptr) return bad(fmt::format("unknown unit {} in duration", quote::Quote(unit)));
    total += std::stold(std::string(number)) * found->nanos;
    if (total > 9.2e18L) return bad("invalid duration");
  }
  const auto nanos = static_cast<int64_t>(total);
  return std::chrono::nanoseconds{negative ? -nanos : nanos};
}

Result<Profile> DecodeProfile(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Fail(std::string(e.what()));
  }
  try {
    return DecodeRoot(root);
  } catch (const YAML::Exception& e) {
    return Fail(std::string(e.what()));
  }
}

}  // namespace zolt::cliinstall::profiles
