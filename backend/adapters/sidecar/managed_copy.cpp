// The managed engine copy: install, trust, activity and effective version.

#include "backend/adapters/sidecar/managed_copy.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "backend/adapters/sidecar/contract.h"
#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/embedded.h"
#include "backend/adapters/sidecar/engine_executable.h"
#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/safe_boot.h"
#include "backend/adapters/sidecar/slot.h"
#include "backend/primitives/base64/base64.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/datafile/datafile.h"
#include "backend/primitives/semver/semver.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/path.h"

namespace zolt::sidecar {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMarkerLimit = 4096;

std::string Trim(std::string_view text) { return std::string(ascii::TrimSpace(text)); }

Error Wrapf(std::string_view prefix, const Error& cause) {
  return errors::WrapText(fmt::format("{}: {}", prefix, cause.Text()), cause);
}

// --- Update signing key and signature checks ---

// The key a test puts in place of the built-in one: process-wide, like the
// built-in key it stands for.
std::mutex& KeyMutex() {
  static std::mutex mu;
  return mu;
}
std::string& KeyOverride() {
  static std::string key;
  return key;
}

// The build carries no update signing key yet: every release signature is
// refused until it does, so release integrity never trusts an unsigned copy.
Result<std::string> BuiltinSigningPublicKey() {
  const std::lock_guard lock(KeyMutex());
  if (!KeyOverride().empty()) return KeyOverride();
  return Fail(std::string("no update signing key in this build"));
}

std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(value));
  }
  return out;
}

