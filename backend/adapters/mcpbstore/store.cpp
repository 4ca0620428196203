#include "backend/adapters/mcpbstore/mcpbstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/mirrorlane/fetch.h"
#include "backend/adapters/mirrorlane/mirrorlane.h"
#include "backend/adapters/mirrorlane/singleflight.h"
#include "backend/adapters/mirrorlane/storefs.h"
#include "backend/adapters/mirrorlane/unzip.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sha256/sha256.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::mcpbstore {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kLane = "mcpb";
constexpr int kMaxRedirects = 3;
constexpr int64_t kSumsCap = 262144;
constexpr int64_t kDownloadCap = 268435456;
constexpr int64_t kFileCap = 1048576;
constexpr std::string_view kReceipt = "zolt-mcpb-receipt.json";

using mirrorlane::Coded;

// Temporary directories of every MCP bundle store in this process.
mirrorlane::OwnedDirs& Owned() {
  static mirrorlane::OwnedDirs owned;
  return owned;
}

bool Reserved(std::string_view name) { return name == "active.json" || name == "staging"; }

std::string Now() {
  return timetext::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

void RemoveAll(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

enum class Verdict { kValid, kInvalid, kUnsure };

// A small JSON file probed without following links: absent is kInvalid,
// another failure kUnsure, not a regular file of at most 1 MiB kInvalid.
struct Read {
  Verdict verdict = Verdict::kInvalid;
  bool absent = false;
  json doc;
};
Read ReadSmall(const fs::path& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {errno == ENOENT ? Verdict::kInvalid : Verdict::kUnsure, errno == ENOENT, {}};
  if (!S_ISREG(st.st_mode) || st.st_size > kFileCap) return {Verdict::kInvalid, false, {}};
  zolt::Result<sys::File> file = sys::Open(path, O_RDONLY | O_NOFOLLOW);
  zolt::Result<std::string> text = file ? file->ReadAll() : zolt::Result<std::string>(Fail(file.error()));
  if (!text) return {errors::Is(text.error(), errors::ErrNotExist) ? Verdict::kInvalid : Verdict::kUnsure, false, {}};
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {Verdict::kInvalid, false, {}};
  return {Verdict::kValid, false, std::move(doc)};
}

std::string Str(const json& doc, std::string_view pointer) {
  const json::json_pointer at{std::string(pointer)};
  if (!doc.contains(at) || !doc.at(at).is_string()) return "";
  return doc.at(at).get<std::string>();
}
int64_t Int(const json& doc, const char* key) {
  return doc.contains(key) && doc[key].is_number_integer() ? doc[key].get<int64_t>() : 0;
}

bool HexDigest(std::string_view digest) {
  return digest.size() == 64 && digest.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The manifest checks shared by extraction and the validity of a generation.
zolt::Result<ManifestSummary> CheckManifest(const json& m, const fs::path& dir, const std::string& capability,
                                            const std::string& version) {
  const std::string manifest_version = Str(m, "/manifest_version");
  if (manifest_version != "0.3") {
    return Fail(fmt::format("manifest_version {} is outside the consumer whitelist", quote::Quote(manifest_version)));
  }
  if (Str(m, "/name") != capability) {
    return Fail(fmt::format("manifest.name {} does not match requested capability {}", quote::Quote(Str(m, "/name")),
                            quote::Quote(capability)));
  }
  if (Str(m, "/version") != version) {
    return Fail(fmt::format("manifest.version {} does not match requested version {}", quote::Quote(Str(m, "/version")),
                            quote::Quote(version)));
  }
  if (Str(m, "/server/type") != "node") {
    return Fail(fmt::format("server.type {} is not 'node'", quote::Quote(Str(m, "/server/type"))));
  }
  if (Str(m, "/server/mcp_config/command") != "node") {
    return Fail(fmt::format("server.mcp_config.command {} is not 'node'", quote::Quote(Str(m, "/server/mcp_config/command"))));
  }
  const std::string entry = Str(m, "/server/entry_point");
  if (entry.empty()) return Fail("server.entry_point is empty");
  zolt::Result<std::string> joined = mirrorlane::SafeJoin(dir.string(), entry);
  if (!joined) return Fail(errors::WrapText("server.entry_point: " + joined.error().Text(), joined.error()));
  struct ::stat st {};
  if (::lstat(joined->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(fmt::format("server.entry_point {} is not a regular file in the bundle", quote::Quote(entry)));
  }
  return ManifestSummary{manifest_version, Str(m, "/name"), Str(m, "/version"), entry,
                         Str(m, "/compatibility/runtimes/node")};
}

struct Generation {
  Verdict verdict = Verdict::kInvalid;
  std::string entry_path;
  json receipt;
  ManifestSummary manifest;
};

Generation GenerationAt(const fs::path& dir, const std::string& capability, const std::string& version) {
  Read receipt = ReadSmall(dir / kReceipt);
  if (receipt.verdict != Verdict::kValid) return {receipt.verdict, "", {}, {}};
  const json& r = receipt.doc;
  if (Int(r, "schema") != 1 || Str(r, "/capability") != capability || Str(r, "/version") != version ||
      !HexDigest(Str(r, "/sha256")) || !mirrorlane::ValidName(Str(r, "/file"))) {
    return {};
  }
  struct ::stat st {};
  const fs::path manifest_path = dir / "manifest.json";
  zolt::Result<sys::File> file = sys::Open(manifest_path, O_RDONLY);
  zolt::Result<std::string> text = file ? file->ReadAll() : zolt::Result<std::string>(Fail(file.error()));
  if (!text) return {errors::Is(text.error(), errors::ErrNotExist) ? Verdict::kInvalid : Verdict::kUnsure, "", {}, {}};
  const json m = json::parse(*text, nullptr, false);
  if (m.is_discarded()) return {};
  zolt::Result<std::string> entry = mirrorlane::SafeJoin(dir.string(), Str(m, "/server/entry_point"));
  if (!entry) return {};
  if (::lstat(entry->c_str(), &st) != 0) return {errno == ENOENT ? Verdict::kInvalid : Verdict::kUnsure, "", {}, {}};
  zolt::Result<ManifestSummary> summary = CheckManifest(m, dir, capability, version);
  if (!summary) return {};
  return {Verdict::kValid, *entry, r, *summary};
}

}  // namespace

const Error ErrWaitReleased = errors::New("mcpb ensure waiter released; operation still running");

struct Store::Impl {
  std::string root;
  std::map<std::string, mirrorlane::Origin> origins;
  std::shared_ptr<netproxy::RoundTripper> transport;
  Timeouts timeouts;
  fs::file_time_type stale_before = mirrorlane::ProcessStartTime();
  std::shared_ptr<std::mutex> write_mu;
  std::function<void(std::string_view)> crash_point;  // Set before the first Ensure.
  mirrorlane::SingleFlight<Result> flight;

  fs::path Cap(const std::string& capability) const { return fs::path(root) / capability; }
  void Point(std::string_view name) const {
    if (crash_point) crash_point(name);
  }

  // The validity of the generation `pointer` names.
  Verdict ActiveState(const std::string& capability, const json& pointer) const {
    const std::string version = Str(pointer, "/version");
    if (!mirrorlane::ValidName(version) || Reserved(version)) return Verdict::kInvalid;
    Generation gen = GenerationAt(Cap(capability) / version, capability, version);
    if (gen.verdict != Verdict::kValid) return gen.verdict;
    return Str(gen.receipt, "/sha256") == Str(pointer, "/sha256") && Str(gen.receipt, "/file") == Str(pointer, "/file")
               ? Verdict::kValid
               : Verdict::kInvalid;
  }

  std::optional<Installed> ResolveInstalled(const std::string& capability) const {
    if (!mirrorlane::ValidName(capability) || Reserved(capability)) return std::nullopt;
    Read pointer = ReadSmall(Cap(capability) / "active.json");
    if (pointer.verdict != Verdict::kValid) return std::nullopt;
    const json& p = pointer.doc;
    const std::string version = Str(p, "/version");
    if (Int(p, "schema") != 1 || Str(p, "/capability") != capability || !mirrorlane::ValidName(version) ||
        Reserved(version) || !HexDigest(Str(p, "/sha256"))) {
      return std::nullopt;
    }
    const fs::path dir = Cap(capability) / version;
    Generation gen = GenerationAt(dir, capability, version);
    if (gen.verdict != Verdict::kValid || Str(gen.receipt, "/sha256") != Str(p, "/sha256") ||
        Str(gen.receipt, "/file") != Str(p, "/file")) {
      return std::nullopt;
    }
    return Installed{capability,      version,     Str(p, "/file"), dir.string(), gen.entry_path,
                     Str(p, "/sha256"), gen.manifest, Str(p, "/committed_at")};
  }

  zolt::Result<Result> Run(const ctx::Context& context, const Request& req);
  zolt::Result<Result> Attempt(const ctx::Context& context, std::string_view cdn, const mirrorlane::Origin& origin,
                               const Request& req);
  zolt::Result<std::pair<std::string, std::string>> PublishGeneration(const std::string& staged,
                                                                      const std::string& digest, const Request& req);
  zolt::Result<void> Sweep(const std::string& capability, const std::string& extra);
  void SweepStaging(const Request& req);
  void ReclaimDisplaced(const std::string& capability, const std::string& trash);
};

namespace {

// Puts `source` back at `target`, parking whatever is there at `parking`.
bool PutBack(const fs::path& source, const fs::path& target, const fs::path& parking) {
  struct ::stat st {};
  bool parked = false;
  if (::lstat(target.c_str(), &st) == 0) {
    RemoveAll(parking.string());
    if (::rename(target.c_str(), parking.c_str()) != 0) return false;
    parked = true;
  } else if (errno != ENOENT) {
    return false;
  }
  if (::rename(source.c_str(), target.c_str()) == 0) {
    if (parked) RemoveAll(parking.string());
    return true;
  }
  if (parked) (void)::rename(parking.c_str(), target.c_str());
  return false;
}

}  // namespace

zolt::Result<Result> Store::Impl::Run(const ctx::Context& context, const Request& req) {
  SweepStaging(req);
  if (std::optional<Installed> live = ResolveInstalled(req.Capability);
      live && live->Version == req.Version && live->File == req.File) {
    Result res;
    res.Capability = req.Capability;
    res.Version = live->Version;
    res.AlreadyInstalled = true;
    res.EntryPath = live->EntryPath;
    res.GenerationDir = live->GenerationDir;
    res.SHA256 = live->SHA256;
    res.Manifest = live->Manifest;
    return res;
  }
  // Every failure moves on to the next lane.
  return mirrorlane::TryLanes<Result>(
      context, origins, mirrorlane::LaneOrder(req.Region.Region, req.Region.Fresh), "MCPB", "mcpb", {},
      [&](const std::string& id, const mirrorlane::Origin& origin) { return Attempt(context, id, origin, req); });
}

zolt::Result<Result> Store::Impl::Attempt(const ctx::Context& context, std::string_view cdn,
                                          const mirrorlane::Origin& origin, const Request& req) {
  const fs::path cap_dir = Cap(req.Capability);
  const fs::path staging = cap_dir / "staging";
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return Fail(Coded("MCPB_STORE_IO", errors::PathErrno("mkdir", staging.string(), ec.value())));
  zolt::Result<std::string> sums_url = origin.ObjectURL(kLane, {req.Capability, req.Version, "SHA256SUMS"});
  if (!sums_url) return Fail(Coded("MCPB_BAD_REQUEST", sums_url.error()));
  zolt::Result<netproxy::Client> client = mirrorlane::Client(transport, origin, kLane, kMaxRedirects);
  if (!client) return Fail(Coded("MCPB_ACQUIRE_NETWORK", client.error()));
  zolt::Result<std::string> url = origin.ObjectURL(kLane, {req.Capability, req.Version, req.File});
  if (!url) return Fail(Coded("MCPB_BAD_REQUEST", url.error()));
  zolt::Result<mirrorlane::Acquired> acquired = mirrorlane::AcquireVerified(
      context, *client,
      {"MCPB", req.File, *sums_url, *url, staging, ".mcpb", timeouts.Sums, timeouts.Acquire, kSumsCap, kDownloadCap});
  if (!acquired) return Fail(acquired.error());
  const fs::path payload = acquired->payload;
  const std::string delivered = acquired->digest;
  zolt::Result<std::string> generation = Owned().MkdirTemp(staging, "gen-");
  if (!generation) {
    (void)::unlink(payload.c_str());
    return Fail(Coded("MCPB_STORE_IO", generation.error()));
  }
  std::string trash;
  bool committed = false;
  std::string version_dir;
  const int unwinding = std::uncaught_exceptions();
  struct Guard {
    Impl& self;
    const std::string& generation;
    const fs::path& payload;
    std::string& trash;
    std::string& version_dir;
    bool& committed;
    int unwinding;
    ~Guard() {
      if (std::uncaught_exceptions() > unwinding) {
        if (!trash.empty() && !committed) {
          if (PutBack(fs::path(trash) / "old", version_dir, fs::path(trash) / "replaced")) RemoveAll(trash);
        } else if (committed) {
          RemoveAll(trash);
        }
        RemoveAll(generation);
        (void)::unlink(payload.c_str());
      }
      Owned().Release(generation);
      Owned().Release(trash);
    }
  } guard{*this, *generation, payload, trash, version_dir, committed, unwinding};

  auto drop_staged = [&] {
    RemoveAll(*generation);
    (void)::unlink(payload.c_str());
  };
  mirrorlane::UnzipRules rules;
  rules.reserved = [](std::string_view name) { return name == kReceipt; };
  if (zolt::Result<void> unzipped = mirrorlane::UnzipBundle(payload, *generation, rules); !unzipped) {
    drop_staged();
    return Fail(Coded("MCPB_VERIFY_INTEGRITY", unzipped.error()));
  }
  const fs::path manifest_path = fs::path(*generation) / "manifest.json";
  zolt::Result<sys::File> manifest_file = sys::Open(manifest_path, O_RDONLY | O_NOFOLLOW);
  zolt::Result<std::string> manifest_text =
      manifest_file ? manifest_file->ReadAll() : zolt::Result<std::string>(Fail(manifest_file.error()));
  if (!manifest_text) {
    drop_staged();
    return Fail(Coded("MCPB_VERIFY_INTEGRITY", errors::WrapText("bundle has no readable manifest.json: " +
                                                                   manifest_text.error().Text(),
                                                               manifest_text.error())));
  }
  json manifest = json::parse(*manifest_text, nullptr, false);
  if (manifest.is_discarded()) {
    drop_staged();
    return Fail(Coded("MCPB_VERIFY_INTEGRITY", "manifest.json: invalid JSON"));
  }
  zolt::Result<ManifestSummary> summary = CheckManifest(manifest, *generation, req.Capability, req.Version);
  if (!summary) {
    drop_staged();
    return Fail(Coded("MCPB_VERIFY_INTEGRITY", summary.error()));
  }
  Point("extracted");
  const ojson receipt = {{"schema", 1},          {"capability", req.Capability}, {"version", req.Version},
                         {"file", req.File},     {"sha256", delivered},          {"entry_point", summary->EntryPoint},
                         {"staged_at", Now()}};
  if (zolt::Result<void> wrote = mirrorlane::WriteJSONDurable(fs::path(*generation) / kReceipt, receipt);
      !wrote && !errors::As<atomicfile::PublishedError>(wrote.error())) {
    drop_staged();
    return Fail(Coded("MCPB_STORE_IO", wrote.error()));
  }

  std::lock_guard write(*write_mu);
  zolt::Result<std::pair<std::string, std::string>> published = PublishGeneration(*generation, delivered, req);
  if (!published) {
    drop_staged();
    return Fail(published.error());
  }
  version_dir = published->first;
  trash = published->second;
  Point("published");

  std::string predecessor;
  std::string extra;
  if (Read current = ReadSmall(cap_dir / "active.json"); current.verdict == Verdict::kValid) {
    const json& p = current.doc;
    if (Str(p, "/version") == req.Version) {
      predecessor = Str(p, "/previous_version");
    } else {
      switch (ActiveState(req.Capability, p)) {
        case Verdict::kValid:
          predecessor = Str(p, "/version");
          break;
        case Verdict::kInvalid:
          predecessor = Str(p, "/previous_version");
          break;
        case Verdict::kUnsure:
          predecessor = Str(p, "/version");
          extra = Str(p, "/previous_version");
          break;
      }
      if (predecessor == req.Version) predecessor.clear();
    }
  }
  ojson pointer = {{"schema", 1}, {"capability", req.Capability}, {"version", req.Version}, {"file", req.File},
                   {"sha256", delivered}};
  if (!predecessor.empty()) pointer["previous_version"] = predecessor;
  pointer["committed_at"] = Now();
  if (zolt::Result<void> wrote = mirrorlane::WriteJSONDurable(cap_dir / "active.json", pointer);
      !wrote && !errors::As<atomicfile::PublishedError>(wrote.error())) {
    if (!trash.empty() && PutBack(fs::path(trash) / "old", version_dir, fs::path(trash) / "replaced")) RemoveAll(trash);
    (void)::unlink(payload.c_str());
    return Fail(Coded("MCPB_STORE_IO", errors::WrapText("commit pointer: " + wrote.error().Text(), wrote.error())));
  }
  committed = true;
  Point("committed");

  Result res;
  res.Capability = req.Capability;
  res.Version = req.Version;
  res.Committed = true;
  res.GenerationDir = version_dir;
  res.SHA256 = delivered;
  res.Manifest = *summary;
  res.SourceUsed = "mcpb_mirror/" + std::string(cdn);
  if (zolt::Result<std::string> entry = mirrorlane::SafeJoin(version_dir, summary->EntryPoint)) res.EntryPath = *entry;
  std::vector<std::string> failures;
  if (!trash.empty()) {
    fs::remove_all(trash, ec);
    if (ec) failures.push_back("aside cleanup: " + ec.message());
  }
  if (::unlink(payload.c_str()) != 0 && errno != ENOENT) failures.push_back("payload cleanup: " + errors::Errno(errno).Text());
  if (zolt::Result<void> swept = Sweep(req.Capability, extra); !swept) failures.push_back("sweep: " + swept.error().Text());
  res.PostCommitErr = fmt::format("{}", fmt::join(failures, "; "));
  return res;
}

zolt::Result<std::pair<std::string, std::string>> Store::Impl::PublishGeneration(const std::string& staged,
                                                                                 const std::string& digest,
                                                                                 const Request& req) {
  const fs::path cap_dir = Cap(req.Capability);
  const std::string version_dir = (cap_dir / req.Version).string();
  struct ::stat st {};
  std::string trash;
  if (::lstat(version_dir.c_str(), &st) == 0) {
    Generation gen = GenerationAt(version_dir, req.Capability, req.Version);
    if (gen.verdict == Verdict::kValid && Str(gen.receipt, "/sha256") == digest && Str(gen.receipt, "/file") == req.File) {
      RemoveAll(staged);
      return std::pair{version_dir, std::string()};
    }
    zolt::Result<std::string> made = Owned().MkdirTemp(cap_dir / "staging", "trash-");
    if (!made) return Fail(Coded("MCPB_STORE_IO", made.error()));
    trash = *made;
    if (::rename(version_dir.c_str(), (fs::path(trash) / "old").c_str()) != 0) {
      const Error err = errors::PathErrno("rename", version_dir, errno);
      RemoveAll(trash);
      Owned().Release(trash);
      return Fail(Coded("MCPB_STORE_IO", errors::WrapText("move aside stale generation: " + err.Text(), err)));
    }
    Point("displaced");
  } else if (errno != ENOENT) {
    return Fail(Coded("MCPB_STORE_IO", errors::PathErrno("lstat", version_dir, errno)));
  }
  // Never over an existing directory: a plain rename would replace an empty one.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, version_dir.c_str(), RENAME_NOREPLACE) != 0) {
    const Error err = errors::PathErrno("rename", staged, errno);
    if (!trash.empty()) {
      if (::rename((fs::path(trash) / "old").c_str(), version_dir.c_str()) == 0) RemoveAll(trash);
      Owned().Release(trash);
    }
    return Fail(Coded("MCPB_STORE_IO", errors::WrapText("publish generation: " + err.Text(), err)));
  }
  return std::pair{version_dir, trash};
}

zolt::Result<void> Store::Impl::Sweep(const std::string& capability, const std::string& extra) {
  Read pointer = ReadSmall(Cap(capability) / "active.json");
  if (pointer.verdict != Verdict::kValid) return Fail("sweep skipped, pointer unreadable: invalid or missing pointer");
  std::set<std::string> keep = {"staging", Str(pointer.doc, "/version")};
  if (const std::string prev = Str(pointer.doc, "/previous_version"); !prev.empty()) keep.insert(prev);
  if (!extra.empty()) keep.insert(extra);
  std::error_code ec;
  std::optional<Error> first;
  for (fs::directory_iterator it(Cap(capability), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec) || keep.contains(it->path().filename().string())) continue;
    fs::remove_all(it->path(), entry_ec);
    if (entry_ec && !first) first = errors::PathErrno("remove", it->path().string(), entry_ec.value());
  }
  if (ec) return Fail(errors::PathErrno("readdir", Cap(capability).string(), ec.value()));
  if (first) return Fail(*first);
  return Ok();
}

void Store::Impl::SweepStaging(const Request& req) {
  const std::string& capability = req.Capability;
  const fs::path staging = Cap(capability) / "staging";
  (void)mirrorlane::SweepStaleTemp(staging, {"gen-"}, Owned(), stale_before);
  std::set<std::string> current;
  for (const auto& [id, origin] : origins) {
    if (zolt::Result<std::string> url = origin.ObjectURL(kLane, {req.Capability, req.Version, req.File})) {
      current.insert(sha256::Sha256Hex(*url).substr(0, 16));
    }
  }
  mirrorlane::SweepStaleDownloads(staging, ".mcpb", current, stale_before);
  zolt::Result<std::vector<std::string>> trashes = mirrorlane::StaleTempDirs(staging, {"trash-"}, Owned(), stale_before);
  if (!trashes) return;
  for (const std::string& trash : *trashes) ReclaimDisplaced(capability, trash);
}

void Store::Impl::ReclaimDisplaced(const std::string& capability, const std::string& trash) {
  std::lock_guard write(*write_mu);
  const fs::path old = fs::path(trash) / "old";
  enum class Do { kDiscard, kKeep, kRestore };
  std::string version;
  const Do verdict = [&] {
    Read receipt = ReadSmall(old / kReceipt);
    if (receipt.verdict == Verdict::kUnsure) return Do::kKeep;
    if (receipt.verdict != Verdict::kValid) return Do::kDiscard;
    version = Str(receipt.doc, "/version");
    if (!mirrorlane::ValidName(version) || Reserved(version)) return Do::kDiscard;
    const Generation copy = GenerationAt(old, capability, version);
    if (copy.verdict == Verdict::kInvalid) return Do::kDiscard;
    if (copy.verdict == Verdict::kUnsure) return Do::kKeep;
    Read pointer = ReadSmall(Cap(capability) / "active.json");
    if (pointer.absent) return Do::kDiscard;
    if (pointer.verdict == Verdict::kUnsure) return Do::kKeep;
    if (pointer.verdict != Verdict::kValid) return Do::kDiscard;
    const json& p = pointer.doc;
    if (Str(p, "/capability") != capability) return Do::kDiscard;
    if (Str(p, "/version") == version) {
      if (Str(copy.receipt, "/sha256") != Str(p, "/sha256") || Str(copy.receipt, "/file") != Str(p, "/file")) {
        return Do::kDiscard;
      }
      switch (ActiveState(capability, p)) {
        case Verdict::kValid:
          return Do::kDiscard;
        case Verdict::kInvalid:
          return Do::kRestore;
        case Verdict::kUnsure:
          return Do::kKeep;
      }
    }
    if (!Str(p, "/previous_version").empty() && Str(p, "/previous_version") == version) {
      switch (GenerationAt(Cap(capability) / version, capability, version).verdict) {
        case Verdict::kInvalid:
          return Do::kRestore;
        case Verdict::kUnsure:
          return Do::kKeep;
        case Verdict::kValid:
          return ActiveState(capability, p) != Verdict::kValid ? Do::kKeep : Do::kDiscard;
      }
    }
    return Do::kDiscard;
  }();
  if (verdict == Do::kKeep) return;
  if (verdict == Do::kRestore && !PutBack(old, Cap(capability) / version, fs::path(trash) / "replaced")) return;
  RemoveAll(trash);
}

Store::Store(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

std::optional<Installed> Store::ResolveInstalled(std::string_view capability) const {
  return impl_->ResolveInstalled(std::string(capability));
}
void Store::SetCrashPointForTest(std::function<void(std::string_view)> hook) { impl_->crash_point = std::move(hook); }
void Store::SetStaleBeforeForTest(fs::file_time_type before) { impl_->stale_before = before; }

zolt::Result<Result> Store::Ensure(const ctx::Context& context, const Request& req) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"capability", &req.Capability}, {"version", &req.Version}, {"file", &req.File}};
  for (const auto& [label, value] : fields) {
    if (!mirrorlane::ValidName(*value)) {
      return Fail(Coded("MCPB_BAD_REQUEST", fmt::format("invalid {} {}", label, quote::Quote(*value))));
    }
    if (Reserved(*value)) {
      return Fail(Coded("MCPB_BAD_REQUEST", fmt::format("{} {} collides with a reserved store name", label, quote::Quote(*value))));
    }
  }
  if (!req.File.ends_with(".mcpb")) {
    return Fail(Coded("MCPB_BAD_REQUEST", fmt::format("file {} is not a .mcpb object", quote::Quote(req.File))));
  }
  const std::string key = req.Capability + std::string(1, '\0') + req.Version + std::string(1, '\0') + req.File;
  return impl_->flight.Do(
      context, key, "mcpbstore-ensure",
      [impl = impl_, req] {
        const ctx::Cancelable operation = ctx::WithTimeout(ctx::Context::Background(), impl->timeouts.Operation);
        zolt::Result<Result> outcome = impl->Run(operation.context, req);
        operation.cancel();
        return outcome;
      },
      Coded("MCPB_STORE_IO", "ensure operation panicked"),
      [](const Error& ended) {
        return Coded("MCPB_WAIT_RELEASED", errors::WrapText(ErrWaitReleased.Text() + ": " + ended.Text(),
                                                           errors::Join({ErrWaitReleased, ended})));
      });
}

zolt::Result<std::unique_ptr<Store>> New(std::string root, const std::map<std::string, std::string>& loopback,
                                         std::shared_ptr<netproxy::RoundTripper> transport, Timeouts timeouts) {
  auto impl = std::make_shared<Store::Impl>();
  impl->root = root.empty() ? (agenthome::Dir() / "mcpb").string() : std::move(root);
  impl->origins = loopback.empty() ? TRY(mirrorlane::ProductionOrigins()) : TRY(mirrorlane::TestOrigins(loopback));
  impl->transport = mirrorlane::OwnerTransport(std::move(transport));
  impl->timeouts = timeouts.WithDefaults();
  impl->write_mu = mirrorlane::RootWriteLock(impl->root);
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

}  // namespace zolt::mcpbstore
