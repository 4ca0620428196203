#include "backend/adapters/sidecar/managed_copy.h"

#include <elf.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "backend/adapters/sidecar/digest.h"
#include "testsupport/temp_home.h"

namespace zolt::sidecar {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A fresh Ed25519 key pair, installed as the update signing key for the test.
class SigningKey {
 public:
  SigningKey() : key_(nullptr, &EVP_PKEY_free) {
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &raw), 1);
    EVP_PKEY_CTX_free(ctx);
    key_.reset(raw);
    std::string pub(32, '\0');
    std::size_t len = pub.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(raw, reinterpret_cast<unsigned char*>(pub.data()), &len), 1);
    SetUpdateSigningKeyForTest(pub);
  }
  ~SigningKey() { SetUpdateSigningKeyForTest(""); }

  // Base64 signature of the 32 bytes `hex_digest` names.
  std::string SignDigest(std::string_view hex_digest) const {
    std::string bytes;
    for (std::size_t i = 0; i < hex_digest.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(std::string(hex_digest.substr(i, 2)), nullptr, 16)));
    }
    return Sign(bytes);
  }

  std::string Sign(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t len = sizeof(sig);
    EXPECT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()), 1);
    EVP_MD_CTX_free(md);
    std::string out(88, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), sig, static_cast<int>(len));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

class ManagedCopyTest : public ::testing::Test {
 protected:
  ManagedCopyTest() {
    env_.slot_root = home_.root() / "slot";
    env_.carried_version = "1.1.0-beta.65";
    engine_ = home_.root() / "engine";
    fs::copy_file(ZOLT_ENGINE_STANDIN, engine_);
    digest_ = BinaryFileDigest(engine_).value();
  }

  // The engine with another machine in its ELF header.
  fs::path ForeignEngine() {
    std::string bytes = ReadAll(engine_);
    const std::uint16_t other = ReadMachine(bytes) == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
    bytes[18] = static_cast<char>(other & 0xff);
    bytes[19] = static_cast<char>(other >> 8);
    const fs::path path = home_.root() / "foreign";
    WriteAll(path, bytes);
    return path;
  }
  static std::uint16_t ReadMachine(const std::string& bytes) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[18]) |
                                      (static_cast<unsigned char>(bytes[19]) << 8));
  }

  static ManagedVersionProbe Reports(std::string text, int* calls = nullptr) {
    return [text, calls](const ctx::Context&, const std::string&) -> Result<std::string> {
      if (calls != nullptr) ++*calls;
      return text;
    };
  }

  TempHome home_;
  ManagedCopyEnv env_;
  fs::path engine_;
  std::string digest_;
};

TEST_F(ManagedCopyTest, UnsignedCopyIsRefusedUnderReleaseIntegrity) {
  SigningKey key;
  env_.release_integrity = true;
  auto installed = InstallManagedBinaryWithBinaryVersion(env_, engine_, "1.1.0-beta.66", digest_, "", "", "");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Text(), "managed binary release signature required for release-integrity build");
  EXPECT_FALSE(fs::exists(ManagedBinaryDir(env_)));

  // A signature by another key is refused as well.
  SigningKey other;  // Installs its own key; sign with the first one.
  installed = InstallManagedBinaryWithBinaryVersion(env_, engine_, "1.1.0-beta.66", digest_, key.SignDigest(digest_),
                                                    "", "");
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().Text().starts_with("verify managed binary release signature: ")) << installed.error().Text();

  // A copy placed without a trust record is never active.
  WriteAll(ManagedBinaryPath(env_), ReadAll(engine_));
  fs::permissions(ManagedBinaryPath(env_), fs::perms::owner_all);
  WriteAll(ManagedBinaryPath(env_).string() + ".version", "1.1.0-beta.66\n");
  int calls = 0;
  EXPECT_FALSE(ActiveManagedBinaryWithProbe(env_, Reports("1.1.0-beta.66", &calls)));
  EXPECT_EQ(calls, 0);
  // Without release integrity the same copy is active.
  env_.release_integrity = false;
  EXPECT_EQ(ActiveManagedBinaryWithProbe(env_, {}), ManagedBinaryPath(env_).string());
}

