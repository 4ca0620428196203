#include "backend/adapters/cliinstall/profiles/profile.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::profiles {
namespace {

using namespace std::chrono_literals;

Profile Loaded(std::string_view id) {
  Result<Profile> p = LoadEmbeddedProfile(id);
  EXPECT_TRUE(p.has_value()) << id << ": " << p.error().Text();
  return p.has_value() ? *p : Profile{};
}

// A direct-source profile with a Linux row, valid as written.
constexpr std::string_view kDirectYAML = R"(
id: tool
version_policy: pinned
expect: {version: "v1.2.0"}
sources:
  priority: [site]
  defs:
    site:
      kind: own_cdn
      base_url: "https://127.0.0.1:9/tool/v{version}"
      asset_template: "tool-{version}-{platform}.{ext}"
      checksum: sha256sums
      checksum_url: "https://127.0.0.1:9/tool/v{version}/SHA256SUMS"
platforms:
  linux:
    arch_map: {amd64: linux-x64, arm64: linux-arm64}
    extension: ".tar.gz"
    supported: true
smoke:
  quick: ["--version"]
  expect_match: "^tool "
  full:
    - ["a", "b"]
    - args: ["c"]
      expect: "ok"
      produces: ["{smoke_dir}/x"]
      release: ["close"]
)";

Profile Direct() {
  Result<Profile> p = DecodeProfile(kDirectYAML);
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return p.has_value() ? *p : Profile{};
}

TEST(EmbeddedProfiles, AllFourLoadAndValidate) {
  EXPECT_EQ(EmbeddedProfiles(),
            (std::vector<std::string>{"dazev-odoziv.yaml", "klipra.yaml", "lark-cli.yaml", "officecli.yaml"}));
  for (const std::string& name : EmbeddedProfiles()) {
    Profile p = Loaded(name);
    Result<void> ok = Validate(p);
    EXPECT_TRUE(ok.has_value()) << name << ": " << ok.error().Text();
    EXPECT_EQ(p.dest.root, "zolt_cli") << name;
    EXPECT_EQ(p.rollback.keep_last, 2) << name;
    EXPECT_EQ(p.activation.interactive, "out_of_scope") << name;
    EXPECT_FALSE(p.activation.default_config.has_value()) << name;
    EXPECT_EQ(p.smoke.timeout, 30s) << name;
  }
  EXPECT_EQ(Loaded("officecli").id, "officecli");
  EXPECT_EQ(Loaded("officecli.yaml").id, "officecli");
  Result<Profile> missing = LoadEmbeddedProfile("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "embedded profile \"nope\" not found (available: [dazev-odoziv.yaml klipra.yaml lark-cli.yaml "
            "officecli.yaml])");
}

TEST(EmbeddedProfiles, OfficeCLIContent) {
  Profile p = Loaded("officecli");
  ASSERT_TRUE(Validate(p).has_value());
  ASSERT_EQ(p.smoke.full.size(), 8u);
  EXPECT_EQ(p.smoke.full[1].args, (std::vector<std::string>{"create", "{smoke_dir}/smoke.docx"}));
  EXPECT_EQ(p.smoke.full[1].release, (std::vector<std::string>{"close", "{smoke_dir}/smoke.docx"}));
  EXPECT_EQ(p.smoke.full[5].release, (std::vector<std::string>{"close", "{smoke_dir}/smoke.pptx"}));
  EXPECT_EQ(p.smoke.full[2].args.back(), "text=smoke");
  EXPECT_EQ(p.smoke.full[0].expect.source(), "^Elements for docx");
  EXPECT_EQ(p.smoke.full_timeout, 90s);
  EXPECT_TRUE(p.smoke.expect_match.Matches("1.0.149 (stand-in)"));
  EXPECT_TRUE(p.smoke.expect_match.Matches("Elements for docx"));
  EXPECT_FALSE(p.smoke.expect_match.Matches("officecli 1.0.149"));
  EXPECT_EQ(p.env.at("OFFICECLI_SKIP_UPDATE"), "1");
  EXPECT_EQ(p.runtime.requires_.at(0).kind, "dotnet");

  Profile klipra = Loaded("klipra");
  ASSERT_EQ(klipra.smoke.full.size(), 3u);
  EXPECT_TRUE(klipra.smoke.full[0].expect.Matches(
      R"({"available": true,  "capability": "render.backend.ffmpeg.v1", "id": "ffmpeg"})"));
  EXPECT_EQ(klipra.payload.entrypoints.at("windows"), "Klipra Runtime/klipra.exe");
  EXPECT_TRUE(Loaded("dazev-odoziv").smoke.expect_match.Matches("Zolt Dazev Odoziv 1.0.0\n"));
  EXPECT_TRUE(Loaded("lark-cli").smoke.expect_match.Matches("lark-cli version 1.2.3"));
}

