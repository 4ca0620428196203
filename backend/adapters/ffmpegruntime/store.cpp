#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/ffmpegruntime/ffmpegruntime.h"
#include "backend/adapters/ffmpegruntime/pointer.h"
#include "backend/adapters/mirrorlane/fetch.h"
#include "backend/adapters/mirrorlane/singleflight.h"
#include "backend/adapters/mirrorlane/unzip.h"
#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/atomicfile/atomicfile.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sha256/sha256.h"
#include "backend/primitives/sys/path.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::ffmpegruntime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLane = "ffmpeg";
constexpr int kMaxRedirects = 3;
constexpr int64_t kSumsCap = 262144;
constexpr int64_t kDownloadCap = 268435456;
constexpr int64_t kMaxEntries = 64;
constexpr std::string_view kLicense = "LGPL-2.1-or-later";

using mirrorlane::Coded;

// The staged generation and the aside directories of every ffmpeg store in
// this process, so a sweep never takes a running attempt's work.
mirrorlane::OwnedDirs& Owned() {
  static mirrorlane::OwnedDirs owned;
  return owned;
}

std::string HostArch() {
  struct utsname name {};
  if (::uname(&name) != 0) return "amd64";
  const std::string machine = name.machine;
  return machine == "aarch64" || machine == "arm64" ? "arm64" : "amd64";
}

// The first 16 hexadecimal characters of the SHA-256 of the asset URL's text.
std::string PartKey(std::string_view url) { return sha256::Sha256Hex(url).substr(0, 16); }

void RemoveAll(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string ErrnoText(int code) { return errors::Errno(code).Text(); }

// A copy of `source` as a ".copy-*" file in `dir` with the source's
// permission bits, synced; returns its path.
zolt::Result<std::string> StageCopy(const fs::path& source, const fs::path& dir) {
  sys::File in = TRY(sys::Open(source, O_RDONLY));
  const struct ::stat st = TRY(in.Stat());
  std::string temp = (dir / ".copy-XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(errors::PathErrno("createtemp", temp, errno));
  sys::File out(sys::UniqueFd(fd), temp);
  auto fail = [&](Error err) -> zolt::Result<std::string> {
    if (out.valid()) (void)out.Close();
    (void)::unlink(temp.c_str());
    return Fail(std::move(err));
  };
  std::vector<char> buf(256 * 1024);
  while (true) {
    zolt::Result<size_t> n = in.Read(std::span<char>(buf));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto wrote = out.Write(std::string_view(buf.data(), *n)); !wrote) return fail(wrote.error());
  }
  if (auto synced = out.Sync(); !synced) return fail(synced.error());
  if (auto moded = out.Chmod(st.st_mode & 07777); !moded) return fail(moded.error());
  if (auto closed = out.Close(); !closed) return fail(closed.error());
  return temp;
}

zolt::Result<void> CopyFile(const fs::path& source, const fs::path& destination) {
  const std::string staged = TRY(StageCopy(source, destination.parent_path()));
  if (::rename(staged.c_str(), destination.c_str()) != 0) {
    const int code = errno;
    (void)::unlink(staged.c_str());
    return Fail(errors::PathErrno("rename", staged, code));
  }
  return Ok();
}

// Copies every name from `source` into `target`: all staged first, then
// renamed in order; on failure every staged copy still present is removed.
zolt::Result<void> RestorePair(const fs::path& source, const fs::path& target, const std::vector<std::string>& names) {
  std::vector<std::string> staged;
  auto drop = [&] {
    for (const std::string& path : staged) (void)::unlink(path.c_str());
  };
  for (const std::string& name : names) {
    zolt::Result<std::string> copy = StageCopy(source / name, target);
    if (!copy) {
      drop();
      return Fail(copy.error());
    }
    staged.push_back(*copy);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (::rename(staged[i].c_str(), (target / names[i]).c_str()) != 0) {
      const int code = errno;
      drop();
      return Fail(errors::PathErrno("rename", staged[i], code));
    }
  }
  return Ok();
}

zolt::Result<std::string> FileSHA256(const fs::path& path) {
  sys::File in = TRY(sys::Open(path, O_RDONLY));
  sha256::Sha256 hash;
  std::vector<char> buf(256 * 1024);
  while (true) {
    const size_t n = TRY(in.Read(std::span<char>(buf)));
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), n));
  }
  return hash.HexDigest();
}

