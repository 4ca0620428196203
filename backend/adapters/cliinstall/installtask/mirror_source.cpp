// The mirror install source: the officecli_mirror and lark_cli_mirror kinds
// install from the maker's CDN lanes through the mirror engine, trying the
// preferred CDN first and recording each CDN that fails as a warning.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/adapters/cliinstall/installtask/mirror_engine.h"
#include "backend/adapters/cliinstall/installtask/task.h"
#include "backend/primitives/netproxy/transport.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/secretfile/secretfile.h"
#include "backend/primitives/sha256/sha256.h"

namespace zolt::cliinstall::installtask {
namespace {

struct TestLane {
  lanes::LaneContract contract;
  std::shared_ptr<netproxy::RoundTripper> transport;
};

// Lanes registered by tests, by profile id. Guarded by TestLanesMu.
std::map<std::string, TestLane>& TestLanes() {
  static std::map<std::string, TestLane> lanes;  // One registry for the process's tests.
  return lanes;
}
std::mutex& TestLanesMu() {
  static std::mutex mu;  // Guards TestLanes.
  return mu;
}

bool IsMirrorKind(std::string_view kind) { return kind == "officecli_mirror" || kind == "lark_cli_mirror"; }

// The asset name as resolved: only {platform} and {ext} (with its dot) filled.
std::string MirrorAssetName(const profiles::SourceDef& def, const profiles::PlatformMatch& platform) {
  return lanes::SubstituteAssetTemplate(def.asset_template, {{"platform", platform.token}, {"ext", platform.extension}});
}

Error Coded(std::string_view code, Error cause) {
  return installresult::NewCodedError(code, installresult::kStageAcquire, std::move(cause));
}

}  // namespace

void SetMirrorLaneForTest(const std::string& profile_id, std::optional<lanes::LaneContract> contract,
                          std::shared_ptr<netproxy::RoundTripper> transport) {
  std::lock_guard lock(TestLanesMu());
  if (!contract) {
    TestLanes().erase(profile_id);
    return;
  }
  TestLanes().insert_or_assign(profile_id, TestLane{std::move(*contract), std::move(transport)});
}

std::filesystem::path mirrorPartPath(const std::filesystem::path& dir, std::string_view url) {
  return dir / (sha256::Sha256Hex(url).substr(0, 16) + ".part");
}

Result<void> copyVerifiedArchive(const std::filesystem::path& source, const std::filesystem::path& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(errors::PathErrno("open", source.string(), errno));
  struct CloseIn {
    int fd;
    ~CloseIn() { ::close(fd); }
  } close_in{in};
  sys::File out = TRY(secretfile::Create(destination));
  Result<void> copied = [&]() -> Result<void> {
    char buf[256 * 1024];
    while (true) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(errors::PathErrno("read", source.string(), errno));
      if (n == 0) return Ok();
      TRY(out.Write(std::string_view(buf, static_cast<size_t>(n))));
    }
  }();
  Result<void> closed = out.Close();
  TRY(copied);
  return closed;
}

Result<ResolvedAsset> Task::resolveOfficeCLIMirror(const std::string& name, const profiles::SourceDef& def,
                                                   const profiles::PlatformMatch& platform) const {
  const std::string asset_name = MirrorAssetName(def, platform);
  if (def.kind != "lark_cli_mirror" &&
      std::find(def.expected_assets.begin(), def.expected_assets.end(), asset_name) == def.expected_assets.end()) {
    return Fail(fmt::format("non-whitelisted asset {}", quote::Quote(asset_name)));
  }
  ResolvedAsset asset;
  asset.source_name = name;
  asset.asset_name = asset_name;
  asset.size = -1;
  asset.profile_id = profile_.id;
  return asset;
}

Result<MirrorEngine> Task::mirrorEngine(const profiles::SourceDef& /*def*/) const {
  {
    std::lock_guard lock(TestLanesMu());
    const auto registered = TestLanes().find(profile_.id);
    if (registered != TestLanes().end()) {
      const TestLane& lane = registered->second;
      std::map<std::string, mirrorlane::Origin> origins = TRY(mirrorlane::TestOrigins(lane.contract.ApprovedOrigins()));
      std::shared_ptr<netproxy::RoundTripper> transport =
          lane.transport ? lane.transport : std::make_shared<netproxy::Transport>();
      return MirrorEngine(lane.contract, std::move(origins), mirrorlane::OwnerTransport(std::move(transport)),
                          mirror_timeouts_, SystemTempArchiveFactory());
    }
  }
  std::optional<lanes::LaneContract> contract = lanes::ContractForProfile(profile_.id);
  if (!contract) return Fail(fmt::format("profile {} has no registered mirror lane contract", quote::Quote(profile_.id)));
  return NewProductionMirrorEngine(std::move(*contract), mirror_timeouts_);
}

