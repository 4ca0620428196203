// The direct-source road: resolve (one HEAD per source), preflight (free
// space, writability), acquire (a resumable, owner-only part file hashed on
// the way) and verify (the published checksum document).
//
// Every request of this road is HTTPS, and so is every redirect, of which at
// most three are followed: a downloaded tool runs on this machine, so neither
// its bytes nor the digest that vouches for them may travel in the clear.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/adapters/cliinstall/installtask/download.h"
#include "backend/adapters/cliinstall/installtask/task.h"
#include "backend/adapters/cliinstall/lanes/lane_contract.h"
#include "backend/adapters/cliinstall/ledger/ledger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/clients.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::cliinstall::installtask {

using installresult::NewCodedError;
using sha256::Sha256;
using sha256::Sha256Hex;

namespace {

constexpr int kMaxRedirects = 3;
constexpr std::size_t kChecksumDocLimit = 1 << 20;
constexpr std::size_t kNpmTarballLimit = 8 << 20;
constexpr std::size_t kChunk = 256 * 1024;
constexpr uint64_t kSafetyMargin = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds kProgressEvery{100};

std::mutex& TransportMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<netproxy::RoundTripper>& TransportSlot() {
  static std::shared_ptr<netproxy::RoundTripper> slot;
  return slot;
}
std::function<Result<uint64_t>(const std::filesystem::path&)>& DiskFreeSlot() {
  static std::function<Result<uint64_t>(const std::filesystem::path&)> slot;
  return slot;
}

std::shared_ptr<netproxy::RoundTripper> SharedTransport() {
  std::lock_guard<std::mutex> lock(TransportMu());
  if (!TransportSlot()) TransportSlot() = netproxy::ProxyResolverRoundTripper();
  return TransportSlot();
}

Result<void> RequireHTTPS(const netproxy::URL& url) {
  if (url.scheme != "https") {
    return Fail(fmt::format("{} is not HTTPS: direct sources are fetched over HTTPS only", url.String()));
  }
  return Ok();
}


Result<netproxy::Response> Send(const ctx::Context& context, const netproxy::Client& client, std::string_view method,
                                std::string_view url, const std::vector<std::pair<std::string, std::string>>& headers) {
  netproxy::Request request = TRY(netproxy::NewRequest(context, method, url));
  TRY(RequireHTTPS(request.url));
  for (const auto& [name, value] : headers) request.header.Set(name, value);
  return client.Do(std::move(request));
}

Result<uint64_t> DiskFreeBytes(const std::filesystem::path& path) {
  if (DiskFreeSlot()) return DiskFreeSlot()(path);
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return Fail(errors::PathErrno("statvfs", path.string(), errno));
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

std::string TrimSpace(std::string_view s) { return std::string(ascii::TrimSpace(s)); }

bool IsTimeoutErr(const Error& err) {
  if (errors::Is(err, ctx::ErrDeadlineExceeded) || errors::Is(err, errors::ErrIOTimeout)) return true;
  const std::string text = err.Text();
  return text.find("timed out") != std::string::npos || text.find("Timeout was reached") != std::string::npos;
}

std::string ExpandDirect(const std::string& text, const std::string& version, const std::string& vtag,
                         const std::string& platform, const std::string& ext) {
  return lanes::SubstituteAssetTemplate(text,
                                        {{"version", version}, {"vtag", vtag}, {"platform", platform}, {"ext", ext}});
}

// Opens the part file: from scratch (any old file removed, a new owner-only
// one made) or, to continue, the existing one made owner-only and appended to.
Result<sys::UniqueFd> OpenPrivatePart(const std::filesystem::path& path, int64_t offset) {
  if (offset == 0) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(errors::WrapText(fmt::format("open {}: {}", path.string(), errors::Errno(errno).Text()),
                                   errors::Errno(errno)));
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(fmt::format("open {}: {}", path.string(), errors::Errno(errno).Text()));
    return sys::UniqueFd(fd);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path.string(), errors::Errno(errno).Text()));
  struct stat status {};
  if (::fstat(fd, &status) == 0 && (status.st_mode & 077) != 0) ::fchmod(fd, status.st_mode & 0700);
  return sys::UniqueFd(fd);
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::Errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Seeds `digest` with the bytes a part file already holds; their count.
Result<int64_t> SeedFromPart(const std::filesystem::path& path, Sha256& digest) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(fmt::format("reopen partial: {}", errors::Errno(errno).Text()));
  sys::UniqueFd owned(fd);
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("seed digest: {}", errors::Errno(errno).Text()));
    }
    if (n == 0) return total;
    digest.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    total += n;
  }
}