zolt::Result<void> SyncFile(const fs::path& path) {
  sys::File file = TRY(sys::Open(path, O_RDWR));
  TRY(file.Sync());
  return file.Close();
}

}  // namespace

const Error ErrWaitReleased = errors::New("ffmpeg ensure waiter released; operation still running");

struct Store::Impl {
  std::string root;
  std::map<std::string, mirrorlane::Origin> origins;
  std::shared_ptr<netproxy::RoundTripper> transport;
  Timeouts timeouts;
  std::string goos;
  std::string goarch;
  fs::file_time_type stale_before = mirrorlane::ProcessStartTime();
  std::shared_ptr<std::mutex> write_mu;
  std::function<void(std::string_view)> crash_point;  // Set before the first Ensure.
  int64_t inflate_cap = mirrorlane::kBundleInflateCap;

  mirrorlane::SingleFlight<Result> flight;

  fs::path Staging() const { return fs::path(root) / "staging"; }
  fs::path Bin() const { return fs::path(root) / "bin"; }
  std::vector<std::string> Names() const {
    if (goos == "windows") return {"ffmpeg.exe", "ffprobe.exe"};
    return {"ffmpeg", "ffprobe"};
  }
  std::optional<std::string> Target() const {
    if (goos == "darwin" && goarch == "amd64") return "x86_64-apple-darwin";
    if (goos == "darwin" && goarch == "arm64") return "aarch64-apple-darwin";
    if (goos == "windows" && (goarch == "amd64" || goarch == "arm64")) return "x86_64-pc-windows-msvc";
    return std::nullopt;
  }
  void Point(std::string_view name) const {
    if (crash_point) crash_point(name);
  }

  std::optional<Installed> ResolveInstalled() const;
  zolt::Result<Result> Run(const ctx::Context& context, const Request& req, const std::string& target);
  zolt::Result<Result> Attempt(const ctx::Context& context, std::string_view cdn, const mirrorlane::Origin& origin,
                               const Request& req, const std::string& target, const std::string& file);
  zolt::Result<std::vector<LiveFile>> ExtractBundle(const fs::path& payload, const fs::path& generation,
                                                    const Request& req, const std::string& target) const;
  zolt::Result<std::string> PublishPair(const fs::path& gen_bin, const std::vector<LiveFile>& files);
  void UndoPublish(const std::vector<LiveFile>& files, const std::string& aside);
  void RestoreAside(const std::string& aside);
  void SweepStaging(const std::set<std::string>& current_keys);
  void ReclaimAside(const std::string& aside);
};

std::optional<Installed> Store::Impl::ResolveInstalled() const {
  const std::optional<std::string> target = Target();
  zolt::Result<Pointer> pointer = ReadPointer(fs::path(root) / "active.json");
  if (!target || !pointer || pointer->schema != 1 || !ValidName(pointer->version) || !ValidDigest(pointer->sha256) ||
      pointer->target != *target || pointer->files.size() != 2) {
    return std::nullopt;
  }
  Installed out{pointer->version, pointer->target, pointer->file, pointer->sha256, Bin().string(), "", "",
                pointer->committed_at};
  for (const std::string& name : Names()) {
    const LiveFile* entry = pointer->Find(name);
    if (entry == nullptr || !ValidDigest(entry->sha256)) return std::nullopt;
    struct ::stat st {};
    const std::string path = (Bin() / name).string();
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != entry->size) return std::nullopt;
    (name.starts_with("ffmpeg.") || name == "ffmpeg" ? out.Ffmpeg : out.Ffprobe) = path;
  }
  return out;
}

