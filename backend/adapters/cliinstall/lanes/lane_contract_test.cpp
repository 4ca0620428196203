#include "backend/adapters/cliinstall/lanes/lane_contract.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zolt::cliinstall::lanes {
namespace {

std::string Hex(char c) { return std::string(64, c); }

TEST(LaneContract, TagsAndProductVersions) {
  struct Case {
    bool lark;
    std::string tag;
    std::string error;    // Empty: accepted.
    std::string version;  // ProductVersion when accepted.
  };
  const std::vector<Case> cases = {
      {true, "v1.2.3", "", "1.2.3"},
      {true, "v0.0.0", "", "0.0.0"},
      {true, "1.2.3", "invalid lark-cli stable tag \"1.2.3\"", ""},
      {true, "v01.2.3", "invalid lark-cli stable tag \"v01.2.3\"", ""},
      {true, "v1.2", "invalid lark-cli stable tag \"v1.2\"", ""},
      {true, "v1.2.3-beta", "invalid lark-cli stable tag \"v1.2.3-beta\"", ""},
      {false, "v2026 spring", "", "2026 spring"},
      {false, " build 7 ", "", " build 7 "},
      {false, "   ", "Office tag must be opaque non-empty", ""},
      {false, "", "Office tag must be opaque non-empty", ""},
  };
  for (const Case& c : cases) {
    const LaneContract contract = c.lark ? LarkAuditLaneContract() : OfficeLaneContract();
    Result<std::string> version = contract.ProductVersion(c.tag);
    if (c.error.empty()) {
      ASSERT_TRUE(version.has_value()) << c.tag << ": " << version.error().Text();
      EXPECT_EQ(*version, c.version) << c.tag;
    } else {
      ASSERT_FALSE(version.has_value()) << c.tag;
      EXPECT_EQ(version.error().Text(), c.error);
      EXPECT_FALSE(contract.AssetsForTag(c.tag).has_value()) << c.tag;
    }
  }
}

TEST(LaneContract, ContractValues) {
  const LaneContract lark = LarkAuditLaneContract();
  EXPECT_EQ(lark.ID(), "lark-cli");
  EXPECT_EQ(lark.LaneID(), "lark-cli");
  EXPECT_EQ(lark.SourceUsed("cn"), "lark_cli_mirror/cn");
  EXPECT_EQ(lark.SumsPolicy(), kMirrorSumsExact);
  EXPECT_EQ(lark.TemplateSampleVersion(), "1.0.0");
  EXPECT_EQ(lark.ArchiveHardCap("anything"), int64_t{2147483648});
  EXPECT_EQ(*lark.AssetsForTag("v1.0.0"),
            (std::vector<std::string>{"lark-cli-1.0.0-darwin-amd64.tar.gz", "lark-cli-1.0.0-darwin-arm64.tar.gz",
                                      "lark-cli-1.0.0-linux-amd64.tar.gz", "lark-cli-1.0.0-linux-arm64.tar.gz",
                                      "lark-cli-1.0.0-windows-amd64.zip", "lark-cli-1.0.0-windows-arm64.zip"}));

  const LaneContract office = OfficeLaneContract();
  EXPECT_EQ(office.ID(), "office-cli");
  EXPECT_EQ(office.SourceUsed("global"), "officecli_mirror/global");
  EXPECT_EQ(office.SumsPolicy(), kMirrorSumsOrdered);
  EXPECT_EQ(office.AssetsForTag("any tag")->size(), 6u);
  EXPECT_EQ(office.AssetTemplateCases().front(), (MirrorAssetTemplateCase{"mac-arm64", ""}));

  for (const LaneContract& c : {lark, office}) {
    const auto origins = c.ApprovedOrigins();
    ASSERT_EQ(origins.size(), 2u);
    for (const auto& [id, url] : origins) {
      EXPECT_TRUE(url.starts_with("https://")) << url;
      EXPECT_TRUE(url.ends_with("/downloads")) << url;
    }
  }
  EXPECT_EQ(ContractForProfile("officecli")->ID(), "office-cli");
  EXPECT_EQ(ContractForProfile("lark-cli")->ID(), "lark-cli");
  EXPECT_FALSE(ContractForProfile("klipra").has_value());
}

TEST(LaneContract, TemplateExpansionAndSets) {
  EXPECT_EQ(SubstituteAssetTemplate("a-{version}-{platform}.{ext}-{version}-{other}",
                                    {{"version", "1.0"}, {"platform", "p"}, {"ext", "zip"}}),
            "a-1.0-p.zip-1.0-{other}");
  EXPECT_TRUE(SameStringSet({"b", "a"}, {"a", "b"}));
  EXPECT_FALSE(SameStringSet({"a", "a"}, {"a", "a"}));
  EXPECT_FALSE(SameStringSet({"a", "b"}, {"a", "c"}));
  EXPECT_FALSE(SameStringSet({"a"}, {"a", "b"}));
}

MirrorState OfficeState() {
  MirrorState state{1, "office-cli", "v7", {}};
  MirrorVersion release{"v7", "", true, {}};
  char c = 'a';
  const std::vector<std::string> names = *OfficeLaneContract().AssetsForTag("v7");
  for (const std::string& name : names) {
    release.assets[name] = MirrorAsset{Hex(c++), 1000};
  }
  state.versions = {MirrorVersion{"v6", "", false, {}}, release, MirrorVersion{"v7", "", false, {}}};
  return state;
}

TEST(MirrorState, FirstFailureWins) {
  const LaneContract office = OfficeLaneContract();
  Result<MirrorRelease> good = ValidateMirrorState(office, OfficeState());
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  EXPECT_EQ(good->tag, "v7");
  EXPECT_TRUE(good->force_update) << "the first record of the latest tag is the release";
  EXPECT_EQ(good->contract_assets.size(), 6u);

  struct Case {
    std::string name;
    std::function<void(MirrorState&)> change;
    std::string error;
  };
  const std::string first = "officecli-linux-arm64";
  const std::vector<Case> cases = {
      {"schema 2 before latest", [](MirrorState& s) { s.schema = 2; s.latest.clear(); }, "schema 2: want 1"},
      {"empty latest", [](MirrorState& s) { s.latest.clear(); }, "latest must be non-empty"},
      {"blank tag", [](MirrorState& s) { s.latest = " "; }, "Office tag must be opaque non-empty"},
      {"absent tag", [](MirrorState& s) { s.latest = "v8"; }, "latest tag \"v8\" absent in versions"},
      {"seven assets", [](MirrorState& s) { s.versions[1].assets["extra"] = MirrorAsset{Hex('f'), 1}; },
       "asset set is not exact six"},
      {"renamed asset",
       [&](MirrorState& s) {
         auto node = s.versions[1].assets.extract(first);
         node.key() = "zz";
         s.versions[1].assets.insert(std::move(node));
       },
       "missing asset \"officecli-linux-arm64\""},
      {"upper-case digest", [&](MirrorState& s) { s.versions[1].assets[first].sha256 = Hex('A'); },
       "officecli-linux-arm64 has invalid lowercase sha256"},
      {"zero size", [&](MirrorState& s) { s.versions[1].assets[first].size = 0; },
       "officecli-linux-arm64 size 0 exceeds contract"},
      {"negative size", [&](MirrorState& s) { s.versions[1].assets[first].size = -5; },
       "officecli-linux-arm64 size -5 exceeds contract"},
      {"over the cap", [&](MirrorState& s) { s.versions[1].assets[first].size = 2147483649; },
       "officecli-linux-arm64 size 2147483649 exceeds contract"},
  };
  for (const Case& c : cases) {
    MirrorState state = OfficeState();
    c.change(state);
    Result<MirrorRelease> got = ValidateMirrorState(office, state);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
  MirrorState at_cap = OfficeState();
  at_cap.versions[1].assets[first].size = 2147483648;
  EXPECT_TRUE(ValidateMirrorState(office, at_cap).has_value());
}

TEST(MirrorMarker, IdentityAndPromotedKeys) {
  const LaneContract lark = LarkAuditLaneContract();
  const std::string prefix = "downloads/lark-cli/releases/v1.2.3/";
  struct Case {
    MirrorMarker marker;
    std::string error;
  };
  const std::string bad_identity = "marker identity or promotedAt invalid";
  const std::string bad_key = "marker promoted key invalid or duplicate";
  const std::vector<Case> cases = {
      {{"lark-cli", "v1.2.3", "2026-01-02T03:04:05.678Z", {}}, ""},
      {{"lark-cli", "v1.2.3", "2026-01-02T03:04:05.678Z", {prefix + "a", prefix + "b"}}, ""},
      {{"lark-cli", "v1.2.3", std::nullopt, {}}, bad_identity},
      {{"lark-cli", "v1.2.3", "2026-01-02T03:04:05Z", {}}, bad_identity},
      {{std::nullopt, "v1.2.3", "2026-01-02T03:04:05.678Z", {}}, bad_identity},
      {{"office-cli", "v1.2.3", "2026-01-02T03:04:05.678Z", {}}, bad_identity},
      {{"lark-cli", "v1.2.4", "2026-01-02T03:04:05.678Z", {}}, bad_identity},
      {{"lark-cli", "v1.2.3", "2026-01-02T03:04:05.678Z", {prefix + "a", prefix + "a"}}, bad_key},
      {{"lark-cli", "v1.2.3", "2026-01-02T03:04:05.678Z", {"downloads/lark-cli/releases/v1.2.4/a"}}, bad_key},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Result<void> got = ValidateMirrorMarker(lark, "v1.2.3", cases[i].marker);
    if (cases[i].error.empty()) {
      EXPECT_TRUE(got.has_value()) << i << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << i;
      EXPECT_EQ(got.error().Text(), cases[i].error) << i;
    }
  }
}

TEST(MirrorSums, ExactAndOrderedPolicies) {
  const std::vector<std::string> names = {"a.zip", "b.zip"};
  const std::map<std::string, MirrorAsset> assets = {{"a.zip", {Hex('1'), 1}}, {"b.zip", {Hex('2'), 1}}};
  const std::string a = Hex('1') + "  a.zip\n";
  const std::string b = Hex('2') + "  b.zip\n";
  const std::string other = Hex('3') + "  notes.txt\n";
  struct Case {
    MirrorSumsPolicy policy;
    std::string sums;
    std::string error;
  };
  const std::vector<Case> cases = {
      {kMirrorSumsExact, a + b, ""},
      {kMirrorSumsExact, a + "\n" + b, ""},
      {kMirrorSumsExact, b + a, "SHA256SUMS contains unexpected or out-of-order asset \"b.zip\""},
      {kMirrorSumsExact, a + b + other, "SHA256SUMS must contain exact expected set"},
      {kMirrorSumsExact, a + Hex('9') + "  b.zip\n", "SHA256SUMS hash for \"b.zip\" disagrees with state"},
      {kMirrorSumsExact, a + a, "SHA256SUMS duplicate filename \"a.zip\""},
      {kMirrorSumsExact, a + Hex('2') + " b.zip\n", "SHA256SUMS line 2 malformed"},
      {kMirrorSumsExact, a + "\n" + Hex('2') + "  *b.zip\r\n", "SHA256SUMS line 3 malformed"},
      {kMirrorSumsExact, a + Hex('2') + "  dir/b.zip\n", "SHA256SUMS line 2 malformed"},
      {kMirrorSumsOrdered, other + a + other.substr(0, 64) + "  x\n" + b, ""},
      {kMirrorSumsOrdered, b + a, "SHA256SUMS expected asset \"b.zip\" is out of contract order"},
      {kMirrorSumsOrdered, a + other, "SHA256SUMS missing expected asset \"b.zip\""},
      {kMirrorSumsOrdered, other + Hex('7') + "  a.zip\n" + b, "SHA256SUMS hash for \"a.zip\" disagrees with state"},
      {5, a + b, "unknown SHA256SUMS policy 5"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Result<void> got = ValidateMirrorSums(cases[i].policy, names, assets, cases[i].sums);
    if (cases[i].error.empty()) {
      EXPECT_TRUE(got.has_value()) << i << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << i;
      EXPECT_EQ(got.error().Text(), cases[i].error) << i;
    }
  }
}

TEST(MirrorSums, SafeBasenames) {
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", "a\tb", "a\x7f"}) {
    EXPECT_FALSE(SafeMirrorSumBasename(bad)) << bad;
  }
  for (std::string_view good : {"a b.zip", "...", "名前.zip"}) EXPECT_TRUE(SafeMirrorSumBasename(good)) << good;
}

MirrorSourceFields OfficeSource() {
  const auto origins = OfficeLaneContract().ApprovedOrigins();
  return MirrorSourceFields{"office-cli", "mirror_state", "officecli-{platform}{ext}", origins, "global",
                            *OfficeLaneContract().AssetsForTag("sample")};
}

TEST(MirrorSource, ProfileDefinitionChecks) {
  ASSERT_TRUE(ValidateMirrorSource("officecli_mirror", OfficeSource(), OfficeLaneContract()).has_value());
  MirrorSourceFields lark{"lark-cli", "mirror_state", "lark-cli-{version}-{platform}{ext}",
                          LarkAuditLaneContract().ApprovedOrigins(), "cn",
                          *LarkAuditLaneContract().AssetsForTag("v1.0.0")};
  std::reverse(lark.expected_assets.begin(), lark.expected_assets.end());
  ASSERT_TRUE(ValidateMirrorSource("lark_cli_mirror", lark, LarkAuditLaneContract()).has_value());

  const std::string global = OfficeLaneContract().ApprovedOrigins().at("global");
  struct Case {
    std::string name;
    std::function<void(MirrorSourceFields&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"lane id", [](MirrorSourceFields& s) { s.lane_id = "lark-cli"; }, "sources.m invalid mirror lane contract"},
      {"checksum", [](MirrorSourceFields& s) { s.checksum = "sha256sums"; }, "sources.m invalid mirror lane contract"},
      {"template", [](MirrorSourceFields& s) { s.asset_template.clear(); }, "sources.m invalid mirror lane contract"},
      {"third cdn", [](MirrorSourceFields& s) { s.cdns["eu"] = "https://x"; },
       "sources.m cdns must contain exactly cn and global"},
      {"no cn",
       [](MirrorSourceFields& s) {
         s.cdns.erase("cn");
         s.cdns["eu"] = "https://x";
       },
       "sources.m cdns missing \"cn\""},
      {"trailing slash", [&](MirrorSourceFields& s) { s.cdns["global"] = global + "/"; },
       "sources.m cdns.global \"" + global + "/\": want approved Vorivu-vod-uziz origin \"" + global + "\""},
      {"preferred empty", [](MirrorSourceFields& s) { s.preferred_cdn_id.clear(); }, "preferred CDN is not declared"},
      {"template drift", [](MirrorSourceFields& s) { s.asset_template = "office-{platform}{ext}"; },
       "expected_assets and asset_template must match mirror six assets"},
      {"assets drift", [](MirrorSourceFields& s) { s.expected_assets.pop_back(); },
       "expected_assets and asset_template must match mirror six assets"},
  };
  for (const Case& c : cases) {
    MirrorSourceFields source = OfficeSource();
    c.change(source);
    Result<void> got = ValidateMirrorSource("m", source, OfficeLaneContract());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace zolt::cliinstall::lanes
