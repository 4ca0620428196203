#include <re2/re2.h>

#include <set>

#include <fmt/format.h>

#include "backend/adapters/cliinstall/lanes/lane_contract.h"
#include "backend/primitives/quote/quote.h"

namespace zolt::cliinstall::lanes {
namespace {

using quote::Quote;

// Sizes travel through JSON numbers; past 2^53 - 1 they stop being exact.
constexpr int64_t kMaxExactSize = (int64_t{1} << 53) - 1;

bool FullMatch(std::string_view text, const re2::RE2& re) {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

const re2::RE2& Sha256Pattern() {
  static const re2::RE2 re("^[0-9a-f]{64}$");
  return re;
}

const re2::RE2& MillisecondTimePattern() {
  static const re2::RE2 re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)");
  return re;
}

struct SumLine {
  std::string hash;
  std::string name;
};

// The lines of a SHA256SUMS, numbered from 1 for the messages; empty lines
// are skipped but counted.
Result<std::vector<SumLine>> ParseSums(std::string_view sums) {
  std::vector<SumLine> lines;
  std::set<std::string> seen;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start <= sums.size()) {
    std::size_t end = sums.find('\n', start);
    if (end == std::string_view::npos) end = sums.size();
    const std::string_view line = sums.substr(start, end - start);
    ++number;
    start = end + 1;
    if (line.empty()) continue;
    const std::size_t sep = line.find("  ");
    const bool two_parts = sep != std::string_view::npos && line.find("  ", sep + 2) == std::string_view::npos;
    if (!two_parts || !FullMatch(line.substr(0, sep), Sha256Pattern()) ||
        !SafeMirrorSumBasename(line.substr(sep + 2))) {
      return Fail(fmt::format("SHA256SUMS line {} malformed", number));
    }
    SumLine parsed{std::string(line.substr(0, sep)), std::string(line.substr(sep + 2))};
    if (!seen.insert(parsed.name).second) {
      return Fail(fmt::format("SHA256SUMS duplicate filename {}", Quote(parsed.name)));
    }
    lines.push_back(std::move(parsed));
  }
  return lines;
}

Result<void> HashAgrees(const SumLine& line, const std::map<std::string, MirrorAsset>& assets) {
  const auto it = assets.find(line.name);
  if (it == assets.end() || it->second.sha256 != line.hash) {
    return Fail(fmt::format("SHA256SUMS hash for {} disagrees with state", Quote(line.name)));
  }
  return Ok();
}

}  // namespace

Result<MirrorRelease> ValidateMirrorState(const LaneContract& contract, const MirrorState& state) {
  if (state.schema != 1) return Fail(fmt::format("schema {}: want 1", state.schema));
  if (state.latest.empty()) return Fail("latest must be non-empty");
  TRY(contract.ValidateTag(state.latest));
  std::vector<std::string> expected = TRY(contract.AssetsForTag(state.latest));
  const MirrorVersion* release = nullptr;
  for (const MirrorVersion& version : state.versions) {
    if (version.tag == state.latest) {
      release = &version;
      break;
    }
  }
  if (release == nullptr) return Fail(fmt::format("latest tag {} absent in versions", Quote(state.latest)));
  if (release->assets.size() != expected.size()) return Fail("asset set is not exact six");
  for (const std::string& name : expected) {
    const auto it = release->assets.find(name);
    if (it == release->assets.end()) return Fail(fmt::format("missing asset {}", Quote(name)));
    if (!FullMatch(it->second.sha256, Sha256Pattern())) {
      return Fail(fmt::format("{} has invalid lowercase sha256", name));
    }
    const int64_t size = it->second.size;
    if (size < 1 || size > kMaxExactSize || size > contract.ArchiveHardCap(name)) {
      return Fail(fmt::format("{} size {} exceeds contract", name, size));
    }
  }
  const std::set<std::string> known(expected.begin(), expected.end());
  for (const auto& [name, asset] : release->assets) {
    if (!known.contains(name)) return Fail(fmt::format("unexpected asset {}", Quote(name)));
  }
  return MirrorRelease{release->tag, release->force_update, std::move(expected), release->assets};
}