int64_t PartSize(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_size;
}

// The size a 416 answer names in "Content-Range: bytes */<size>"; -1 when it
// names none.
int64_t UnsatisfiedRangeSize(const netproxy::Headers& header) {
  const std::string range = header.Get("Content-Range");
  const std::string_view prefix = "bytes */";
  if (!range.starts_with(prefix)) return -1;
  int64_t size = 0;
  for (const char c : range.substr(prefix.size())) {
    if (c < '0' || c > '9') return -1;
    size = size * 10 + (c - '0');
  }
  return size;
}

}  // namespace

netproxy::Client DirectClient(std::chrono::nanoseconds timeout) {
  return netproxy::Client(SharedTransport(), timeout,
                          [](netproxy::Request& next, std::span<const netproxy::Request> via) -> Result<void> {
                            // `via` holds the original request and every hop so far.
                            if (via.size() > static_cast<std::size_t>(kMaxRedirects)) {
                              return Fail(fmt::format("stopped after {} redirects", kMaxRedirects));
                            }
                            return RequireHTTPS(next.url);
                          });
}

Result<Downloaded> StreamToPart(const ctx::Context& context, const netproxy::Client& client, const std::string& url,
                                const std::filesystem::path& part, int64_t known_size,
                                std::chrono::nanoseconds limit, const DownloadProgress& progress) {
  ctx::Cancelable bounded = ctx::WithTimeout(context, limit);
  struct Cancel {
    ctx::Canceler c;
    ~Cancel() { c(); }
  } cancel_on_exit{bounded.cancel};

  for (int attempt = 0;; ++attempt) {
    Sha256 digest;
    int64_t offset = PartSize(part);
    if (offset > 0 && known_size >= 0 && offset > known_size) {
      (void)::unlink(part.c_str());  // Stale: longer than the asset.
      offset = 0;
    }
    if (offset > 0) offset = TRY(SeedFromPart(part, digest));

    std::vector<std::pair<std::string, std::string>> headers = {{"Accept", "*/*"}, {"Cache-Control", "no-cache"}};
    if (offset > 0) headers.emplace_back("Range", fmt::format("bytes={}-", offset));
    netproxy::Response response = TRY(Send(bounded.context, client, "GET", url, headers));

    int64_t total = -1;
    if (response.status == 200) {
      if (offset > 0) {
        digest = Sha256();
        offset = 0;
      }
      total = response.content_length;
    } else if (response.status == 206) {
      total = response.content_length >= 0 ? response.content_length + offset : -1;
    } else if (response.status == 416) {
      const int64_t size = UnsatisfiedRangeSize(response.header);
      if (offset > 0 && size == offset) {
        progress(offset, offset);
        return Downloaded{offset, digest.HexDigest()};
      }
      // The server does not confirm the part as the whole asset.
      (void)::unlink(part.c_str());
      if (attempt == 0) continue;
      return Fail(fmt::format("HTTP {}", response.status));
    } else {
      return Fail(fmt::format("HTTP {}", response.status));
    }

    sys::UniqueFd file = TRY(OpenPrivatePart(part, offset));
    std::string buf(kChunk, '\0');
    int64_t count = offset;
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      Result<size_t> n = response.body->Read(std::span<char>(buf.data(), buf.size()));
      if (!n.has_value()) return Fail(n.error());
      if (*n == 0) break;
      const std::string_view chunk(buf.data(), *n);
      TRY(WriteAll(file.get(), chunk));
      digest.Update(chunk);
      count += static_cast<int64_t>(*n);
      if (const auto now = std::chrono::steady_clock::now(); now - last >= kProgressEvery) {
        last = now;
        progress(count, total);
      }
    }
    progress(count, total);
    TRY(file.Close());
    return Downloaded{count, digest.HexDigest()};
  }
}