zolt::Result<Result> Store::Impl::Run(const ctx::Context& context, const Request& req, const std::string& target) {
  const std::string file = "ffmpeg-" + req.Version + "-" + target + ".zip";
  std::set<std::string> keys;
  for (const auto& [id, origin] : origins) {
    if (zolt::Result<std::string> url = origin.ObjectURL(kLane, {req.Version, file})) keys.insert(PartKey(*url));
  }
  SweepStaging(keys);
  if (std::optional<Installed> live = ResolveInstalled(); live && live->Version == req.Version && live->File == file) {
    Result res;
    res.Version = live->Version;
    res.File = live->File;
    res.AlreadyInstalled = true;
    res.Ffmpeg = live->Ffmpeg;
    res.Ffprobe = live->Ffprobe;
    res.BinDir = live->BinDir;
    res.SHA256 = live->SHA256;
    return res;
  }
  return mirrorlane::TryLanes<Result>(
      context, origins, mirrorlane::LaneOrder(req.Region.Region, req.Region.Fresh), "FFMPEG", "ffmpeg",
      {"FFMPEG_BAD_REQUEST", "FFMPEG_STORE_IO"},
      [&](const std::string& id, const mirrorlane::Origin& origin) { return Attempt(context, id, origin, req, target, file); });
}

zolt::Result<Result> Store::Impl::Attempt(const ctx::Context& context, std::string_view cdn,
                                          const mirrorlane::Origin& origin, const Request& req,
                                          const std::string& target, const std::string& file) {
  std::error_code ec;
  fs::create_directories(Staging(), ec);
  if (ec) return Fail(Coded("FFMPEG_STORE_IO", errors::PathErrno("mkdir", Staging().string(), ec.value())));
  zolt::Result<netproxy::Client> client = mirrorlane::Client(transport, origin, kLane, kMaxRedirects);
  if (!client) return Fail(Coded("FFMPEG_STORE_IO", client.error()));
  zolt::Result<std::string> sums_url = origin.ObjectURL(kLane, {req.Version, "SHA256SUMS"});
  if (!sums_url) return Fail(Coded("FFMPEG_BAD_REQUEST", sums_url.error()));
  zolt::Result<std::string> asset_url = origin.ObjectURL(kLane, {req.Version, file});
  if (!asset_url) return Fail(Coded("FFMPEG_BAD_REQUEST", asset_url.error()));
  zolt::Result<mirrorlane::Acquired> acquired = mirrorlane::AcquireVerified(
      context, *client,
      {"FFMPEG", file, *sums_url, *asset_url, Staging(), ".zip", timeouts.Sums, timeouts.Acquire, kSumsCap, kDownloadCap});
  if (!acquired) return Fail(acquired.error());
  const fs::path payload = acquired->payload;
  const std::string delivered = acquired->digest;
  zolt::Result<std::string> generation = Owned().MkdirTemp(Staging(), "gen-");
  if (!generation) {
    (void)::unlink(payload.c_str());
    return Fail(Coded("FFMPEG_STORE_IO", generation.error()));
  }
  // Every way out from here forgets the generation and the aside, removes the
  // generation and the payload, and (on a panic) undoes an uncommitted publish.
  std::string aside;
  bool published = false;
  bool committed = false;
  std::vector<LiveFile> files;
  const int unwinding = std::uncaught_exceptions();
  struct Guard {
    Impl& self;
    const std::string& generation;
    const fs::path& payload;
    std::string& aside;
    bool& published;
    bool& committed;
    std::vector<LiveFile>& files;
    int unwinding;
    ~Guard() {
      if (std::uncaught_exceptions() > unwinding) {
        if (published && !committed) self.UndoPublish(files, aside);
        if (committed) RemoveAll(aside);
        RemoveAll(generation);
        (void)::unlink(payload.c_str());
      }
      Owned().Release(generation);
      Owned().Release(aside);
    }
  } guard{*this, *generation, payload, aside, published, committed, files, unwinding};

  zolt::Result<std::vector<LiveFile>> extracted = ExtractBundle(payload, *generation, req, target);
  if (!extracted) {
    RemoveAll(*generation);
    (void)::unlink(payload.c_str());
    return Fail(extracted.error());
  }
  files = std::move(*extracted);
  Point("extracted");

  std::lock_guard write(*write_mu);
  if (std::optional<Error> ended = context.Err()) {
    RemoveAll(*generation);
    (void)::unlink(payload.c_str());
    return Fail(Coded("FFMPEG_ACQUIRE_NETWORK",
                     errors::WrapText("operation deadline passed before publish: " + ended->Text(), *ended)));
  }
  zolt::Result<std::string> moved = PublishPair(fs::path(*generation) / "bin", files);
  if (!moved) {
    RemoveAll(*generation);
    (void)::unlink(payload.c_str());
    return Fail(moved.error());
  }
  aside = *moved;
  published = true;

  nlohmann::ordered_json pointer = {{"schema", 1},   {"version", req.Version}, {"target", target},
                                    {"file", file},  {"sha256", delivered},    {"files", nlohmann::ordered_json::array()}};
  for (const LiveFile& f : files) {
    pointer["files"].push_back({{"name", f.name}, {"size", f.size}, {"sha256", f.sha256}});
  }
  pointer["committed_at"] = timetext::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  if (zolt::Result<void> wrote = mirrorlane::WriteJSONDurable(fs::path(root) / "active.json", pointer);
      !wrote && !errors::As<atomicfile::PublishedError>(wrote.error())) {
    UndoPublish(files, aside);
    RemoveAll(*generation);
    (void)::unlink(payload.c_str());
    return Fail(Coded("FFMPEG_STORE_IO", errors::WrapText("commit pointer: " + wrote.error().Text(), wrote.error())));
  }
  committed = true;
  Point("committed");

  Result res;
  res.Version = req.Version;
  res.File = file;
  res.Committed = true;
  res.Ffmpeg = (Bin() / Names()[0]).string();
  res.Ffprobe = (Bin() / Names()[1]).string();
  res.BinDir = Bin().string();
  res.SHA256 = delivered;
  res.SourceUsed = "ffmpeg_mirror/" + std::string(cdn);
  std::vector<std::string> failures;
  if (!aside.empty()) {
    fs::remove_all(aside, ec);
    if (ec) failures.push_back("aside cleanup: " + ec.message());
  }
  fs::remove_all(*generation, ec);
  if (ec) failures.push_back("staging cleanup: " + ec.message());
  if (::unlink(payload.c_str()) != 0 && errno != ENOENT) failures.push_back("payload cleanup: " + ErrnoText(errno));
  res.PostCommitErr = fmt::format("{}", fmt::join(failures, "; "));
  return res;
}