Result<void> ValidateMirrorMarker(const LaneContract& contract, std::string_view tag, const MirrorMarker& marker) {
  if (!marker.lane || *marker.lane != contract.LaneID() || !marker.tag || *marker.tag != tag ||
      !marker.promoted_at || !FullMatch(*marker.promoted_at, MillisecondTimePattern())) {
    return Fail("marker identity or promotedAt invalid");
  }
  const std::string prefix = fmt::format("downloads/{}/releases/{}/", contract.LaneID(), tag);
  std::set<std::string> seen;
  for (const std::string& key : marker.promoted) {
    if (!key.starts_with(prefix) || !seen.insert(key).second) {
      return Fail("marker promoted key invalid or duplicate");
    }
  }
  return Ok();
}

Result<void> ValidateMirrorSums(MirrorSumsPolicy policy, const std::vector<std::string>& contract_assets,
                                const std::map<std::string, MirrorAsset>& assets, std::string_view sums) {
  const std::vector<SumLine> lines = TRY(ParseSums(sums));
  if (policy == kMirrorSumsExact) {
    if (lines.size() != contract_assets.size()) return Fail("SHA256SUMS must contain exact expected set");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].name != contract_assets[i]) {
        return Fail(fmt::format("SHA256SUMS contains unexpected or out-of-order asset {}", Quote(lines[i].name)));
      }
      TRY(HashAgrees(lines[i], assets));
    }
    return Ok();
  }
  if (policy == kMirrorSumsOrdered) {
    const std::set<std::string> contracted(contract_assets.begin(), contract_assets.end());
    std::size_t next = 0;
    for (const SumLine& line : lines) {
      if (next < contract_assets.size() && line.name == contract_assets[next]) {
        TRY(HashAgrees(line, assets));
        ++next;
      } else if (contracted.contains(line.name)) {
        return Fail(fmt::format("SHA256SUMS expected asset {} is out of contract order", Quote(line.name)));
      }
    }
    if (next < contract_assets.size()) {
      return Fail(fmt::format("SHA256SUMS missing expected asset {}", Quote(contract_assets[next])));
    }
    return Ok();
  }
  return Fail(fmt::format("unknown SHA256SUMS policy {}", policy));
}

bool SafeMirrorSumBasename(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 32 || u == 127) return false;
  }
  return true;
}

Result<void> ValidateMirrorSource(std::string_view name, const MirrorSourceFields& source,
                                  const LaneContract& contract) {
  if (source.lane_id != contract.LaneID() || source.checksum != "mirror_state" || source.asset_template.empty()) {
    return Fail(fmt::format("sources.{} invalid mirror lane contract", name));
  }
  if (source.cdns.size() != 2) return Fail(fmt::format("sources.{} cdns must contain exactly cn and global", name));
  const std::map<std::string, std::string> approved = contract.ApprovedOrigins();
  for (std::string_view id : {kCDNChina, kCDNGlobal}) {
    const auto it = source.cdns.find(std::string(id));
    if (it == source.cdns.end()) return Fail(fmt::format("sources.{} cdns missing {}", name, Quote(id)));
    const std::string& want = approved.at(std::string(id));
    if (it->second != want) {
      return Fail(fmt::format("sources.{} cdns.{} {}: want approved Vorivu-vod-uziz origin {}", name, id,
                              Quote(it->second), Quote(want)));
    }
  }
  if (!source.cdns.contains(source.preferred_cdn_id)) return Fail("preferred CDN is not declared");
  const std::string sample_tag = contract.ID() == "lark-cli" ? "v" + contract.TemplateSampleVersion()
                                                             : contract.TemplateSampleVersion();
  Result<std::vector<std::string>> sample = contract.AssetsForTag(sample_tag);
  if (!sample.has_value() || !ValidMirrorTemplateAssets(source, contract, *sample)) {
    return Fail("expected_assets and asset_template must match mirror six assets");
  }
  return Ok();
}

bool ValidMirrorTemplateAssets(const MirrorSourceFields& source, const LaneContract& contract,
                               const std::vector<std::string>& sample_assets) {
  const std::vector<MirrorAssetTemplateCase> cases = contract.AssetTemplateCases();
  if (sample_assets.size() != cases.size() || source.expected_assets.size() != sample_assets.size()) return false;
  std::vector<std::string> expanded;
  for (const MirrorAssetTemplateCase& c : cases) {
    expanded.push_back(SubstituteAssetTemplate(
        source.asset_template,
        {{"version", contract.TemplateSampleVersion()}, {"platform", c.platform}, {"ext", c.extension}}));
  }
  return SameStringSet(expanded, sample_assets) && SameStringSet(source.expected_assets, sample_assets);
}

}  // namespace zolt::cliinstall::lanes