TEST_F(ManagedCopyTest, CopyForAnotherMachineIsRefusedWithoutLeftovers) {
  for (const bool integrity : {false, true}) {
    SCOPED_TRACE(integrity);
    SigningKey key;
    env_.release_integrity = integrity;
    const fs::path foreign = ForeignEngine();
    const std::string digest = BinaryFileDigest(foreign).value();
    auto installed = InstallManagedBinaryWithBinaryVersion(env_, foreign, "1.1.0-beta.66", digest,
                                                           key.SignDigest(digest), "", "");
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().Text().find("managed zolt-cli is not a Linux executable: unexpected ELF machine 0x"),
              std::string::npos)
        << installed.error().Text();
    EXPECT_TRUE(fs::exists(ManagedBinaryDir(env_)));
    EXPECT_TRUE(fs::is_empty(ManagedBinaryDir(env_)));
  }
}

TEST_F(ManagedCopyTest, ElfCheckRejectsWhatIsNoExecutable) {
  const struct Case {
    std::string name;
    std::string content;
    std::string want;
  } cases[] = {
      {"small", "\x7f" "ELF", "file is too small (4 bytes)"},
      {"text", std::string(100, 'a'), "missing ELF magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home_.root() / c.name;
    WriteAll(path, c.content);
    auto checked = ValidateManagedExecutableForPlatform(path);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().Text(), "managed zolt-cli is not a Linux executable: " + c.want);
  }
  EXPECT_TRUE(ValidateManagedExecutableForPlatform(engine_));
  auto dir = ValidateManagedExecutableForPlatform(home_.root());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "managed zolt-cli is not a Linux executable: file is not regular");
}

TEST_F(ManagedCopyTest, SignedNewerCopyIsPreferred) {
  SigningKey key;
  env_.release_integrity = true;
  ASSERT_TRUE(InstallManagedBinaryWithBinaryVersion(env_, engine_, " 1.1.0-beta.66 ", digest_,
                                                    key.SignDigest(digest_), "", ""));
  const fs::path exe = ManagedBinaryPath(env_);
  EXPECT_EQ(ReadAll(exe.string() + ".version"), "1.1.0-beta.66\n");
  EXPECT_FALSE(fs::exists(exe.string() + ".incoming"));
  EXPECT_EQ((fs::status(exe).permissions() & fs::perms::all), static_cast<fs::perms>(0755));
  EXPECT_TRUE(IsManagedBinaryPath(env_, exe.parent_path().string() + "/./" + exe.filename().string()));

  int calls = 0;
  EXPECT_EQ(ActiveManagedBinaryWithProbe(env_, Reports("zolt-cli 1.1.0-beta.66 (build x)", &calls)), exe.string());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(EffectiveCLIVersion(env_, ctx::Context::Background(), {}, Reports("1.1.0-beta.66")), "1.1.0-beta.66");

  // The engine reporting another version, a failing probe, or bytes changed
  // after signing: the carried engine is used.
  EXPECT_FALSE(ActiveManagedBinaryWithProbe(env_, Reports("1.1.0-beta.65")));
  EXPECT_FALSE(ActiveManagedBinaryWithProbe(
      env_, [](const ctx::Context&, const std::string&) -> Result<std::string> { return Fail(std::string("x")); }));
  EXPECT_EQ(EffectiveCLIVersion(env_, ctx::Context::Background(), {}, Reports("1.1.0-beta.65")), "1.1.0-beta.65");
  {
    std::ofstream(exe, std::ios::binary | std::ios::app) << "tail";
  }
  EXPECT_FALSE(ActiveManagedBinaryWithProbe(env_, Reports("1.1.0-beta.66")));
}