zolt::Result<std::vector<LiveFile>> Store::Impl::ExtractBundle(const fs::path& payload, const fs::path& generation,
                                                               const Request& req, const std::string& target) const {
  mirrorlane::UnzipRules rules;
  rules.max_entries = kMaxEntries;
  rules.reserved = [](std::string_view name) { return name == "active.json" || name.starts_with("staging/"); };
  rules.inflate_cap = inflate_cap;
  if (zolt::Result<void> unzipped = mirrorlane::UnzipBundle(payload, generation, rules); !unzipped) {
    return Fail(Coded(mirrorlane::IsBadArchive(unzipped.error()) ? "FFMPEG_VERIFY_INTEGRITY" : "FFMPEG_STORE_IO",
                     unzipped.error()));
  }
  zolt::Result<Manifest> manifest = ReadManifest(generation / "manifest.json");
  if (!manifest) return Fail(Coded("FFMPEG_VERIFY_INTEGRITY", manifest.error()));
  auto bad = [](std::string text) -> zolt::Result<std::vector<LiveFile>> {
    return Fail(Coded("FFMPEG_VERIFY_INTEGRITY", std::move(text)));
  };
  if (manifest->schema != 1) return bad(fmt::format("manifest schema {} is outside the consumer whitelist", manifest->schema));
  if (manifest->name != "ffmpeg") {
    return bad(fmt::format("manifest.name {} does not match {}", quote::Quote(manifest->name), quote::Quote("ffmpeg")));
  }
  if (manifest->version != req.Version) {
    return bad(fmt::format("manifest.version {} does not match requested version {}", quote::Quote(manifest->version),
                           quote::Quote(req.Version)));
  }
  if (manifest->target != target) {
    return bad(fmt::format("manifest.target {} does not match host target {}", quote::Quote(manifest->target),
                           quote::Quote(target)));
  }
  if (manifest->license != kLicense) {
    return bad(fmt::format("manifest.license {} is not {} — this lane carries LGPL builds only (spec 52 card one)",
                           quote::Quote(manifest->license), quote::Quote(kLicense)));
  }
  if (manifest->files != std::vector<std::string>{"bin/ffmpeg", "bin/ffprobe"}) {
    return bad(fmt::format("manifest.files must be exactly [bin/ffmpeg bin/ffprobe] in that order, got [{}]",
                           fmt::join(manifest->files, " ")));
  }
  std::vector<LiveFile> files;
  for (const std::string& name : Names()) {
    const fs::path path = generation / "bin" / name;
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
      return bad(fmt::format("bundle does not carry a regular non-empty bin/{}", name));
    }
    if (zolt::Result<void> synced = SyncFile(path); !synced) return Fail(Coded("FFMPEG_STORE_IO", synced.error()));
    zolt::Result<std::string> digest = FileSHA256(path);
    if (!digest) return Fail(Coded("FFMPEG_STORE_IO", digest.error()));
    files.push_back({name, st.st_size, *digest});
  }
  return files;
}

