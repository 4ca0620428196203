#include "backend/adapters/sidecar/slot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/embedded.h"
#include "backend/adapters/sidecar/logger.h"
#include "backend/adapters/sidecar/process_owner.h"
#include "backend/adapters/sidecar/supervisor.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/secretfile/secretfile.h"
#include "backend/primitives/sys/env.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/path.h"
#include "backend/primitives/timetext/timetext.h"
#include "backend/primitives/utf8/utf8.h"

namespace zolt::sidecar {
namespace {

namespace fs = std::filesystem;
using SystemTime = std::chrono::system_clock::time_point;

constexpr std::string_view kOs = "linux";
constexpr std::string_view kKnownArchs[] = {"amd64", "arm64"};
constexpr std::int64_t kSentinelByteLimit = 1024;
constexpr auto kIncomingMaxAge = std::chrono::hours(1);
constexpr auto kKeptMaxAge = std::chrono::seconds(604800);

std::atomic<std::uint64_t> staging_counter{0};
std::atomic<std::uint64_t> aside_counter{0};

std::string RunningArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// An XDG base directory: the variable when it holds an absolute path, else
// `fallback` under the home; empty when there is no home.
std::string XdgDir(const char* variable, std::string_view fallback) {
  const std::string value = sys::EnvOr(variable, "");
  if (!value.empty() && value.front() == '/') return value;
  const std::string home = agenthome::HomeDir();
  if (home.empty()) return {};
  return (fs::path(home) / fallback).string();
}

// Creates `dir` and its missing parents with `mode` (subject to the umask).
Result<void> MkdirAll(const fs::path& dir, mode_t mode) {
  std::vector<fs::path> missing;
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    if (auto info = sys::Stat(at)) {
      if (!S_ISDIR(info->st_mode)) return Fail(errors::PathErrno("mkdir", at.string(), ENOTDIR));
      break;
    }
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto made = sys::Mkdir(*it, mode); !made && !errors::Is(made.error(), errors::ErrExist)) return made;
  }
  return Ok();
}

void RemoveAllQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Whether `path` exists: false when it is missing, the stat error for any
// other failure, so that the caller can say why a file could not be checked.
Result<bool> Exists(const fs::path& path) {
  auto info = sys::Stat(path);
  if (info) return true;
  if (errors::Is(info.error(), errors::ErrNotExist)) return false;
  return Fail(info.error());
}

std::optional<SystemTime> LstatMtime(const fs::path& path) {
  auto info = sys::Lstat(path);
  if (!info) return std::nullopt;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(info->st_mtim.tv_sec) +
                                                                    std::chrono::nanoseconds(info->st_mtim.tv_nsec)));
}

// Runs the adjustment: the closed error ends the caller; anything else is
// only logged.
Result<void> ApplyAdjust(const AdjustFunc& adjust, const fs::path& path, std::string_view failure_message) {
  if (!adjust) return Ok();
  auto adjusted = adjust(path);
  if (adjusted) return Ok();
  if (errors::Is(adjusted.error(), ErrSupervisorClosed)) return Fail(adjusted.error());
  Log().Warn(failure_message, {{"err", adjusted.error()}});
  return Ok();
}

// --- Sentinels ---

fs::path EmbeddedSentinelPath(const fs::path& slot_binary) { return slot_binary.string() + ".embedded.sha256"; }
fs::path ExtractedSentinelPath(const fs::path& slot_binary) { return slot_binary.string() + ".extracted.sha256"; }

std::optional<std::string> ReadSentinelText(const fs::path& path) {
  auto text = boundedread::ReadBoundedFile(path, kSentinelByteLimit, "sidecar digest sentinel");
  if (!text) return std::nullopt;
  return std::string(utf8::TrimUnicodeSpace(*text));
}

void WriteEmbeddedDigest(const fs::path& slot_binary, std::string_view digest) {
  if (auto written = secretfile::WriteFile(EmbeddedSentinelPath(slot_binary), std::string(digest) + "\n");
      !written) {
    Log().Warn("embedded sidecar digest write failed", {{"err", written.error()}});
  }
}

// The modification time as the extracted-digest sentinel writes it.
std::string SentinelMtime(const FileIdentity& identity) {
  const timetext::TimePoint mtime{std::chrono::nanoseconds(identity.mtime_ns)};
  return timetext::FormatRFC3339(mtime, timetext::Precision::kTrimmed, timetext::LocalOffset(mtime));
}

