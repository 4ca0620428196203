#pragma once
// The mirror engine: one lane transaction against one CDN. It reads the lane
// state, picks the release and asset, checks the release's completion marker
// and checksum list against the lane contract and, when asked, downloads the
// archive into an owner-only temporary file while hashing it, accepting it
// only when its size and SHA-256 equal what the lane state promised. Every
// request, and every redirect (at most three), stays inside the approved
// origin and the lane's prefix.
//
// Thread-safety: an engine is immutable after construction; transactions may
// run on any thread, one per caller at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/cliinstall/installtask/task.h"
#include "backend/adapters/cliinstall/lanes/lane_contract.h"
#include "backend/adapters/mirrorlane/mirrorlane.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/sys/file.h"

namespace zolt::netproxy {
class RoundTripper;
}

namespace zolt::cliinstall::installtask {

// Read caps of the small lane files.
inline constexpr int64_t kMirrorMetadataCap = 8 * 1024 * 1024;
inline constexpr int64_t kMirrorMarkerCap = 1024 * 1024;
inline constexpr int64_t kMirrorSumsCap = 256 * 1024;
// Prefix of the archive's temporary file in the system's temporary directory.
inline constexpr std::string_view kMirrorArchiveTempPrefix = "zolt-mirror-attempt-";

// The outcome of one transaction.
struct MirrorTransaction {
  std::string lane;
  std::string tag;
  std::string asset;
  int64_t size = 0;
  std::string sha256;
  std::string source_used;
  std::string archive_path;  // Download only; the caller owns the file.
  bool force_update = false;
};

class MirrorEngine {
 public:
  // Makes the owner-only temporary file an archive is written to.
  using TempFactory = std::function<Result<sys::File>()>;

  MirrorEngine(lanes::LaneContract contract, std::map<std::string, mirrorlane::Origin> origins,
               std::shared_ptr<netproxy::RoundTripper> transport, MirrorTimeouts timeouts, TempFactory new_archive_temp);

  // One transaction on CDN `cdn_id` (an id without an approved origin fails
  // like a zero origin). `asset_name` may still hold "{version}"; empty picks
  // the contract's first asset. Without `download` no temporary file is made.
  Result<MirrorTransaction> Attempt(const ctx::Context& context, std::string_view cdn_id, std::string_view asset_name,
                                    bool download) const;

  const lanes::LaneContract& contract() const { return contract_; }
  // The URL of `segments` under the lane on CDN `cdn_id` (Origin::ObjectURL).
  Result<std::string> LaneURL(std::string_view cdn_id, const std::vector<std::string>& segments) const;

 private:
  struct Archive {
    std::string path;
    int64_t bytes = 0;
    std::string sha256;
  };
  Result<std::string> Fetch(const ctx::Context& context, const mirrorlane::Origin& origin, const std::string& url,
                            std::string_view accept, int64_t cap) const;
  const mirrorlane::Origin& OriginOf(std::string_view cdn_id) const;
  Result<Archive> FetchArchive(const ctx::Context& context, const mirrorlane::Origin& origin, const std::string& url,
                               int64_t expected, int64_t cap) const;

  lanes::LaneContract contract_;
  std::map<std::string, mirrorlane::Origin> origins_;
  std::shared_ptr<netproxy::RoundTripper> transport_;
  MirrorTimeouts timeouts_;
  TempFactory new_archive_temp_;
};

// The engine of the production CDNs: origins from the contract's
// ApprovedOrigins through ProductionOrigin (one that fails stays empty, so its
// CDN fails every request), the program-wide mirror transport, and temporary
// archives "zolt-mirror-attempt-<16 hex>" in the system's temporary directory.
MirrorEngine NewProductionMirrorEngine(lanes::LaneContract contract, MirrorTimeouts timeouts);

// The temporary-archive factory of production engines.
MirrorEngine::TempFactory SystemTempArchiveFactory();

}  // namespace zolt::cliinstall::installtask