TEST(ProfilePlatforms, RunningPlatformLookup) {
  const std::string office_token = RunningArch() == "arm64" ? "linux-arm64" : "linux-x64";
  Result<PlatformMatch> office = ResolvePlatform(Loaded("officecli"));
  ASSERT_TRUE(office.has_value()) << office.error().Text();
  EXPECT_EQ(office->token, office_token);
  EXPECT_EQ(office->extension, "");
  EXPECT_EQ(ResolvePlatform(Loaded("lark-cli"))->extension, ".tar.gz");

  for (std::string_view id : {"klipra", "dazev-odoziv"}) {
    Result<PlatformMatch> none = ResolvePlatform(Loaded(id));
    ASSERT_FALSE(none.has_value()) << id;
    EXPECT_EQ(none.error().Text(), "platform linux: unsupported platform");
    EXPECT_TRUE(errors::Is(none.error(), ErrUnsupportedPlatform));
  }

  struct Case {
    std::string yaml_platforms;
    std::string os;
    std::string arch;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"windows: {arch_map: {x86_64: win-x64}, extension: .exe, supported: true}", "windows", "amd64",
       "arch amd64 on windows: unsupported platform"},
      {"linux: {arch_map: {}, supported: true}", "linux", "amd64", "arch amd64 on linux: unsupported platform"},
      {"linux: {arch_map: {amd64: x}, supported: false}", "linux", "amd64",
       "platform linux: marked unsupported in profile"},
      {"linux: {arch_map: {amd64: x}, extension: .zip, supported: true}", "linux", "amd64", ""},
  };
  for (const Case& c : cases) {
    std::string yaml(kDirectYAML);
    const std::size_t at = yaml.find("platforms:");
    const std::size_t end = yaml.find("smoke:");
    yaml.replace(at, end - at, "platforms:\n  " + c.yaml_platforms + "\n");
    Result<Profile> p = DecodeProfile(yaml);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    ASSERT_TRUE(Validate(*p).has_value()) << c.yaml_platforms;
    Result<PlatformMatch> got = ResolvePlatformFor(*p, c.os, c.arch);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->token, "x");
      EXPECT_EQ(got->extension, ".zip");
    } else {
      ASSERT_FALSE(got.has_value()) << c.yaml_platforms;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(ProfileValidate, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Profile&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"id", [](Profile& p) { p.id.clear(); p.version_policy.clear(); }, "id empty"},
      {"policy", [](Profile& p) { p.version_policy = "latest"; }, "version_policy \"latest\": want pinned|track_latest"},
      {"priority", [](Profile& p) { p.sources.priority.clear(); }, "sources.priority empty"},
      {"officecli source",
       [](Profile& p) { p.id = "officecli"; },
       "officecli profile must declare only the officecli_mirror source"},
      {"lark-cli pinned",
       [](Profile& p) {
         p = Loaded("lark-cli");
         p.version_policy = "pinned";
       },
       "lark-cli profile must use the lark_cli_mirror lane with version_policy track_latest"},
      {"lark-cli second def",
       [](Profile& p) {
         const SourceDef site = p.sources.defs.at("site");
         p = Loaded("lark-cli");
         p.sources.defs["site"] = site;
       },
       "lark-cli profile must use the lark_cli_mirror lane with version_policy track_latest"},
      {"missing def", [](Profile& p) { p.sources.priority = {"zolt_cdn"}; },
       "sources.priority \"zolt_cdn\" has no matching defs entry"},
      {"asset template", [](Profile& p) { p.sources.defs["site"].asset_template.clear(); },
       "sources.site asset_template empty"},
      {"base url", [](Profile& p) { p.sources.defs["site"].base_url.clear(); }, "sources.site base_url empty"},
      {"checksum", [](Profile& p) { p.sources.defs["site"].checksum.clear(); }, "sources.site checksum empty"},
      {"kind", [](Profile& p) { p.sources.defs["site"].kind = "ftp"; }, "sources.site kind \"ftp\" unrecognized"},
      {"mirror check", [](Profile& p) { p.sources.defs["site"].kind = "officecli_mirror"; },
       "sources.site invalid mirror lane contract"},
      {"platforms", [](Profile& p) { p.platforms.clear(); }, "platforms empty"},
      {"arch map", [](Profile& p) { p.platforms["linux"].arch_map.reset(); }, "platforms.linux arch_map empty"},
      {"binary entrypoints", [](Profile& p) { p.payload.entrypoints["linux"] = "bin/tool"; },
       "payload.entrypoints requires payload.kind directory"},
      {"directory without entrypoints", [](Profile& p) { p.payload.kind = "directory"; },
       "payload.entrypoints empty for directory payload"},
      {"directory backslash",
       [](Profile& p) {
         p.payload.kind = "directory";
         p.platforms["windows"] = PlatformSpec{std::map<std::string, std::string>{}, "", ".zip", true};
         p.payload.entrypoints = {{"linux", "bin/tool"}, {"windows", "bin\\tool.cmd"}};
       },
       "payload.entrypoints.windows: "},
      {"directory escape",
       [](Profile& p) {
         p.payload.kind = "directory";
         p.payload.entrypoints = {{"linux", "../tool"}};
       },
       "payload.entrypoints.linux: "},
      {"directory missing supported platform",
       [](Profile& p) {
         p.payload.kind = "directory";
         p.payload.entrypoints = {{"darwin", "bin/tool"}};
       },
       "payload.entrypoints.linux: "},
      {"payload kind", [](Profile& p) { p.payload.kind = "tree"; }, "payload.kind \"tree\": want binary|directory"},
      {"dest root", [](Profile& p) { p.dest.root = "opt"; }, "dest.root \"opt\": want zolt_cli|xdg"},
      {"quick", [](Profile& p) { p.smoke.quick.clear(); }, "smoke.quick empty"},
      {"vector args", [](Profile& p) { p.smoke.full[1].args.clear(); }, "smoke.full[1] args empty"},
  };
  for (const Case& c : cases) {
    Profile p = Direct();
    c.change(p);
    Result<void> got = Validate(p);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.error().Text().starts_with(c.error)) << c.name << ": " << got.error().Text();
      EXPECT_GT(got.error().Text().size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
  }
}