Result<std::string> ParseSha256Doc(std::string_view doc, std::string_view asset) {
  std::size_t start = 0;
  while (start <= doc.size()) {
    std::size_t end = doc.find('\n', start);
    if (end == std::string_view::npos) end = doc.size();
    const std::string line = TrimSpace(doc.substr(start, end - start));
    start = end + 1;
    const std::size_t sep = line.find("  ");
    if (line.empty() || sep == std::string::npos) continue;
    std::string name = TrimSpace(std::string_view(line).substr(sep + 2));
    if (name.starts_with('*')) name.erase(0, 1);
    if (name == asset) return line.substr(0, sep);
  }
  return Fail(fmt::format("asset {} not found in checksum doc", asset));
}

Result<std::string> LookupSha256Doc(const ctx::Context& context, const netproxy::Client& client,
                                    const std::string& url, const std::string& asset) {
  Result<netproxy::Response> got = Send(context, client, "GET", url, {});
  if (!got.has_value()) return Fail(errors::Wrap(got.error(), fmt::format("fetch checksum doc {}", url)));
  if (got->status < 200 || got->status > 299) return Fail(fmt::format("fetch checksum doc {}: HTTP {}", url, got->status));
  std::string body;
  std::string buf(64 * 1024, '\0');
  while (body.size() < kChecksumDocLimit) {
    Result<size_t> n = got->body->Read(std::span<char>(buf.data(), buf.size()));
    if (!n.has_value()) return Fail(errors::Wrap(n.error(), fmt::format("read checksum doc {}", url)));
    if (*n == 0) break;
    body.append(buf.data(), std::min(*n, kChecksumDocLimit - body.size()));
  }
  Result<std::string> hash = ParseSha256Doc(body, asset);
  if (!hash.has_value()) return Fail(errors::Wrap(hash.error(), fmt::format("parse checksum doc {}", url)));
  return hash;
}


namespace {

int Percent(int64_t bytes, int64_t total) { return total > 0 ? static_cast<int>(bytes * 100 / total) : -1; }

}  // namespace

// The member checksums.txt of a gzip-compressed tar archive, read up to 1 MiB.
Result<std::string> ExtractChecksumsTxt(std::string_view tarball) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  struct Closer {
    struct archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  if (archive_read_open_memory(a, tarball.data(), tarball.size()) != ARCHIVE_OK) {
    return Fail(fmt::format("gzip open: {}", archive_error_string(a) ? archive_error_string(a) : "unreadable"));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return Fail("checksums.txt not present in tarball");
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Fail(fmt::format("tar read: {}", archive_error_string(a) ? archive_error_string(a) : "bad archive"));
    }
    std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name != "checksums.txt") continue;
    std::string text;
    char buf[65536];
    while (text.size() < kChecksumDocLimit) {
      const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) return Fail(fmt::format("read checksums.txt: {}", archive_error_string(a)));
      if (n == 0) break;
      text.append(buf, std::min(static_cast<std::size_t>(n), kChecksumDocLimit - text.size()));
    }
    return text;
  }
}

void SetSharedTransportForTest(std::shared_ptr<netproxy::RoundTripper> transport) {
  std::lock_guard<std::mutex> lock(TransportMu());
  TransportSlot() = std::move(transport);
}

void SetDiskFreeForTest(std::function<Result<uint64_t>(const std::filesystem::path&)> query) {
  DiskFreeSlot() = std::move(query);
}