zolt::Result<std::string> Store::Impl::PublishPair(const fs::path& gen_bin, const std::vector<LiveFile>& files) {
  std::error_code ec;
  fs::create_directories(Bin(), ec);
  if (ec) return Fail(Coded("FFMPEG_STORE_IO", errors::PathErrno("mkdir", Bin().string(), ec.value())));
  std::string aside;
  auto give_up = [&](Error err) -> zolt::Result<std::string> {
    RestoreAside(aside);
    Owned().Release(aside);
    return Fail(Coded("FFMPEG_STORE_IO", std::move(err)));
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path live = Bin() / files[i].name;
    struct ::stat st {};
    if (::lstat(live.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return give_up(errors::PathErrno("lstat", live.string(), errno));
    }
    if (aside.empty()) {
      zolt::Result<std::string> made = Owned().MkdirTemp(Staging(), "aside-");
      if (!made) return give_up(made.error());
      aside = *made;
    }
    if (zolt::Result<void> copied = CopyFile(live, fs::path(aside) / files[i].name); !copied) {
      return give_up(errors::WrapText(fmt::format("preserve live {}: {}", files[i].name, copied.error().Text()),
                                      copied.error()));
    }
    if (i == 0) Point("aside-partial");
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path from = gen_bin / files[i].name;
    if (::rename(from.c_str(), (Bin() / files[i].name).c_str()) != 0) {
      const Error err = errors::PathErrno("rename", from.string(), errno);
      UndoPublish(files, aside);
      Owned().Release(aside);
      return Fail(Coded("FFMPEG_STORE_IO", errors::WrapText(fmt::format("publish {}: {}", files[i].name, err.Text()), err)));
    }
    if (i == 0) Point("renamed-first");
  }
  return aside;
}

void Store::Impl::UndoPublish(const std::vector<LiveFile>& files, const std::string& aside) {
  if (!aside.empty()) {
    RestoreAside(aside);
    return;
  }
  for (const LiveFile& f : files) (void)::unlink((Bin() / f.name).c_str());
}

void Store::Impl::RestoreAside(const std::string& aside) {
  if (aside.empty()) return;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(aside, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return;
  if (RestorePair(aside, Bin(), names)) RemoveAll(aside);
}

void Store::Impl::SweepStaging(const std::set<std::string>& current_keys) {
  const fs::path staging = Staging();
  (void)mirrorlane::SweepStaleTemp(staging, {"gen-"}, Owned(), stale_before);
  mirrorlane::SweepStaleDownloads(staging, ".zip", current_keys, stale_before);
  zolt::Result<std::vector<std::string>> asides = mirrorlane::StaleTempDirs(staging, {"aside-"}, Owned(), stale_before);
  if (!asides) return;
  for (const std::string& aside : *asides) ReclaimAside(aside);
}

void Store::Impl::ReclaimAside(const std::string& aside) {
  std::lock_guard write(*write_mu);
  enum class Holds { kYes, kNo, kUnsure };
  const Holds holds = [&] {
    const std::optional<std::string> target = Target();
    zolt::Result<Pointer> pointer = ReadPointer(fs::path(root) / "active.json");
    if (!pointer) return errors::Is(pointer.error(), errors::ErrNotExist) ? Holds::kNo : Holds::kUnsure;
    if (pointer->schema != 1 || !target || pointer->target != *target || pointer->files.size() != 2) return Holds::kNo;
    for (const std::string& name : Names()) {
      const LiveFile* entry = pointer->Find(name);
      if (entry == nullptr || !ValidDigest(entry->sha256)) return Holds::kNo;
      const fs::path copy = fs::path(aside) / name;
      struct ::stat st {};
      if (::lstat(copy.c_str(), &st) != 0) {
        if (errno == ENOENT) return Holds::kNo;
        return Holds::kUnsure;
      }
      if (!S_ISREG(st.st_mode) || st.st_size != entry->size) return Holds::kNo;
      zolt::Result<std::string> digest = FileSHA256(copy);
      if (!digest) return Holds::kUnsure;
      if (*digest != entry->sha256) return Holds::kNo;
    }
    return Holds::kYes;
  }();
  if (holds == Holds::kUnsure) return;
  if (holds == Holds::kYes && !ResolveInstalled()) {
    if (!RestorePair(aside, Bin(), Names())) return;
  }
  RemoveAll(aside);
}

Store::Store(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

const std::string& Store::root() const { return impl_->root; }
std::optional<Installed> Store::ResolveInstalled() const { return impl_->ResolveInstalled(); }
void Store::SetCrashPointForTest(std::function<void(std::string_view)> hook) { impl_->crash_point = std::move(hook); }
void Store::SetStaleBeforeForTest(fs::file_time_type before) { impl_->stale_before = before; }
void Store::SetInflateCapForTest(int64_t cap) { impl_->inflate_cap = cap; }

zolt::Result<Result> Store::Ensure(const ctx::Context& context, const Request& req) {
  if (!ValidName(req.Version)) {
    return Fail(Coded("FFMPEG_BAD_REQUEST", fmt::format("invalid version {}", quote::Quote(req.Version))));
  }
  if (req.Version == "bin" || req.Version == "staging" || req.Version == "active.json") {
    return Fail(Coded("FFMPEG_BAD_REQUEST",
                     fmt::format("version {} collides with a reserved store name", quote::Quote(req.Version))));
  }
  const std::optional<std::string> target = impl_->Target();
  if (!target) {
    return Fail(Coded("FFMPEG_UNSUPPORTED_PLATFORM",
                     fmt::format("no managed ffmpeg lane for {}/{}", impl_->goos, impl_->goarch)));
  }
  const std::string key = req.Version + std::string(1, '\0') + *target;
  return impl_->flight.Do(
      context, key, "ffmpegruntime-ensure",
      [impl = impl_, req, target = *target] {
        const ctx::Cancelable operation = ctx::WithTimeout(ctx::Context::Background(), impl->timeouts.Operation);
        zolt::Result<Result> outcome = impl->Run(operation.context, req, target);
        operation.cancel();
        return outcome;
      },
      Coded("FFMPEG_STORE_IO", "ensure operation panicked"),
      [](const Error& ended) {
        return Coded("FFMPEG_WAIT_RELEASED", errors::WrapText(ErrWaitReleased.Text() + ": " + ended.Text(),
                                                             errors::Join({ErrWaitReleased, ended})));
      });
}

zolt::Result<std::unique_ptr<Store>> New(std::string root, const std::map<std::string, std::string>& loopback,
                                         std::shared_ptr<netproxy::RoundTripper> transport, std::string goos,
                                         std::string goarch, Timeouts timeouts) {
  auto impl = std::make_shared<Store::Impl>();
  impl->root = root.empty() ? (agenthome::Dir() / "ffmpeg").string() : std::move(root);
  impl->origins = loopback.empty() ? TRY(mirrorlane::ProductionOrigins()) : TRY(mirrorlane::TestOrigins(loopback));
  impl->transport = mirrorlane::OwnerTransport(std::move(transport));
  impl->goos = goos.empty() ? "linux" : std::move(goos);
  impl->goarch = goarch.empty() ? HostArch() : std::move(goarch);
  impl->timeouts = timeouts.WithDefaults();
  impl->write_mu = mirrorlane::RootWriteLock(impl->root);
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

std::string BinDir(std::string_view agent_dir) { return (fs::path(agent_dir) / "ffmpeg" / "bin").string(); }

std::optional<Resolved> ResolveWithAgentDir(std::string_view agent_dir) {
  if (agent_dir.empty()) return std::nullopt;
  zolt::Result<std::unique_ptr<Store>> store = New((fs::path(agent_dir) / "ffmpeg").string(), {}, nullptr, "", "", {});
  if (!store) return std::nullopt;
  std::optional<Installed> live = (*store)->ResolveInstalled();
  if (!live) return std::nullopt;
  return Resolved{live->Ffmpeg, live->Ffprobe, live->BinDir, live->Version};
}

}  // namespace zolt::ffmpegruntime