void WriteExtractedDigest(const fs::path& slot_binary) {
  const Result<FileIdentity> identity = StatIdentity(slot_binary);
  if (!identity) {
    Log().Warn("extracted sidecar digest failed", {{"err", "stat failed"}});
    return;
  }
  auto digest = BinaryDigestFromDisk(slot_binary);
  if (!digest) {
    Log().Warn("extracted sidecar digest failed", {{"err", digest.error()}});
    return;
  }
  nlohmann::ordered_json line;
  line["digest"] = *digest;
  line["size"] = identity->size;
  line["mtime"] = SentinelMtime(*identity);
  if (auto written = secretfile::WriteFile(ExtractedSentinelPath(slot_binary), line.dump() + "\n"); !written) {
    Log().Warn("extracted sidecar digest write failed", {{"err", written.error()}});
  }
}

// With release integrity off: the slot binary is the one the sentinels
// describe for this payload.
bool EmbeddedCacheMatches(const fs::path& slot_binary, std::string_view payload_digest) {
  const Result<bool> present = Exists(slot_binary);
  if (!present) Log().Warn("sidecar slot binary cannot be examined; extracting it again", {{"err", present.error()}});
  if (!present || !*present) return false;
  const std::optional<std::string> embedded = ReadSentinelText(EmbeddedSentinelPath(slot_binary));
  if (!embedded || *embedded != payload_digest) return false;
  const std::optional<std::string> extracted = ReadExtractedDigestSentinel(ExtractedSentinelPath(slot_binary));
  if (!extracted) return false;
  auto current = BinaryDigestFromDisk(slot_binary);
  return current && *current == *extracted;
}

// Whether the extracted-digest sentinel names `want` and still describes the
// slot binary as it is (size and modification time, as written when the file
// was hashed). Then the slot digest cache learns the digest, so nothing in
// this process hashes the file again before a spawn's own check.
// What an extracted-digest sentinel records: the JSON line, or the older bare
// digest line (which records no size or time).
struct ExtractedSentinel {
  std::string digest;
  std::optional<std::int64_t> size{};
  std::optional<std::string> mtime{};
};

std::optional<ExtractedSentinel> ReadExtractedSentinel(const fs::path& path) {
  std::optional<std::string> text = ReadSentinelText(path);
  if (!text) return std::nullopt;
  if (!text->starts_with("{")) return ExtractedSentinel{.digest = std::move(*text)};
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto digest = doc.find("digest");
  if (digest == doc.end() || !digest->is_string()) return std::nullopt;
  ExtractedSentinel out{.digest = digest->get<std::string>()};
  if (const auto size = doc.find("size"); size != doc.end() && size->is_number_integer()) {
    out.size = size->get<std::int64_t>();
  }
  if (const auto mtime = doc.find("mtime"); mtime != doc.end() && mtime->is_string()) {
    out.mtime = mtime->get<std::string>();
  }
  return out;
}

bool WarmSlotHolds(const fs::path& slot_binary, std::string_view want) {
  const std::optional<ExtractedSentinel> sentinel = ReadExtractedSentinel(ExtractedSentinelPath(slot_binary));
  if (!sentinel || !SameDigest(sentinel->digest, want) || !sentinel->size || !sentinel->mtime) return false;
  const Result<FileIdentity> identity = StatIdentity(slot_binary);
  if (!identity || identity->size != *sentinel->size || *sentinel->mtime != SentinelMtime(*identity)) return false;
  RememberBinaryDigest(slot_binary, *identity, sentinel->digest);
  return true;
}

// --- Adjusted-binary memory ---
// Process-wide: it describes a slot file, which every supervisor of the same
// slot shares.

struct AdjustedEntry {
  std::string payload_digest;
  std::string on_disk_digest;
};
std::mutex& AdjustedMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, AdjustedEntry>& Adjusted() {
  static std::map<std::string, AdjustedEntry> adjusted;
  return adjusted;
}

void RememberAdjustedSlotBinary(const fs::path& path, std::string_view payload_digest, std::string_view on_disk) {
  const std::lock_guard lock(AdjustedMutex());
  if (payload_digest.empty() || on_disk.empty()) {
    Adjusted().erase(path.string());
    return;
  }
  Adjusted()[path.string()] = {ascii::Lower(payload_digest), ascii::Lower(on_disk)};
}

