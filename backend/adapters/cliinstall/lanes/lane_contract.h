#pragma once
// A lane contract fixes, for one lane of the maker's CDN, exactly which tags,
// asset names, sizes and checksum lists are acceptable, so that a CDN answer can
// never make the program install a file the contract does not name. Two lanes
// exist: lark-cli and office-cli.
//
// Thread-safety: contracts are immutable values; any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::cliinstall::lanes {

// One (platform, extension) pair with which a profile's asset template must
// reproduce the contract's asset set. The extension may be empty.
struct MirrorAssetTemplateCase {
  std::string platform;
  std::string extension;
  bool operator==(const MirrorAssetTemplateCase&) const = default;
};

// How a release's SHA256SUMS is judged. Kept an integer: a value outside the two
// below is refused when a list is judged.
using MirrorSumsPolicy = int;
// The list holds exactly the contract's assets, in contract order.
inline constexpr MirrorSumsPolicy kMirrorSumsExact = 0;
// The contract's assets appear in contract order; other files may stand around.
inline constexpr MirrorSumsPolicy kMirrorSumsOrdered = 1;

// The CDN ids of a lane.
inline constexpr std::string_view kCDNChina = "cn";
inline constexpr std::string_view kCDNGlobal = "global";

class LaneContract {
 public:
  // The two CDN origins (HTTPS, port 443, path "/downloads") by CDN id; a new
  // map on every call.
  std::map<std::string, std::string> ApprovedOrigins() const;
  // The largest archive accepted for `asset`.
  int64_t ArchiveHardCap(std::string_view asset) const;
  // A fresh copy on every call.
  std::vector<MirrorAssetTemplateCase> AssetTemplateCases() const { return template_cases_; }
  // The exact asset set of release `tag`, in contract order; ValidateTag's error.
  Result<std::vector<std::string>> AssetsForTag(std::string_view tag) const;
  const std::string& ID() const { return id_; }
  const std::string& LaneID() const { return lane_; }
  MirrorSumsPolicy SumsPolicy() const { return sums_policy_; }
  // The product version `tag` stands for; ValidateTag's error first.
  Result<std::string> ProductVersion(std::string_view tag) const;
  // "<source prefix>/<cdn id>".
  std::string SourceUsed(std::string_view cdn_id) const;
  const std::string& TemplateSampleVersion() const { return template_sample_version_; }
  Result<void> ValidateTag(std::string_view tag) const { return validate_tag_(tag); }

  // A copy whose ApprovedOrigins are `origins`: tests serve a lane from
  // loopback listeners with it.
  LaneContract WithApprovedOriginsForTest(std::map<std::string, std::string> origins) const;

 private:
  friend LaneContract LarkAuditLaneContract();
  friend LaneContract OfficeLaneContract();
  LaneContract() = default;

  std::string id_;
  std::string lane_;
  std::string source_prefix_;
  std::function<std::vector<std::string>(std::string_view tag)> assets_;
  std::function<Result<void>(std::string_view tag)> validate_tag_;
  std::function<std::string(std::string_view tag)> product_version_;
  std::vector<MirrorAssetTemplateCase> template_cases_;
  std::string template_sample_version_;
  MirrorSumsPolicy sums_policy_ = kMirrorSumsExact;
  std::map<std::string, std::string> origins_for_test_;
};

// The lark-cli lane: stable tags "v<major>.<minor>.<patch>" without leading
// zeros ("invalid lark-cli stable tag %q"), six archives per release named
// after the version, SHA256SUMS exactly those six in order, 2 GiB per archive.
LaneContract LarkAuditLaneContract();
// The office-cli lane: opaque non-empty tags ("Office tag must be opaque
// non-empty"), the same six executables in every release, SHA256SUMS holding
// them in order among other files, 2 GiB per archive.
LaneContract OfficeLaneContract();

// The contract a profile id installs through: officecli and lark-cli; none for
// other profiles.
std::optional<LaneContract> ContractForProfile(std::string_view profile_id);