TEST_F(ManagedCopyTest, TrustRecordChecks) {
  SigningKey key;
  env_.release_integrity = true;
  ASSERT_TRUE(InstallManagedBinaryWithBinaryVersion(env_, engine_, "1.1.0-beta.66", digest_, key.SignDigest(digest_),
                                                    "", ""));
  const fs::path trust = ManagedBinaryPath(env_).string() + ".trust.json";
  const std::string sig = key.SignDigest(digest_);
  std::string upper = digest_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct Case {
    std::string name;
    std::string record;
    bool active;
  } cases[] = {
      {"spaces around version", R"({"version":"  1.1.0-beta.66 ","sha256":")" + digest_ + R"(","signature":")" + sig + "\"}", true},
      {"upper-case digest", R"({"version":"1.1.0-beta.66","sha256":")" + upper + R"(","signature":")" + sig + "\"}", true},
      {"version case differs", R"({"version":"1.1.0-BETA.66","sha256":")" + digest_ + R"(","signature":")" + sig + "\"}", false},
      {"unsigned other binary version",
       R"({"version":"1.1.0-beta.66","sha256":")" + digest_ + R"(","signature":")" + sig +
           R"(","binary_version":"2.0.0"})",
       false},
      {"not json", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(trust, c.record);
    EXPECT_EQ(ActiveManagedBinaryWithProbe(env_, Reports("1.1.0-beta.66")).has_value(), c.active);
  }
  // The written record keeps its key order and ends with a newline.
  ASSERT_TRUE(InstallManagedBinaryWithBinaryVersion(env_, engine_, "1.1.0-beta.66", digest_, sig, "", ""));
  EXPECT_EQ(ReadAll(trust), "{\n  \"version\": \"1.1.0-beta.66\",\n  \"sha256\": \"" + digest_ +
                                "\",\n  \"signature\": \"" + sig + "\"\n}\n");
}

TEST_F(ManagedCopyTest, VersionMarkerThatIsTooLargeOrALinkReadsEmpty) {
  ASSERT_TRUE(InstallManagedBinaryWithBinaryVersion(env_, engine_, "1.1.0-beta.66", "", "", "", ""));
  const fs::path marker = ManagedBinaryPath(env_).string() + ".version";
  EXPECT_EQ(ManagedBinaryVersion(env_), "1.1.0-beta.66");
  EXPECT_TRUE(ActiveManagedBinaryWithProbe(env_, {}));

  WriteAll(marker, std::string(5000, '1'));
  EXPECT_EQ(ManagedBinaryVersion(env_), "");
  EXPECT_FALSE(ActiveManagedBinaryWithProbe(env_, {}));

  const fs::path real = home_.root() / "real-version";
  WriteAll(real, "1.1.0-beta.66\n");
  fs::remove(marker);
  fs::create_symlink(real, marker);
  EXPECT_EQ(ManagedBinaryVersion(env_), "");
  EXPECT_FALSE(ActiveManagedBinaryWithProbe(env_, {}));
}

TEST(ManagedVersionTest, Supersedes) {
  const struct Case {
    std::string managed, carried;
    bool want;
  } cases[] = {
      {"1.1.0-beta.66", "1.1.0-beta.65", true},  {"1.1.0", "1.1.0-beta.65", false},
      {"1.1.0-beta.65", "1.1.0-beta.65", false}, {"1.1.0-beta.64", "1.1.0-beta.65", false},
      {"", "1.1.0-beta.65", false},              {"1.1.0-beta.66", "1.1.0-beta.65+local.3", true},
      {"1.2.0", "1.1.0-beta.65+local.3", false}, {"1.1.0-rc.1", "1.1.0-beta.65", true},
      {"1.2.0", "1.1.0", true},                  {"1.1.0-pre.9", "1.1.0-pre.3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.managed + " vs " + c.carried);
    EXPECT_EQ(ManagedVersionSupersedes(c.managed, c.carried), c.want);
  }
}

TEST(ManagedVersionTest, ReportedVersionMatches) {
  EXPECT_TRUE(ReportedVersionMatches("zolt-cli 1.1.0-beta.66 (abc)", "1.1.0-beta.66"));
  EXPECT_FALSE(ReportedVersionMatches("zolt-cli 1.1.0-beta.6", "1.1.0-beta.66"));
  EXPECT_TRUE(ReportedVersionMatches(" dev ", "dev"));
  EXPECT_FALSE(ReportedVersionMatches("dev2", "dev"));
}

TEST(ManagedVersionTest, EffectiveVersionWithoutManagedCopy) {
  TempHome home;
  ManagedCopyEnv env{home.root() / "slot", "1.1.0-beta.65", false, {}};
  auto probe = [](const ctx::Context&) -> Result<std::string> { return std::string(" 9.9.9 "); };
  EXPECT_EQ(EffectiveCLIVersion(env, ctx::Context::Background(), probe, {}), "1.1.0-beta.65");
  env.carried_version = "";
  EXPECT_EQ(EffectiveCLIVersion(env, ctx::Context::Background(), probe, {}), "9.9.9");
  EXPECT_EQ(EffectiveCLIVersion(env, ctx::Context::Background(), {}, {}), "");
}

}  // namespace
}  // namespace zolt::sidecar