bool AdjustedSlotBinaryHolds(const fs::path& path, std::string_view expected) {
  if (expected.empty()) return false;
  std::optional<AdjustedEntry> entry;
  {
    const std::lock_guard lock(AdjustedMutex());
    if (auto it = Adjusted().find(path.string()); it != Adjusted().end()) entry = it->second;
  }
  if (!entry || entry->payload_digest != ascii::Lower(expected)) return false;
  auto fresh = BinaryFileDigest(path);
  return fresh && SameDigest(*fresh, entry->on_disk_digest);
}

// --- Kept versions ---

struct KeptCurrent {
  fs::path path;
  bool moved = false;  // The slot binary was renamed rather than linked.
};

std::optional<KeptCurrent> KeepCurrentKernel(const fs::path& slot_dir, const fs::path& slot_binary,
                                             std::string_view file_name, std::string_view current_digest) {
  if (current_digest.empty()) return std::nullopt;
  const Result<bool> present = Exists(slot_binary);
  if (!present) Log().Info("current kernel not kept; it cannot be examined", {{"err", present.error()}});
  if (!present || !*present) return std::nullopt;
  if (!MkdirAll(slot_dir / "versions", 0755)) return std::nullopt;
  KeptCurrent kept{.path = KeptKernelPath(slot_dir, file_name, current_digest)};
  (void)sys::Remove(kept.path);
  if (::link(slot_binary.c_str(), kept.path.c_str()) != 0) {
    if (auto moved = sys::Rename(slot_binary, kept.path); !moved) {
      Log().Info("current kernel not kept; replacing it the old way", {{"err", moved.error()}});
      return std::nullopt;
    }
    kept.moved = true;
  }
  (void)::utimensat(AT_FDCWD, kept.path.c_str(), nullptr, 0);
  return kept;
}

Result<void> PublishKeepingCurrent(const fs::path& slot_dir, const fs::path& slot_binary, std::string_view file_name,
                                   std::string_view current_digest, const fs::path& replacement) {
  const std::optional<KeptCurrent> kept = KeepCurrentKernel(slot_dir, slot_binary, file_name, current_digest);
  if (auto replaced = ReplaceBusyBinary(slot_binary, replacement); !replaced) {
    if (kept && kept->moved) (void)sys::Rename(kept->path, slot_binary);
    return replaced;
  }
  return Ok();
}

bool RestoreKeptKernel(const fs::path& slot_dir, const fs::path& slot_binary, std::string_view file_name,
                       std::string_view wanted, std::string_view current_digest) {
  if (wanted.empty()) return false;
  const fs::path kept = KeptKernelPath(slot_dir, file_name, wanted);
  const Result<bool> present = Exists(kept);
  if (!present) Log().Warn("kept kernel cannot be examined; extracting instead", {{"err", present.error()}});
  if (!present || !*present) return false;
  auto digest = BinaryDigestFromDisk(kept);
  if (!digest) return false;
  if (!SameDigest(*digest, wanted)) {
    Log().Warn("kept kernel does not match its digest; discarding it", {{"path", kept.string()}});
    (void)sys::Remove(kept);
    return false;
  }
  if (auto published = PublishKeepingCurrent(slot_dir, slot_binary, file_name, current_digest, kept); !published) {
    Log().Warn("kept kernel could not be restored; extracting instead", {{"err", published.error()}});
    return false;
  }
  Log().Info("switched to a kept kernel version without extracting", {{"digest", std::string(wanted.substr(0, 12))}});
  return true;
}

// --- Cleanup ---

void CleanupLegacyCacheBinary(const SlotPlace& place, const fs::path& slot_dir) {
  if (place.legacy_slot.empty()) return;
  // Both XDG directories may name the same place; never remove the slot in use.
  std::error_code ec;
  const fs::path legacy = fs::weakly_canonical(place.legacy_slot, ec);
  const fs::path current = fs::weakly_canonical(slot_dir, ec);
  if (sys::CleanPath(legacy.string()) == sys::CleanPath(current.string())) return;
  auto info = sys::Lstat(place.legacy_slot);
  if (!info && errors::Is(info.error(), errors::ErrNotExist)) return;
  RemoveAllQuietly(place.legacy_slot);
}

void CleanupOtherArchSlots(const fs::path& root, std::string_view os, std::string_view arch) {
  if (root.empty()) return;
  for (std::string_view other : kKnownArchs) {
    if (other == arch) continue;
    const std::string tag = fmt::format("{}-{}", os, other);
    for (const fs::path& dir : {root / tag, root / "managed" / tag}) {
      if (sys::Lstat(dir)) RemoveAllQuietly(dir);
    }
  }
}