// Replaces every "{key}" of `text` by its value; unknown placeholders stay.
std::string SubstituteAssetTemplate(std::string text, const std::map<std::string, std::string>& values);

// Both lists hold the same texts, and neither holds a text twice.
bool SameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b);

// --- Lane files ------------------------------------------------------------

// One asset of a release as the lane state lists it.
struct MirrorAsset {
  std::string sha256;
  int64_t size = 0;
};

// One release of the lane state.
struct MirrorVersion {
  std::string tag;
  std::string recorded_at;
  bool force_update = false;
  std::map<std::string, MirrorAsset> assets;
};

// The lane state "metadata.json".
struct MirrorState {
  int64_t schema = 0;
  std::string lane;
  std::string latest;
  std::vector<MirrorVersion> versions;
};

// The release that a valid lane state names as latest.
struct MirrorRelease {
  std::string tag;
  bool force_update = false;
  std::vector<std::string> contract_assets;  // In contract order.
  std::map<std::string, MirrorAsset> assets;
};

// Checks a lane state against the contract, stopping at the first failure:
// "schema %d: want 1", "latest must be non-empty", ValidateTag's and
// AssetsForTag's errors, "latest tag %q absent in versions", "asset set is not
// exact six", "missing asset %q", "%s has invalid lowercase sha256", "%s size
// %d exceeds contract", "unexpected asset %q". The first record of the latest
// tag is the release.
Result<MirrorRelease> ValidateMirrorState(const LaneContract& contract, const MirrorState& state);

// The completion marker "releases/<tag>/_complete". Absent keys stay unset.
struct MirrorMarker {
  std::optional<std::string> lane;
  std::optional<std::string> tag;
  std::optional<std::string> promoted_at;
  std::vector<std::string> promoted;
};

// "marker identity or promotedAt invalid" when lane, tag or promotedAt (UTC,
// milliseconds) is missing or wrong; "marker promoted key invalid or duplicate"
// when a promoted key lies outside "downloads/<lane>/releases/<tag>/" or
// repeats.
Result<void> ValidateMirrorMarker(const LaneContract& contract, std::string_view tag, const MirrorMarker& marker);

// Judges the raw SHA256SUMS of a release against the contract's asset list (in
// contract order) and the state's asset map, by `policy`.
Result<void> ValidateMirrorSums(MirrorSumsPolicy policy, const std::vector<std::string>& contract_assets,
                                const std::map<std::string, MirrorAsset>& assets, std::string_view sums);

// A file name a sums line may carry: not empty, "." or "..", no "/" or "\",
// no control character (below 32, or 127).
bool SafeMirrorSumBasename(std::string_view name);

// --- Mirror source definitions ---------------------------------------------------

// The keys of a profile's source definition that a mirror source is judged by.
struct MirrorSourceFields {
  std::string lane_id;
  std::string checksum;
  std::string asset_template;
  std::map<std::string, std::string> cdns;
  std::string preferred_cdn_id;
  std::vector<std::string> expected_assets;
};

// The check a mirror source definition named `name` passes against
// `contract` when its profile is validated, stopping at the first failure:
// "sources.%s invalid mirror lane contract", "sources.%s cdns must contain
// exactly cn and global", "sources.%s cdns missing %q", "sources.%s cdns.%s %q:
// want approved Vorivu-vod-uziz origin %q", "preferred CDN is not declared",
// "expected_assets and asset_template must match mirror six assets".
Result<void> ValidateMirrorSource(std::string_view name, const MirrorSourceFields& source,
                                  const LaneContract& contract);

// The template expanded for each of the contract's cases gives the sample
// list, and `expected_assets` is the sample list, both as sets.
bool ValidMirrorTemplateAssets(const MirrorSourceFields& source, const LaneContract& contract,
                               const std::vector<std::string>& sample_assets);

}  // namespace zolt::cliinstall::lanes