Result<void> Task::StageResolve(const ctx::Context& context) {
  Result<profiles::PlatformMatch> platform = profiles::ResolvePlatform(profile_);
  if (!platform.has_value()) {
    return Fail(NewCodedError(installresult::kCodePreflightUnsupportedPlatform, installresult::kStageResolve,
                              platform.error()));
  }
  std::string cdn = opts_.preferred_cdn_id;
  if (cdn.empty()) {
    for (const std::string& name : profile_.sources.priority) {
      const auto it = profile_.sources.defs.find(name);
      if (it != profile_.sources.defs.end() && !it->second.preferred_cdn_id.empty()) {
        cdn = it->second.preferred_cdn_id;
        break;
      }
    }
  }
  if (cdn == lanes::kCDNChina) {
    std::stable_partition(profile_.sources.priority.begin(), profile_.sources.priority.end(),
                          [](const std::string& name) { return name == "npmmirror_binary"; });
  }
  int tried = 0;
  std::optional<Error> last;
  for (const std::string& name : profile_.sources.priority) {
    if (!opts_.force_source.empty() && name != opts_.force_source) continue;
    const auto it = profile_.sources.defs.find(name);
    if (it == profile_.sources.defs.end()) continue;
    Result<ResolvedAsset> asset = [&]() -> Result<ResolvedAsset> {
      const std::string& kind = it->second.kind;
      if (kind == "own_cdn" || kind == "node_dist" || kind == "github_release" || kind == "npmmirror_binary") {
        return ResolveDirectLike(context, name, it->second, *platform);
      }
      if (kind == "lark_cli_mirror" || kind == "officecli_mirror") return resolveOfficeCLIMirror(name, it->second, *platform);
      return Fail(fmt::format("unknown source kind {}", quote::Quote(kind)));
    }();
    if (asset.has_value()) {
      resolved_asset_ = std::move(*asset);
      ledger_->Append(installresult::kStageResolve, installresult::kTierInfo, "resolved",
                      nlohmann::json{{"source", resolved_asset_->SourceUsed()},
                                     {"asset", resolved_asset_->asset_name},
                                     {"version", resolved_asset_->version},
                                     {"url", resolved_asset_->url}});
      return Ok();
    }
    EmitEvent(installresult::kStageResolve, installresult::kTierWarn,
              fmt::format("source {} failed: {}", name, asset.error().Text()), 0, 0, 0);
    ledger_->Append(installresult::kStageResolve, installresult::kTierWarn,
                    fmt::format("source {}: {}", name, asset.error().Text()));
    ++tried;
    last = asset.error();
  }
  if (tried > 0) {
    return Fail(NewCodedError(installresult::kCodeSourceAllDown, installresult::kStageResolve,
                              errors::WrapText(fmt::format("all {} sources failed, last: {}", tried, last->Text()),
                                               *last)));
  }
  return Fail(NewCodedError(installresult::kCodeSourceResolveFail, installresult::kStageResolve,
                            Error(fmt::format("no source matched force_source {}", quote::Quote(opts_.force_source)))));
}

Result<ResolvedAsset> Task::ResolveDirectLike(const ctx::Context& context, const std::string& name,
                                              const profiles::SourceDef& def,
                                              const profiles::PlatformMatch& platform) {
  const std::string& vtag = profile_.expect.version;
  if (vtag.empty()) {
    return Fail(
        "expect.version empty (profile pins must be resolved before engine run; track_latest resolution not "
        "implemented)");
  }
  const std::string version = vtag.starts_with('v') ? vtag.substr(1) : vtag;
  const std::string ext = platform.extension.starts_with('.') ? platform.extension.substr(1) : platform.extension;
  const std::string asset_name = ExpandDirect(def.asset_template, version, vtag, platform.token, ext);
  if (asset_name.empty()) return Fail(fmt::format("asset_template {} did not expand", quote::Quote(def.asset_template)));
  std::string base = ExpandDirect(def.base_url, version, vtag, platform.token, ext);
  while (base.ends_with('/')) base.pop_back();
  const std::string url = base + "/" + asset_name;

  const netproxy::Client client = DirectClient(opts_.resolve_timeout);
  Result<netproxy::Response> head = Send(context, client, "HEAD", url, {});
  if (!head.has_value()) return Fail(errors::Wrap(head.error(), fmt::format("HEAD {}", url)));
  if (head->status < 200 || head->status > 299) return Fail(fmt::format("HEAD {}: HTTP {}", url, head->status));

  ResolvedAsset asset;
  asset.source_name = name;
  asset.url = url;
  asset.asset_name = asset_name;
  asset.size = head->content_length;
  asset.version = vtag;
  asset.profile_id = profile_.id;
  if (def.checksum == "sha256sums" || def.checksum == "shasums256") {
    asset.checksum_url = ExpandDirect(def.checksum_url, version, vtag, platform.token, platform.extension);
  } else if (def.checksum == "npm_checksums_txt") {
    if (def.checksum_embedded_url.empty()) {
      return Fail(fmt::format("source {} declares npm_checksums_txt without checksum_embedded_url", name));
    }
    asset.checksum_url = lanes::SubstituteAssetTemplate(def.checksum_embedded_url, {{"version", version}});
  } else {
    return Fail(fmt::format("unknown checksum strategy {} for source {}", quote::Quote(def.checksum), name));
  }
  return asset;
}