// --- Publishing ---

Result<void> WriteStagedBinary(const fs::path& staging, std::string_view data) {
  auto write = [&]() -> Result<void> {
    sys::File file = TRY(sys::Open(staging, O_WRONLY | O_CREAT | O_EXCL, 0755));
    TRY(file.Write(data));
    TRY(file.Sync());
    return file.Close();
  };
  auto written = write();
  if (!written) (void)sys::Remove(staging);
  return written;
}

struct PrePublish {
  bool publish = true;
  std::string adjusted_digest{};  // Empty when the adjustment changed nothing.
};

Result<PrePublish> PrePublishCheck(const fs::path& staging, const fs::path& slot_binary,
                                   std::string_view current_digest, const AdjustFunc& adjust) {
  TRY(sys::ChmodNoFollow(staging, 0755));
  const Result<FileIdentity> before = StatIdentity(staging);
  TRY(ApplyAdjust(adjust, staging, "post-extract adjust (fresh write) failed"));
  if (!before) return PrePublish{};
  if (const Result<FileIdentity> after = StatIdentity(staging); after && *after == *before) return PrePublish{};
  auto adjusted = BinaryFileDigest(staging);
  if (!adjusted) return PrePublish{};
  PrePublish out{.adjusted_digest = *adjusted};
  if (SameDigest(*adjusted, current_digest)) {
    // The slot may already hold exactly these bytes.
    if (auto fresh = BinaryFileDigest(slot_binary); fresh && SameDigest(*fresh, *adjusted)) out.publish = false;
  }
  return out;
}

// Writes the decoded engine to a staging file and publishes it, keeping the
// current version. Returns the digest the adjustment gave the file, if it
// changed it.
Result<std::string> StageAndPublish(const fs::path& slot_dir, const fs::path& slot_binary, std::string_view file_name,
                                    std::string_view decoded, std::string_view current_digest,
                                    const AdjustFunc& adjust) {
  const fs::path staging = fmt::format("{}.incoming-{}-{}", slot_binary.string(), ::getpid(), ++staging_counter);
  (void)sys::Remove(staging);
  TRY(WriteStagedBinary(staging, decoded));
  auto checked = PrePublishCheck(staging, slot_binary, current_digest, adjust);
  if (!checked || !checked->publish) {
    (void)sys::Remove(staging);
    if (!checked) return Fail(checked.error());
    return checked->adjusted_digest;
  }
  if (auto published = PublishKeepingCurrent(slot_dir, slot_binary, file_name, current_digest, staging);
      !published) {
    (void)sys::Remove(staging);
    return Fail(published.error());
  }
  return checked->adjusted_digest;
}

Result<fs::path> ReuseSlotBinary(const fs::path& slot_dir, const fs::path& slot_binary, std::string_view file_name,
                                 std::string_view matched_digest, const AdjustFunc& adjust) {
  TRY(ApplyAdjust(adjust, slot_binary, "post-extract adjust (reuse) failed"));
  WriteEmbeddedDigest(slot_binary, matched_digest);
  WriteExtractedDigest(slot_binary);
  CleanupStaleSidecarBinaries(slot_dir, file_name);
  PruneKeptKernels(slot_dir, file_name, std::chrono::system_clock::now());
  return slot_binary;
}

