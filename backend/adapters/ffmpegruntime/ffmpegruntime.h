#pragma once
// The ffmpeg runtime store: one verified pair of executables, ffmpeg and
// ffprobe, in `<root>/bin`, fetched as a zip bundle from the release mirrors'
// `ffmpeg` lane, checked against the lane's SHA256SUMS, its archive rules and
// its manifest, and published by renames with the previous pair kept aside
// until the new `active.json` is durable. A crash at any point leaves a state
// the next operation recovers from.
//
//   auto store = TRY(ffmpegruntime::New("", {}, nullptr, "", "", {}));
//   ffmpegruntime::Result res = TRY(store->Ensure(ctx, {.Version = "9.0.1-zolt.1", .Region = snapshot}));
//   if (res.Installed()) run(res.Ffmpeg);
//
// Thread-safety: a Store may be used from any thread. Ensure calls for one
// version and target share one operation (task "ffmpegruntime-ensure"); the
// publish steps of every store of one root are serialised by its write lock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/mirrorlane/acquire.h"
#include "backend/adapters/mirrorlane/mirrorlane.h"
#include "backend/adapters/mirrorlane/storefs.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/delivery/delivery.h"

namespace zolt::netproxy {
class RoundTripper;
}

namespace zolt::ffmpegruntime {

// "ffmpeg ensure waiter released; operation still running": a caller whose
// context ended before the operation did.
extern const Error ErrWaitReleased;

using Timeouts = mirrorlane::StoreTimeouts;

struct Request {
  std::string Version{};
  delivery::RegionSnapshot Region{};  // Only Region and Fresh are read.
};

struct Result {
  std::string Version;
  std::string File;
  bool Committed = false;
  bool AlreadyInstalled = false;
  std::string Ffmpeg;
  std::string Ffprobe;
  std::string BinDir;
  std::string SHA256;
  std::string SourceUsed;     // "ffmpeg_mirror/<cdn id>"; "" when nothing was fetched.
  std::string PostCommitErr;  // Cleanup failures after a successful commit.

  bool Installed() const { return Committed || AlreadyInstalled; }
};

struct Installed {
  std::string Version;
  std::string Target;
  std::string File;
  std::string SHA256;
  std::string BinDir;
  std::string Ffmpeg;
  std::string Ffprobe;
  std::string CommittedAt;
};

// An Ensure failure: Code (FFMPEG_BAD_REQUEST, FFMPEG_UNSUPPORTED_PLATFORM,
// FFMPEG_ACQUIRE_NETWORK, FFMPEG_VERIFY_INTEGRITY, FFMPEG_STORE_IO,
// FFMPEG_WAIT_RELEASED) and the cause. Text: code, ": ", the cause's text.
using EnsureError = mirrorlane::CodedError;
using mirrorlane::CodeOf;

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Makes `req.Version` the live pair, fetching and publishing it when
  // needed. The caller's context bounds only its own wait. Errors are always
  // EnsureErrors.
  zolt::Result<Result> Ensure(const ctx::Context& context, const Request& req);
  // The live install when it is valid (pointer and file sizes; nothing is
  // hashed). Takes no lock; writes nothing.
  std::optional<Installed> ResolveInstalled() const;

  const std::string& root() const;

  // Test seams: a function called at each named point of an attempt
  // ("extracted", "aside-partial", "renamed-first", "committed"), where a
  // test child kills itself; the time before which temporary directories
  // count as stale; a lower inflate budget.
  void SetCrashPointForTest(std::function<void(std::string_view point)> hook);
  void SetStaleBeforeForTest(std::filesystem::file_time_type before);
  void SetInflateCapForTest(int64_t cap);

 private:
  friend zolt::Result<std::unique_ptr<Store>> New(std::string root, const std::map<std::string, std::string>& loopback,
                                                   std::shared_ptr<netproxy::RoundTripper> transport, std::string goos,
                                                   std::string goarch, Timeouts timeouts);
  struct Impl;
  explicit Store(std::shared_ptr<Impl> impl);

  // Shared with the operation tasks, which may outlive this Store.
  std::shared_ptr<Impl> impl_;
};

// A store at `root` (empty: `<agent home>/ffmpeg`). An empty `loopback` map
// selects the production origins; a non-empty one is checked by TestOrigins.
// The transport passes through OwnerTransport. Empty `goos`/`goarch` mean
// the host's own. Touches no file.
zolt::Result<std::unique_ptr<Store>> New(std::string root, const std::map<std::string, std::string>& loopback,
                                         std::shared_ptr<netproxy::RoundTripper> transport, std::string goos,
                                         std::string goarch, Timeouts timeouts);

// `<agent_dir>/ffmpeg/bin`, whether or not anything is installed there.
std::string BinDir(std::string_view agent_dir);

struct Resolved {
  std::string Ffmpeg;
  std::string Ffprobe;
  std::string BinDir;
  std::string Version;
};
// The valid install of a default store at `<agent_dir>/ffmpeg`; nothing for
// an empty agent directory or no valid install.
std::optional<Resolved> ResolveWithAgentDir(std::string_view agent_dir);

}  // namespace zolt::ffmpegruntime