TEST(ProfileValidate, DefaultsAndAcceptedShapes) {
  Profile p = Direct();
  p.rollback.keep_last = -3;
  ASSERT_TRUE(Validate(p).has_value());
  EXPECT_EQ(p.payload.kind, "binary");
  EXPECT_EQ(p.dest.root, "zolt_cli");
  EXPECT_EQ(p.rollback.keep_last, 2);
  EXPECT_EQ(p.smoke.timeout, 30s);
  EXPECT_EQ(p.smoke.full_timeout, 0s) << "the full run has no default";
  ASSERT_EQ(p.smoke.full.size(), 2u);
  EXPECT_EQ(p.smoke.full[0].args, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(p.smoke.full[0].expect.empty());
  EXPECT_TRUE(p.smoke.full[0].produces.empty());
  EXPECT_EQ(p.smoke.full[1].produces, (std::vector<std::string>{"{smoke_dir}/x"}));

  // A directory payload whose unsupported platform has no entry point passes.
  Profile dir = Direct();
  dir.payload.kind = "directory";
  dir.payload.entrypoints = {{"linux", "bin/tool"}};
  dir.platforms["darwin"] = PlatformSpec{std::map<std::string, std::string>{{"arm64", "mac"}}, "", ".zip", false};
  ASSERT_TRUE(Validate(dir).has_value());
  EXPECT_EQ(*PayloadEntryPoint(dir, "linux"), "bin/tool");
  EXPECT_EQ(PayloadEntryPoint(Direct(), "linux").error().Text(), "payload kind \"\" has no directory entry point");

  // Copies are deep: validating a copy leaves the original as decoded.
  const Profile original = Direct();
  Profile copy = original;
  copy.sources.priority.push_back("other");
  copy.platforms["linux"].arch_map->clear();
  EXPECT_FALSE(Validate(copy).has_value()) << "the copy names a source it does not define";
  EXPECT_EQ(original.sources.priority.size(), 1u);
  EXPECT_EQ(original.platforms.at("linux").arch_map->size(), 2u);
  EXPECT_TRUE(original.payload.kind.empty());
}

TEST(ProfileDecode, ValuesAndErrors) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
    std::string error;
  };
  const std::vector<Case> durations = {
      {"", 0s, ""},
      {"30s", 30s, ""},
      {"90s", 90s, ""},
      {"1m30s", 90s, ""},
      {"1.5h", 90min, ""},
      {"-2ms", -2ms, ""},
      {"250us", 250us, ""},
      {"3\xC2\xB5s", 3us, ""},
      {"0", 0s, ""},
      {"30", 0s, "duration \"30\": missing unit in duration"},
      {"5d", 0s, "duration \"5d\": unknown unit \"d\" in duration"},
      {"s", 0s, "duration \"s\": invalid duration"},
  };
  for (const Case& c : durations) {
    Result<std::chrono::nanoseconds> got = ParseDurationYAML(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }

  std::string bad_quick(kDirectYAML);
  bad_quick.replace(bad_quick.find("\"^tool \""), 8, "\"(unclosed\"");
  Result<Profile> p = DecodeProfile(bad_quick);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Text().starts_with("expect_match: ")) << p.error().Text();

  std::string bad_vector(kDirectYAML);
  bad_vector.replace(bad_vector.find("\"ok\""), 4, "\"[z-a]\"");
  p = DecodeProfile(bad_vector);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Text().starts_with("expect_match: ")) << p.error().Text();

  EXPECT_FALSE(DecodeProfile("id: [a, b]\n").has_value());
  EXPECT_FALSE(DecodeProfile("id: x\nsmoke: {timeout: soon}\n").has_value());

  Result<Profile> unknown = DecodeProfile("id: x\nnot_a_key: {a: 1}\nplatforms: {linux: {arch_map: }}\n");
  ASSERT_TRUE(unknown.has_value()) << unknown.error().Text();
  EXPECT_FALSE(unknown->platforms.at("linux").arch_map.has_value()) << "null arch_map is absent";
}

TEST(ProfileDestRoot, KindsAndEnvironment) {
  testsupport::TempHome home;
  testsupport::ScopedEnv env("XDG_DATA_HOME", std::nullopt);
  const std::filesystem::path fallback = home.home() / ".zolt" / "cli";
  EXPECT_EQ(*DestRootFor(""), fallback);
  EXPECT_EQ(*DestRootFor("zolt_cli"), fallback);
  EXPECT_EQ(*DestRootFor("xdg"), fallback);
  env.Set("XDG_DATA_HOME", "");
  EXPECT_EQ(*DestRootFor("xdg"), fallback);
  env.Set("XDG_DATA_HOME", (home.root() / "data").string());
  EXPECT_EQ(*DestRootFor("xdg"), home.root() / "data" / "Zolt" / "cli");
  EXPECT_EQ(DestRootFor("opt").error().Text(), "dest_root kind \"opt\" unsupported");
}

}  // namespace
}  // namespace zolt::cliinstall::profiles