bool Ed25519Verify(std::string_view key, std::string_view signature, std::string_view message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

struct DecodedSignature {
  std::string digest;
  std::string signature;
};

Result<DecodedSignature> DecodeDigestAndSignature(std::string_view sha256, std::string_view signature,
                                                  std::string_view what_digest, std::string_view what_signature) {
  auto digest = DecodeHex(ascii::TrimSpace(sha256));
  if (!digest) return Fail(fmt::format("decode {}: invalid hexadecimal text", what_digest));
  if (digest->size() != 32) return Fail(fmt::format("{} wrong length: got {} want 32", what_digest, digest->size()));
  auto sig = base64::Decode(ascii::TrimSpace(signature));
  if (!sig || sig->empty()) return Fail(fmt::format("decode {}: invalid Base64 text", what_signature));
  if (sig->size() != 64) return Fail(fmt::format("{} wrong length: got {} want 64", what_signature, sig->size()));
  return DecodedSignature{*digest, *sig};
}

Result<void> VerifySignedDigest(std::string_view sha256, std::string_view signature) {
  const DecodedSignature decoded = TRY(DecodeDigestAndSignature(sha256, signature, "asset sha256", "asset signature"));
  const std::string key = TRY(BuiltinSigningPublicKey());
  if (!Ed25519Verify(key, decoded.signature, decoded.digest)) {
    return Fail(std::string("asset signature verification failed — refusing to apply"));
  }
  return {};
}

Result<void> VerifyBinaryVersionSignature(std::string_view version, std::string_view sha256,
                                          std::string_view binary_version, std::string_view signature) {
  const DecodedSignature decoded =
      TRY(DecodeDigestAndSignature(sha256, signature, "cli binary sha256", "cli binary_version signature"));
  const std::string key = TRY(BuiltinSigningPublicKey());
  const std::string message =
      fmt::format("{}\ncomponent_version={}\nbinary_sha256={}\nbinary_version={}\n", kBinaryVersionStatementType,
                  Trim(version), ascii::Lower(Trim(sha256)), Trim(binary_version));
  if (!Ed25519Verify(key, decoded.signature, message)) {
    return Fail(std::string("cli binary_version signature verification failed — refusing to apply"));
  }
  return {};
}

// --- Versions ---

// A run of decimal digits without a leading zero.
std::optional<std::uint64_t> Number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "stable", "beta", "pre", or empty text for any other form.
std::string ChannelFor(std::string_view version) {
  std::string_view rest = version;
  for (int part = 0; part < 3; ++part) {
    std::size_t i = 0;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    if (!Number(rest.substr(0, i))) return {};
    rest.remove_prefix(i);
    if (part < 2) {
      if (!rest.starts_with('.')) return {};
      rest.remove_prefix(1);
    }
  }
  if (rest.empty()) return "stable";
  if (rest.starts_with("-beta")) {
    rest.remove_prefix(5);
    if (rest.empty()) return "beta";
    if (rest.starts_with('.') && Number(rest.substr(1))) return "beta";
    return {};
  }
  if (rest.starts_with("-pre")) {
    rest.remove_prefix(4);
    if (rest.starts_with('.')) rest.remove_prefix(1);
    if (Number(rest)) return "pre";
  }
  return {};
}

std::string CarriedChannel(std::string_view carried) {
  if (std::string channel = ChannelFor(carried); !channel.empty()) return channel;
  for (std::string_view marker : {"+local.", "-local.", "+verify.", "-verify."}) {
    if (const std::size_t at = carried.find(marker); at != std::string_view::npos) {
      return ChannelFor(carried.substr(0, at));
    }
  }
  return {};
}

// --- Files ---

Result<void> ValidateElf(const fs::path& path) {
  sys::File file = TRY(sys::Open(path, O_RDONLY));
  const struct ::stat info = TRY(file.Stat());
  if (!S_ISREG(info.st_mode)) return Fail(std::string("file is not regular"));
  if (info.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    return Fail(fmt::format("file is too small ({} bytes)", info.st_size));
  }
  Elf64_Ehdr header{};
  std::size_t got = 0;
  while (got < sizeof(header)) {
    auto n = file.Read(std::span<char>(reinterpret_cast<char*>(&header) + got, sizeof(header) - got));
    if (!n) return Fail(Wrapf("read ELF header", n.error()));
    if (*n == 0) return Fail(std::string("read ELF header: unexpected end of file"));
    got += *n;
  }
  if (std::string_view(reinterpret_cast<const char*>(header.e_ident), SELFMAG) != ELFMAG) {
    return Fail(std::string("missing ELF magic"));
  }
  if (header.e_ident[EI_CLASS] != ELFCLASS64) return Fail(std::string("ELF is not 64-bit"));
  if (header.e_ident[EI_DATA] != ELFDATA2LSB) return Fail(std::string("ELF is not little-endian"));
#if defined(__aarch64__)
  constexpr std::uint16_t kMachine = EM_AARCH64;
  constexpr std::string_view kArch = "arm64";
#else
  constexpr std::uint16_t kMachine = EM_X86_64;
  constexpr std::string_view kArch = "amd64";
#endif
  if (header.e_machine != kMachine) {
    return Fail(fmt::format("unexpected ELF machine 0x{:04x} for {}", header.e_machine, kArch));
  }
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return Fail(std::string("ELF is not an executable"));
  return {};
}

// A data copy into the staging file, flushed before it is published.
Result<void> CopyExecutable(const fs::path& source, const fs::path& staging) {
  auto copy = [&]() -> Result<void> {
    sys::File in = TRY(datafile::Open(source));
    sys::File out = TRY(sys::Open(staging, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0755));
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
      const std::size_t n = TRY(in.Read(buffer));
      if (n == 0) break;
      TRY(out.Write(std::string_view(buffer.data(), n)));
    }
    TRY(out.Sync());
    TRY(out.Chmod(0755));
    return out.Close();
  };
  auto copied = copy();
  if (!copied) (void)sys::Remove(staging);
  return copied;
}

Result<void> WriteSmallFile(const fs::path& path, std::string_view content) {
  sys::File out = TRY(sys::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
  TRY(out.Write(content));
  TRY(out.Sync());
  TRY(out.Chmod(0644));
  return out.Close();
}

fs::path Beside(const fs::path& exe, std::string_view suffix) { return fs::path(exe.string() + std::string(suffix)); }

struct TrustRecord {
  std::string version, sha256, signature, binary_version, binary_version_signature;
};

std::string EncodeTrustRecord(const TrustRecord& r) {
  nlohmann::ordered_json j;
  j["version"] = Trim(r.version);
  j["sha256"] = Trim(r.sha256);
  j["signature"] = Trim(r.signature);
  if (!Trim(r.binary_version).empty()) j["binary_version"] = Trim(r.binary_version);
  if (!Trim(r.binary_version_signature).empty()) j["binary_version_signature"] = Trim(r.binary_version_signature);
  return j.dump(2) + "\n";
}

std::optional<TrustRecord> ManagedTrustFor(const fs::path& exe, std::string_view version, std::string_view digest) {
  auto data = datafile::ReadFile(Beside(exe, ".trust.json"));
  if (!data || Trim(version).empty()) return std::nullopt;
  const nlohmann::json j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? Trim(it->get<std::string>()) : std::string();
  };
  TrustRecord r{text("version"), text("sha256"), text("signature"), text("binary_version"),
                text("binary_version_signature")};
  if (r.version != Trim(version) || !SameDigest(r.sha256, digest)) return std::nullopt;
  if (!VerifySignedDigest(r.sha256, r.signature)) return std::nullopt;
  if (!r.binary_version_signature.empty()) {
    if (!VerifyBinaryVersionSignature(version, r.sha256, r.binary_version, r.binary_version_signature)) {
      return std::nullopt;
    }
  } else if (!r.binary_version.empty() && semver::ParseToken(r.binary_version) != semver::ParseToken(version)) {
    return std::nullopt;  // A differing binary version must be signed.
  }
  return r;
}