Result<void> Task::StagePreflight(const ctx::Context& /*context*/) {
  const auto coded = [](std::string_view code, Error cause) {
    return Fail(NewCodedError(code, installresult::kStagePreflight, std::move(cause)));
  };
  if (!resolved_asset_) return coded(installresult::kCodeSourceResolveFail, Error("preflight reached before resolve"));
  const int64_t size = resolved_asset_->size;
  if (size > 0) {
    // A failed query is unknown and lets the install go on; an answer of 0
    // bytes means the volume is full.
    std::filesystem::path probe = dest_root_;
    std::error_code ec;
    while (!probe.empty() && !std::filesystem::exists(probe, ec) && probe != probe.parent_path()) {
      probe = probe.parent_path();
    }
    Result<uint64_t> free_bytes = DiskFreeBytes(probe);
    const uint64_t required = 2 * static_cast<uint64_t>(size);
    if (free_bytes.has_value() && *free_bytes < required + kSafetyMargin) {
      return coded(installresult::kCodePreflightDiskFull,
                   Error(fmt::format("dest {} free {} < required {} (+16MiB safety)", dest_root_.string(), *free_bytes,
                                     required)));
    }
  }
  for (const std::filesystem::path& dir : {dest_root_, dest_root_ / ".managed-v2", work_dir_}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return coded(installresult::kCodePreflightPermission, Error(fmt::format("mkdir {}: {}", dir.string(), ec.message())));
    const std::filesystem::path probe = dir / ".wprobe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::write(fd, "x", 1) != 1) {
      const Error cause = errors::Errno(errno);
      if (fd >= 0) ::close(fd);
      return coded(installresult::kCodePreflightPermission,
                   errors::WrapText(fmt::format("probe write {}: {}", dir.string(), cause.Text()), cause));
    }
    ::close(fd);
    (void)::unlink(probe.c_str());  // A probe left behind is harmless.
  }
  return Ok();
}

Result<void> Task::StageAcquire(const ctx::Context& context) {
  const auto coded = [](std::string_view code, Error cause) {
    return Fail(NewCodedError(code, installresult::kStageAcquire, std::move(cause)));
  };
  if (!resolved_asset_) return coded(installresult::kCodeSourceResolveFail, Error("acquire reached before resolve"));
  ResolvedAsset& asset = *resolved_asset_;
  const std::filesystem::path staging = work_dir_ / "staging";
  std::error_code ec;
  std::filesystem::create_directories(staging, ec);
  if (ec) return coded(installresult::kCodeAcquireCorruptPartial, Error(ec.message()));
  const auto def = profile_.sources.defs.find(asset.source_name);
  if (def == profile_.sources.defs.end()) {
    return coded(installresult::kCodeAcquireCorruptPartial,
                 Error(fmt::format("resolved asset claims unknown source {}", asset.source_name)));
  }
  if (def->second.kind == "officecli_mirror" || def->second.kind == "lark_cli_mirror") {
    return acquireOfficeCLIMirror(context, def->second, asset, staging);
  }
  const std::string name = Sha256Hex(asset.url).substr(0, 16);
  const std::filesystem::path part = staging / (name + ".part");
  const std::filesystem::path payload = staging / (name + ".payload");
  const netproxy::Client client = DirectClient(std::chrono::nanoseconds{0});
  Result<Downloaded> got =
      StreamToPart(context, client, asset.url, part, asset.size, opts_.acquire_timeout, [&](int64_t bytes, int64_t total) {
        EmitEvent(installresult::kStageAcquire, installresult::kTierInfo, "downloading " + asset.asset_name,
                  Percent(bytes, total), bytes, total);
      });
  if (!got.has_value()) {
    // A cancelled run is reported as cancelled, not as a broken download; the
    // part stays for the next run either way.
    if (context.Done() && errors::Is(*context.Err(), ctx::ErrCanceled) && !IsTimeoutErr(got.error())) {
      return coded(installresult::kCodeCancelled, got.error());
    }
    if (IsTimeoutErr(got.error())) return coded(installresult::kCodeAcquireTimeout, got.error());
    return coded(installresult::kCodeAcquireCorruptPartial,
                 errors::Wrap(got.error(), fmt::format("acquire {}", asset.url)));
  }
  if (asset.size >= 0 && asset.size != got->bytes) {
    // A part whose size drifted from the asset's is no base to continue from.
    (void)::unlink(part.c_str());
    return coded(installresult::kCodeAcquireCorruptPartial,
                 Error(fmt::format("size drift: expected {} got {}", asset.size, got->bytes)));
  }
  asset.checksum = got->sha256;
  std::filesystem::rename(part, payload, ec);
  if (ec) return coded(installresult::kCodeAcquireCorruptPartial, Error(ec.message()));
  asset.staged = payload;
  ledger_->Append(installresult::kStageAcquire, installresult::kTierInfo, "acquired",
                  nlohmann::json{{"url", asset.url}, {"bytes", got->bytes}, {"sha256", asset.checksum},
                                 {"staged", payload.string()}});
  return Ok();
}

