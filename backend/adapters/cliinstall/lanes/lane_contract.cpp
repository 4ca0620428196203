#include "backend/adapters/cliinstall/lanes/lane_contract.h"

#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "backend/primitives/quote/quote.h"

namespace zolt::cliinstall::lanes {
namespace {

// The maker's two download CDNs, build settings: the embedded profiles name
// the same two values under `cdns`, and a profile naming any other is refused.
constexpr std::string_view kOriginChina = ZOLT_MIRROR_CN_BASE;
constexpr std::string_view kOriginGlobal = ZOLT_MIRROR_GLOBAL_BASE;

constexpr int64_t kArchiveHardCap = int64_t{2} * 1024 * 1024 * 1024;

const re2::RE2& StableTagPattern() {
  static const re2::RE2 re(R"(^v(?:0|[1-9]\d*)\.(?:0|[1-9]\d*)\.(?:0|[1-9]\d*)$)");
  return re;
}

std::string WithoutLeadingV(std::string_view tag) {
  if (tag.starts_with('v')) tag.remove_prefix(1);
  return std::string(tag);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::map<std::string, std::string> LaneContract::ApprovedOrigins() const {
  if (!origins_for_test_.empty()) return origins_for_test_;
  return {{std::string(kCDNChina), std::string(kOriginChina)}, {std::string(kCDNGlobal), std::string(kOriginGlobal)}};
}

LaneContract LaneContract::WithApprovedOriginsForTest(std::map<std::string, std::string> origins) const {
  LaneContract copy = *this;
  copy.origins_for_test_ = std::move(origins);
  return copy;
}

int64_t LaneContract::ArchiveHardCap(std::string_view /*asset*/) const { return kArchiveHardCap; }

Result<std::vector<std::string>> LaneContract::AssetsForTag(std::string_view tag) const {
  TRY(validate_tag_(tag));
  return assets_(tag);
}

Result<std::string> LaneContract::ProductVersion(std::string_view tag) const {
  TRY(validate_tag_(tag));
  return product_version_(tag);
}

std::string LaneContract::SourceUsed(std::string_view cdn_id) const {
  return fmt::format("{}/{}", source_prefix_, cdn_id);
}

LaneContract LarkAuditLaneContract() {
  LaneContract c;
  c.id_ = "lark-cli";
  c.lane_ = "lark-cli";
  c.source_prefix_ = "lark_cli_mirror";
  c.validate_tag_ = [](std::string_view tag) -> Result<void> {
    if (!re2::RE2::FullMatch(re2::StringPiece(tag.data(), tag.size()), StableTagPattern())) {
      return Fail(fmt::format("invalid lark-cli stable tag {}", quote::Quote(tag)));
    }
    return Ok();
  };
  c.product_version_ = [](std::string_view tag) { return WithoutLeadingV(tag); };
  c.assets_ = [](std::string_view tag) {
    const std::string v = WithoutLeadingV(tag);
    std::vector<std::string> out;
    for (std::string_view suffix : {"-darwin-amd64.tar.gz", "-darwin-arm64.tar.gz", "-linux-amd64.tar.gz",
                                    "-linux-arm64.tar.gz", "-windows-amd64.zip", "-windows-arm64.zip"}) {
      out.push_back(fmt::format("lark-cli-{}{}", v, suffix));
    }
    return out;
  };
  c.template_cases_ = {{"darwin-amd64", ".tar.gz"}, {"darwin-arm64", ".tar.gz"}, {"linux-amd64", ".tar.gz"},
                       {"linux-arm64", ".tar.gz"},  {"windows-amd64", ".zip"},   {"windows-arm64", ".zip"}};
  c.template_sample_version_ = "1.0.0";
  c.sums_policy_ = kMirrorSumsExact;
  return c;
}

LaneContract OfficeLaneContract() {
  LaneContract c;
  c.id_ = "office-cli";
  c.lane_ = "office-cli";
  c.source_prefix_ = "officecli_mirror";
  c.validate_tag_ = [](std::string_view tag) -> Result<void> {
    if (std::all_of(tag.begin(), tag.end(), IsBlank)) return Fail("Office tag must be opaque non-empty");
    return Ok();
  };
  c.product_version_ = [](std::string_view tag) { return WithoutLeadingV(tag); };
  c.assets_ = [](std::string_view) {
    return std::vector<std::string>{"officecli-linux-arm64", "officecli-linux-x64",     "officecli-mac-arm64",
                                    "officecli-mac-x64",     "officecli-win-arm64.exe", "officecli-win-x64.exe"};
  };
  c.template_cases_ = {{"mac-arm64", ""},   {"mac-x64", ""},       {"linux-arm64", ""},
                       {"linux-x64", ""},   {"win-arm64", ".exe"}, {"win-x64", ".exe"}};
  c.template_sample_version_ = "sample";
  c.sums_policy_ = kMirrorSumsOrdered;
  return c;
}

std::optional<LaneContract> ContractForProfile(std::string_view profile_id) {
  if (profile_id == "officecli") return OfficeLaneContract();
  if (profile_id == "lark-cli") return LarkAuditLaneContract();
  return std::nullopt;
}

std::string SubstituteAssetTemplate(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string needle = "{" + key + "}";
    std::size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) {
      text.replace(at, needle.size(), value);
      at += value.size();
    }
  }
  return text;
}

bool SameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> sa = a;
  std::vector<std::string> sb = b;
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  if (sa != sb) return false;
  return std::adjacent_find(sa.begin(), sa.end()) == sa.end();
}

}  // namespace zolt::cliinstall::lanes