std::optional<std::int64_t> MtimeNanos(const fs::path& path) {
  auto info = sys::Stat(path);
  if (!info) return std::nullopt;
  return static_cast<std::int64_t>(info->st_mtim.tv_sec) * 1'000'000'000 + info->st_mtim.tv_nsec;
}

}  // namespace

ManagedCopyEnv DefaultManagedCopyEnv(const std::filesystem::path& agent_home) {
  return ManagedCopyEnv{
      SidecarSlotPlace(agent_home).root, std::string(kCarriedEngineVersion), ReleaseIntegrityEnabled(), {}};
}

fs::path ManagedBinaryDir(const ManagedCopyEnv& env) { return env.slot_root / "managed" / PlatformTag(); }

fs::path ManagedBinaryPath(const ManagedCopyEnv& env) {
  std::string name = Trim(GetEmbeddedBinary().file_name);
  if (name.empty()) name = std::string(engine::kExecutableName);
  return ManagedBinaryDir(env) / name;
}

bool IsManagedBinaryPath(const ManagedCopyEnv& env, const std::string& path) {
  return sys::CleanPath(path) == sys::CleanPath(ManagedBinaryPath(env).string());
}

std::string ManagedBinaryVersion(const ManagedCopyEnv& env) {
  auto file = sys::Open(Beside(ManagedBinaryPath(env), ".version"), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return {};
  auto info = file->Stat();
  if (!info || !S_ISREG(info->st_mode) || info->st_size > static_cast<off_t>(kMarkerLimit)) return {};
  std::string content;
  std::array<char, kMarkerLimit + 1> buffer{};
  while (content.size() <= kMarkerLimit) {
    auto n = file->Read(std::span<char>(buffer.data(), kMarkerLimit + 1 - content.size()));
    if (!n) return {};
    if (*n == 0) break;
    content.append(buffer.data(), *n);
  }
  if (content.size() > kMarkerLimit) return {};
  return Trim(content);
}

Result<void> ValidateManagedExecutableForPlatform(const fs::path& path) {
  if (auto checked = ValidateElf(path); !checked) {
    return Fail(Wrapf("managed zolt-cli is not a Linux executable", checked.error()));
  }
  return {};
}

bool ManagedVersionSupersedes(std::string_view managed, std::string_view carried) {
  managed = ascii::TrimSpace(managed);
  carried = ascii::TrimSpace(carried);
  if (managed.empty()) return false;
  const std::string carried_channel = CarriedChannel(carried);
  const std::string managed_channel = ChannelFor(managed);
  if (!carried_channel.empty() && !managed_channel.empty() && carried_channel != managed_channel) return false;
  return semver::Compare(managed, carried) > 0;
}

bool ReportedVersionMatches(std::string_view reported, std::string_view expected) {
  const std::string token = semver::ParseToken(expected);
  if (token.empty()) return Trim(reported) == Trim(expected);
  return semver::ParseToken(reported) == token;
}

std::optional<std::string> ActiveManagedBinaryWithProbe(const ManagedCopyEnv& env, const ManagedVersionProbe& probe) {
  const fs::path exe = ManagedBinaryPath(env);
  auto info = sys::Stat(exe);
  if (!info || S_ISDIR(info->st_mode)) return std::nullopt;
  if (!ValidateManagedExecutableForPlatform(exe)) return std::nullopt;
  const std::string version = ManagedBinaryVersion(env);
  const std::string carried = Trim(env.carried_version);
  if (!carried.empty()) {
    if (!ManagedVersionSupersedes(version, carried)) return std::nullopt;
  } else {
    const fs::path own = env.own_executable.empty() ? fs::path("/proc/self/exe") : env.own_executable;
    const auto own_mtime = MtimeNanos(own);
    if (own_mtime && !(MtimeNanos(exe).value_or(0) > *own_mtime)) return std::nullopt;
  }
  if (!env.release_integrity) return exe.string();

  auto digest = BinaryFileDigest(exe);
  if (!digest) return std::nullopt;
  const auto trust = ManagedTrustFor(exe, version, *digest);
  if (!trust) return std::nullopt;
  const ctx::Cancelable limited = ctx::WithTimeout(ctx::Context::Background(), engine::kVersionLimit);
  auto reported = probe ? probe(limited.context, exe.string()) : DefaultVersionProbe(limited.context, exe.string());
  limited.cancel();
  if (!reported) return std::nullopt;
  const std::string& expected = trust->binary_version.empty() ? version : trust->binary_version;
  if (!ReportedVersionMatches(*reported, expected)) return std::nullopt;
  return exe.string();
}

Result<void> InstallManagedBinaryWithBinaryVersion(const ManagedCopyEnv& env, const fs::path& source,
                                                   std::string_view version, std::string_view sha256,
                                                   std::string_view signature, std::string_view binary_version,
                                                   std::string_view binary_version_signature) {
  const std::string digest = Trim(sha256);
  const std::string sig = Trim(signature);
  auto install = [&]() -> Result<void> {
    if (env.release_integrity) {
      if (digest.empty()) return Fail(std::string("managed binary digest required for release-integrity build"));
      if (sig.empty()) return Fail(std::string("managed binary release signature required for release-integrity build"));
      if (auto verified = VerifySignedDigest(digest, sig); !verified) {
        return Fail(Wrapf("verify managed binary release signature", verified.error()));
      }
    }
    const fs::path dir = ManagedBinaryDir(env);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Fail(errors::PathErrno("mkdir", dir.string(), ec.value()));
    const fs::path exe = ManagedBinaryPath(env);
    CleanupStaleSidecarBinaries(dir, exe.filename().string());

    const fs::path staging = Beside(exe, ".incoming");
    TRY(CopyExecutable(source, staging));
    auto staged = [&]() -> Result<void> {
      if (!digest.empty()) {
        const std::string got = TRY(BinaryFileDigest(staging));
        if (!SameDigest(got, digest)) return Fail(std::string("managed binary digest mismatch"));
      }
      TRY(ValidateManagedExecutableForPlatform(staging));
      return ReplaceBusyBinary(exe, staging);
    }();
    if (!staged) {
      (void)sys::Remove(staging);
      return staged;
    }
    ForgetBinaryDigest(exe);

    const fs::path trust = Beside(exe, ".trust.json");
    if (env.release_integrity) {
      auto published = [&]() -> Result<void> {
        const std::string got = TRY(BinaryFileDigest(exe));
        if (!SameDigest(got, digest)) {
          return Fail(std::string("managed binary post-extract adjustment changed signed bytes"));
        }
        return WriteSmallFile(trust, EncodeTrustRecord({std::string(version), digest, sig, std::string(binary_version),
                                                        std::string(binary_version_signature)}));
      }();
      if (!published) {
        (void)sys::Remove(exe);
        return published;
      }
    }
    if (auto marked = WriteSmallFile(Beside(exe, ".version"), Trim(version) + "\n"); !marked && env.release_integrity) {
      (void)sys::Remove(exe);
      (void)sys::Remove(trust);
      return marked;
    }
    return {};
  };
  auto installed = install();
  if (!installed) {
    Log().Error("managed cli binary install failed", {{"version", Trim(version)}, {"err", installed.error().Text()}});
  } else {
    Log().Info("managed cli binary installed", {{"version", Trim(version)}, {"binary_version", Trim(binary_version)}});
  }
  return installed;
}

std::string EffectiveCLIVersion(const ManagedCopyEnv& env, const ctx::Context& context,
                                const std::function<Result<std::string>(const ctx::Context&)>& probe,
                                const ManagedVersionProbe& active_probe) {
  if (ActiveManagedBinaryWithProbe(env, active_probe)) {
    if (std::string version = ManagedBinaryVersion(env); !version.empty()) return version;
  }
  if (std::string carried = Trim(env.carried_version); !carried.empty()) return carried;
  if (probe) {
    if (auto answered = probe(context)) return Trim(*answered);
  }
  return {};
}

void SetUpdateSigningKeyForTest(std::string raw_public_key) {
  const std::lock_guard lock(KeyMutex());
  KeyOverride() = std::move(raw_public_key);
}

}  // namespace zolt::sidecar