Result<std::string> Gunzip(std::span<const std::byte> bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  auto valid_header = [](const unsigned char* at, std::size_t size) {
    return size >= 10 && at[0] == 0x1f && at[1] == 0x8b && at[2] == 8;
  };
  if (!valid_header(in, bytes.size())) {
    return Fail(errors::Wrap(errors::New("gzip: invalid header"), "open embedded gzip"));
  }
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return Fail(errors::Wrap(errors::New("zlib initialisation failed"), "open embedded gzip"));
  }
  zs.next_in = const_cast<unsigned char*>(in);
  std::size_t remaining = bytes.size();
  std::string out;
  // The trailer's ISIZE is the size of the (last member's) content modulo
  // 2^32: reserving it spares the growth of one large string. Deflate never
  // expands more than about 1032 times, which bounds what a damaged trailer
  // could ask for.
  const unsigned char* trailer = in + bytes.size() - 4;
  const std::size_t isize = static_cast<std::size_t>(trailer[0]) | static_cast<std::size_t>(trailer[1]) << 8 |
                            static_cast<std::size_t>(trailer[2]) << 16 | static_cast<std::size_t>(trailer[3]) << 24;
  out.reserve(std::min(isize, bytes.size() * 1032));
  std::vector<unsigned char> buffer(1 << 20);
  std::optional<std::string> failure;
  while (!failure) {
    // zlib counts input in 32-bit units; feed large payloads in pieces.
    if (zs.avail_in == 0 && remaining > 0) {
      zs.avail_in = static_cast<uInt>(std::min<std::size_t>(remaining, 1u << 30));
      remaining -= zs.avail_in;
    }
    zs.next_out = buffer.data();
    zs.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - zs.avail_out);
    if (rc == Z_STREAM_END) {
      const std::size_t left = zs.avail_in + remaining;
      if (left == 0) break;
      // Another member follows, as gzip allows.
      if (!valid_header(zs.next_in, left)) {
        failure = "gzip: invalid header";
      } else if (inflateReset(&zs) != Z_OK) {
        failure = "zlib reset failed";
      }
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && remaining == 0) {
      failure = "unexpected EOF";
    } else {
      failure = zs.msg != nullptr ? zs.msg : fmt::format("zlib error {}", rc);
    }
  }
  inflateEnd(&zs);
  if (failure) return Fail(errors::Wrap(errors::New(*failure), "decode embedded gzip"));
  return out;
}

}  // namespace

std::string PlatformTag() { return fmt::format("{}-{}", kOs, RunningArch()); }

SlotPlace SidecarSlotPlace(const std::filesystem::path& agent_home) {
  if (agenthome::IsDefaultDir(agent_home)) {
    SlotPlace place;
    const std::string config = XdgDir("XDG_CONFIG_HOME", ".config");
    place.root = fs::path(config.empty() ? sys::TempDir() : config) / "zolt-desktop" / "sidecar";
    if (const std::string data = XdgDir("XDG_DATA_HOME", ".local/share"); !data.empty()) {
      place.legacy_slot = fs::path(data) / "zolt-desktop" / "sidecar" / PlatformTag();
    }
    return place;
  }
  return SlotPlace{.root = fs::path(agent_home) / "desktop" / "sidecar",
                   .private_dir = fs::path(agent_home) / "desktop"};
}