Result<std::vector<std::string>> Task::officeCLIMirrorCDNOrder(const profiles::SourceDef& def) const {
  const std::string preferred = FastPathCDNID();
  if (!def.cdns.contains(preferred)) return Fail(fmt::format("preferred CDN {} not declared", quote::Quote(preferred)));
  if (preferred == lanes::kCDNChina) return std::vector<std::string>{std::string(lanes::kCDNChina), std::string(lanes::kCDNGlobal)};
  return std::vector<std::string>{std::string(lanes::kCDNGlobal), std::string(lanes::kCDNChina)};
}

Result<std::string> Task::latestMirrorProductVersion(const ctx::Context& context) const {
  const profiles::PlatformMatch platform = TRY(profiles::ResolvePlatform(profile_));
  for (const std::string& name : profile_.sources.priority) {
    const auto def = profile_.sources.defs.find(name);
    if (def == profile_.sources.defs.end() || !IsMirrorKind(def->second.kind)) continue;
    const std::string asset_name = MirrorAssetName(def->second, platform);
    Result<std::vector<std::string>> order = officeCLIMirrorCDNOrder(def->second);
    if (!order) continue;
    const MirrorEngine engine = TRY(mirrorEngine(def->second));
    for (const std::string& cdn : *order) {
      Result<MirrorTransaction> tx = engine.Attempt(context, cdn, asset_name, false);
      if (tx) return engine.contract().ProductVersion(tx->tag);
    }
  }
  return Fail("all mirror metadata transactions failed");
}

void Task::recordMirrorFallback(std::string_view cdn_id, const Error& err) {
  EmitEvent(installresult::kStageAcquire, installresult::kTierWarn,
            fmt::format("Office CLI CDN {} transaction failed: {}", cdn_id, err.Text()), -1, 0, 0);
}

Result<void> Task::acquireOfficeCLIMirror(const ctx::Context& context, const profiles::SourceDef& def,
                                          ResolvedAsset& asset, const std::filesystem::path& staging) {
  Result<std::vector<std::string>> order = officeCLIMirrorCDNOrder(def);
  if (!order) return Fail(Coded(installresult::kCodeSourceAllDown, order.error()));
  Result<MirrorEngine> engine = mirrorEngine(def);
  if (!engine) return Fail(Coded(installresult::kCodeSourceAllDown, engine.error()));

  std::vector<std::string> failures;
  for (const std::string& cdn : *order) {
    Result<MirrorTransaction> tx = engine->Attempt(context, cdn, asset.asset_name, true);
    if (!tx) {
      if (auto ended = context.Err()) return Fail(Coded(installresult::kCodeCancelled, *ended));
      recordMirrorFallback(cdn, tx.error());
      failures.push_back(cdn + ": " + tx.error().Text());
      continue;
    }
    // Step 3 builds the archive's URL again, as the transaction fetched it.
    Result<std::string> url = engine->LaneURL(cdn, {"releases", tx->tag, tx->asset});
    if (!url) {
      (void)::unlink(tx->archive_path.c_str());
      recordMirrorFallback(cdn, url.error());
      failures.push_back(cdn + ": " + url.error().Text());
      continue;
    }
    std::filesystem::path staged = mirrorPartPath(staging, *url);
    staged.replace_extension(".payload");
    if (::unlink(staged.c_str()) != 0 && errno != ENOENT) {
      const Error err = errors::PathErrno("remove", staged.string(), errno);
      (void)::unlink(tx->archive_path.c_str());
      return Fail(Coded(installresult::kCodeAcquireCorruptPartial, err));
    }
    if (::rename(tx->archive_path.c_str(), staged.c_str()) != 0) {
      // Across file systems (a separate temporary directory) the archive is copied.
      Result<void> copied = copyVerifiedArchive(tx->archive_path, staged);
      (void)::unlink(tx->archive_path.c_str());
      if (!copied) {
        (void)::unlink(staged.c_str());
        return Fail(Coded(installresult::kCodeAcquireCorruptPartial,
                          errors::WrapText("promote verified archive: " + copied.error().Text(), copied.error())));
      }
    }
    Result<std::string> version = engine->contract().ProductVersion(tx->tag);
    if (!version) {
      (void)::unlink(staged.c_str());
      return Fail(Coded(installresult::kCodeAcquireCorruptPartial, version.error()));
    }
    asset.source_id = cdn;
    asset.url = *url;
    asset.version = *version;
    asset.size = tx->size;
    asset.expected_checksum = tx->sha256;
    asset.checksum = tx->sha256;
    asset.force_update = tx->force_update;
    asset.staged = staged;
    return Ok();
  }
  std::string joined;
  for (const std::string& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
  return Fail(Coded(installresult::kCodeSourceAllDown, Error("all Office CLI CDN transactions failed: " + joined)));
}

}  // namespace zolt::cliinstall::installtask