Result<void> Task::StageVerify(const ctx::Context& context) {
  const auto mismatch = [](Error cause) {
    return Fail(NewCodedError(installresult::kCodeVerifyChecksumMismatch, installresult::kStageVerify, std::move(cause)));
  };
  if (!resolved_asset_ || resolved_asset_->staged.empty()) {
    return mismatch(Error("verify reached before acquire (no staged payload)"));
  }
  const ResolvedAsset& asset = *resolved_asset_;
  const auto def = profile_.sources.defs.find(asset.source_name);
  if (def == profile_.sources.defs.end()) {
    return mismatch(Error(fmt::format("resolved asset claims unknown source {}", asset.source_name)));
  }
  Result<std::string> expected = [&]() -> Result<std::string> {
    const std::string& strategy = def->second.checksum;
    const netproxy::Client client = DirectClient(opts_.resolve_timeout);
    if (strategy == "sha256sums" || strategy == "shasums256") {
      return LookupSha256Doc(context, client, asset.checksum_url, asset.asset_name);
    }
    if (strategy == "npm_checksums_txt") {
      Result<netproxy::Response> got = Send(context, client, "GET", asset.checksum_url, {});
      if (!got.has_value()) {
        return Fail(errors::Wrap(got.error(), fmt::format("fetch npm checksums tarball {}", asset.checksum_url)));
      }
      if (got->status < 200 || got->status > 299) {
        return Fail(fmt::format("fetch npm checksums tarball {}: HTTP {}", asset.checksum_url, got->status));
      }
      Result<std::string> body = netproxy::ReadAll(*got->body, kNpmTarballLimit + 1);
      if (!body.has_value()) {
        return Fail(errors::Wrap(body.error(), fmt::format("read npm tarball {}", asset.checksum_url)));
      }
      if (body->size() > kNpmTarballLimit) body->resize(kNpmTarballLimit);
      Result<std::string> text = ExtractChecksumsTxt(*body);
      if (!text.has_value()) return Fail(errors::Wrap(text.error(), fmt::format("npm tarball {}", asset.checksum_url)));
      return ParseSha256Doc(*text, asset.asset_name);
    }
    if (strategy == "mirror_state") {
      if (asset.expected_checksum.empty()) return Fail("mirror transaction did not resolve an expected checksum");
      return asset.expected_checksum;
    }
    return Fail(fmt::format("unknown checksum strategy {}", quote::Quote(strategy)));
  }();
  if (!expected.has_value()) return mismatch(expected.error());
  if (!ascii::EqualFold(*expected, asset.checksum)) {
    return mismatch(Error(
        fmt::format("sha256 mismatch for {}: expected {} got {}", asset.asset_name, *expected, asset.checksum)));
  }
  ledger_->Append(installresult::kStageVerify, installresult::kTierInfo, "sha256 ok",
                  nlohmann::json{{"asset", asset.asset_name}, {"sha256", asset.checksum}});
  return Ok();
}

}  // namespace zolt::cliinstall::installtask