Result<std::string> DecodeEmbeddedBinary(std::span<const std::byte> bytes, std::string_view encoding) {
  std::string out;
  if (encoding.empty() || encoding == "raw") {
    out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if (encoding == kEncodingGzip) {
    out = TRY(Gunzip(bytes));
  } else {
    return Fail(fmt::format("unsupported embedded sidecar encoding {}", quote::Quote(encoding)));
  }
  Log().Debug("decoded embedded engine payload", {{"encoding", encoding}, {"bytes", out.size()}});
  return out;
}

Result<fs::path> ExtractEmbeddedWithAdjust(std::span<const std::byte> bytes, std::string_view file_name,
                                           std::string_view encoding, const AdjustFunc& adjust,
                                           const SlotPlace& place, std::string_view content_digest) {
  const fs::path slot_dir = place.root / PlatformTag();
  if (!place.private_dir.empty()) TRY(MkdirAll(place.private_dir, 0700));
  TRY(MkdirAll(slot_dir, 0755));
  const fs::path slot_binary = slot_dir / file_name;

  const std::string expected = ExpectedEngineDigest();
  // A warm start does no work: the spawn still checks the file's digest.
  if (const std::string_view want = expected.empty() ? content_digest : std::string_view(expected);
      !want.empty() && WarmSlotHolds(slot_binary, want)) {
    TRY(ApplyAdjust(adjust, slot_binary, "post-extract adjust (reuse) failed"));
    CleanupStaleSidecarBinaries(slot_dir, file_name);
    return slot_binary;
  }
  if (!expected.empty()) {
    // Release integrity: the slot can be recognised without the payload.
    auto current = BinaryDigestFromDisk(slot_binary);
    if ((current && SameDigest(*current, expected)) || AdjustedSlotBinaryHolds(slot_binary, expected)) {
      return ReuseSlotBinary(slot_dir, slot_binary, file_name, expected, adjust);
    }
    if (RestoreKeptKernel(slot_dir, slot_binary, file_name, expected, current ? *current : std::string())) {
      return ReuseSlotBinary(slot_dir, slot_binary, file_name, expected, adjust);
    }
  }

  const std::string decoded = TRY(DecodeEmbeddedBinary(bytes, encoding));
  const std::string payload_digest = Sha256Hex(decoded);
  if (!expected.empty() && !SameDigest(payload_digest, expected)) {
    return Fail(fmt::format("embedded zolt-cli digest mismatch: got {} want {}", payload_digest, expected));
  }
  if (expected.empty() && EmbeddedCacheMatches(slot_binary, payload_digest)) {
    TRY(ApplyAdjust(adjust, slot_binary, "post-extract adjust (reuse) failed"));
    WriteExtractedDigest(slot_binary);
    return slot_binary;
  }

  auto current = BinaryDigestFromDisk(slot_binary);
  if (current && SameDigest(*current, payload_digest)) {
    return ReuseSlotBinary(slot_dir, slot_binary, file_name, payload_digest, adjust);
  }
  const std::string current_digest = current ? *current : std::string();
  if (RestoreKeptKernel(slot_dir, slot_binary, file_name, payload_digest, current_digest)) {
    return ReuseSlotBinary(slot_dir, slot_binary, file_name, payload_digest, adjust);
  }

  const std::string adjusted =
      TRY(StageAndPublish(slot_dir, slot_binary, file_name, decoded, current_digest, adjust));
  WriteEmbeddedDigest(slot_binary, payload_digest);
  WriteExtractedDigest(slot_binary);
  RememberAdjustedSlotBinary(slot_binary, payload_digest, adjusted);
  CleanupLegacyCacheBinary(place, slot_dir);
  CleanupOtherArchSlots(place.root, kOs, RunningArch());
  CleanupStaleSidecarBinaries(slot_dir, file_name);
  PruneKeptKernels(slot_dir, file_name, std::chrono::system_clock::now());
  return slot_binary;
}

AdjustFunc PostExtractAdjustOwned(ProcessStartOwner& owner) {
  return [&owner](const fs::path&) -> Result<void> {
    if (std::optional<Error> closed = owner.OwnerError()) return Fail(*closed);
    return Ok();
  };
}

Result<void> ReplaceBusyBinary(const fs::path& target, const fs::path& replacement) {
  auto first = sys::Rename(replacement, target);
  if (first) return Ok();
  const fs::path aside = fmt::format("{}.stale-{}-{}", target.string(), ::getpid(), ++aside_counter);
  (void)sys::Remove(aside);
  if (!sys::Rename(target, aside)) return first;
  if (sys::Rename(replacement, target)) return Ok();
  if (auto back = sys::Rename(aside, target); !back) {
    Log().Warn("busy binary left aside after a failed replace",
               {{"path", target.string()}, {"aside", aside.string()}, {"err", back.error()}});
  }
  return first;
}

void CleanupStaleSidecarBinaries(const fs::path& dir, std::string_view file_name) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const std::string stale_prefix = fmt::format("{}.stale-", file_name);
  const std::string incoming_prefix = fmt::format("{}.incoming-", file_name);
  const SystemTime now = std::chrono::system_clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with(stale_prefix)) {
      (void)sys::Remove(it->path());
    } else if (name.starts_with(incoming_prefix)) {
      if (auto mtime = LstatMtime(it->path()); mtime && now - *mtime > kIncomingMaxAge) (void)sys::Remove(it->path());
    }
  }
}

fs::path KeptKernelPath(const fs::path& slot_dir, std::string_view file_name, std::string_view digest) {
  return slot_dir / "versions" / fmt::format("{}-{}", ascii::Lower(digest), file_name);
}

void PruneKeptKernels(const fs::path& slot_dir, std::string_view file_name, SystemTime now) {
  std::error_code ec;
  fs::directory_iterator it(slot_dir / "versions", ec);
  if (ec) return;
  const std::string suffix = fmt::format("-{}", file_name);
  std::vector<std::pair<SystemTime, fs::path>> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    if (!it->path().filename().string().ends_with(suffix)) continue;
    if (auto mtime = LstatMtime(it->path())) kept.emplace_back(*mtime, it->path());
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0 || now - kept[i].first > kKeptMaxAge) (void)sys::Remove(kept[i].second);
  }
}

std::optional<std::string> ReadExtractedDigestSentinel(const fs::path& path) {
  std::optional<ExtractedSentinel> sentinel = ReadExtractedSentinel(path);
  if (!sentinel) return std::nullopt;
  return std::move(sentinel->digest);
}

}  // namespace zolt::sidecar
