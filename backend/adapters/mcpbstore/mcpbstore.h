#pragma once
// The MCP bundle store: verified `.mcpb` bundles (zipped Node MCP servers)
// under `<root>/<capability>/<version>/`, one active generation per
// capability named by `<capability>/active.json`. A bundle is fetched from
// the release mirrors' `mcpb` lane, checked against the lane's SHA256SUMS,
// its archive rules and its manifest, given a receipt, moved into its version
// directory and then committed. A generation it displaces waits in a trash
// directory until the pointer is durable; the next operation puts it back,
// keeps it or drops it when a run was interrupted. After each commit old
// versions are swept, keeping the active one and its predecessor.
//
//   auto store = TRY(mcpbstore::New("", {}, nullptr, {}));
//   auto res = TRY(store->Ensure(ctx, {.Capability = "pdf-mcp", .Version = "1.2.0", .File = "pdf-mcp-1.2.0.mcpb"}));
//   launch("node", res.EntryPath);
//
// Thread-safety: any thread. Ensure calls for one capability, version and
// file share one operation (task "mcpbstore-ensure"); publish, commit and
// sweep of every store of one root are serialised by its write lock;
// ResolveInstalled takes no lock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/mirrorlane/acquire.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/delivery/delivery.h"

namespace zolt::netproxy {
class RoundTripper;
}

namespace zolt::mcpbstore {

// "mcpb ensure waiter released; operation still running".
extern const Error ErrWaitReleased;

using Timeouts = mirrorlane::StoreTimeouts;

struct Request {
  std::string Capability{};
  std::string Version{};
  std::string File{};
  delivery::RegionSnapshot Region{};  // Only Region and Fresh are read.
};

struct ManifestSummary {
  std::string ManifestVersion{};
  std::string Name{};
  std::string Version{};
  std::string EntryPoint{};
  std::string NodeCompat{};
};

struct Result {
  std::string Capability{};
  std::string Version{};
  bool Committed = false;
  bool AlreadyInstalled = false;
  std::string EntryPath{};
  std::string GenerationDir{};
  std::string SHA256{};
  ManifestSummary Manifest{};
  std::string SourceUsed{};     // "mcpb_mirror/<cdn id>".
  std::string PostCommitErr{};  // Cleanup failures after a successful commit.

  bool Installed() const { return Committed || AlreadyInstalled; }
};

struct Installed {
  std::string Capability{};
  std::string Version{};
  std::string File{};
  std::string GenerationDir{};
  std::string EntryPath{};
  std::string SHA256{};
  ManifestSummary Manifest{};
  std::string CommittedAt{};
};

// An Ensure failure: Code (MCPB_BAD_REQUEST, MCPB_ACQUIRE_NETWORK,
// MCPB_VERIFY_INTEGRITY, MCPB_STORE_IO, MCPB_WAIT_RELEASED) and the cause.
using EnsureError = mirrorlane::CodedError;
using mirrorlane::CodeOf;

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Makes the named bundle the active generation of its capability. Errors
  // are always EnsureErrors.
  zolt::Result<Result> Ensure(const ctx::Context& context, const Request& req);
  // The capability's active generation when it is valid. No lock; writes nothing.
  std::optional<Installed> ResolveInstalled(std::string_view capability) const;

  // Test seams: a function called at the named points of an attempt
  // ("extracted", "displaced", "published", "committed"); the stale cut-off.
  void SetCrashPointForTest(std::function<void(std::string_view point)> hook);
  void SetStaleBeforeForTest(std::filesystem::file_time_type before);

  struct Impl;

 private:
  friend zolt::Result<std::unique_ptr<Store>> New(std::string root, const std::map<std::string, std::string>& loopback,
                                                   std::shared_ptr<netproxy::RoundTripper> transport, Timeouts timeouts);
  explicit Store(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // Shared with the operation tasks.
};

// A store at `root` (empty: `<agent home>/mcpb`); origins and transport as
// the ffmpeg store's. Touches no file.
zolt::Result<std::unique_ptr<Store>> New(std::string root, const std::map<std::string, std::string>& loopback,
                                         std::shared_ptr<netproxy::RoundTripper> transport, Timeouts timeouts);

}  // namespace zolt::mcpbstore
