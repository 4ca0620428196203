#pragma once
// The Node runtime an IM bridge runs with: the first candidate that really
// starts with `--experimental-strip-types`, the flag the bridge scripts need
// (older runtimes refuse it). Candidates, in order: the runtime in the bridge
// directory's `runtime`, the one in `weixin-bridge/runtime` beside the bridge
// directory, and `node` on PATH (absolute entries only).
//
//   BridgeNodeProbes probes;
//   auto node = ResolveWorkingNode(dir, [&](const std::string& n) { return probes.Probe(n); });
//
// Rejections are logged under the domain "weixin_bridge". Blocks on the
// probes; any thread.

#include <filesystem>
#include <functional>
#include <string>

#include "backend/adapters/sidecar/process_owner.h"
#include "backend/contract/errors/result.h"

namespace zolt::sidechannels::bridgecore {

// "the IM bridge is closed: the app is shutting down".
extern const Error ErrBridgeClosed;

// Runs the probes of one bridge; Close ends the running ones and refuses
// later ones. Thread-safety: any thread.
class BridgeNodeProbes {
 public:
  // Runs `node --experimental-strip-types --version` with its output
  // discarded, for at most 5 s. Errors: ErrBridgeClosed once closed (also
  // when the probe failed because of the close), "<file name> --version:
  // <cause>" when it did not start or did not exit with 0.
  Result<void> Probe(const std::string& node);
  // Kills running probes; no probe starts afterwards.
  void Close();

 private:
  sidecar::ProcessStartOwner owner_;
};

using NodeProbe = std::function<Result<void>(const std::string& node)>;

// The first candidate for `bridge_dir` that `probe` accepts, each distinct
// path probed once. Errors: ErrBridgeClosed as soon as a probe returns it;
// "no working Node runtime for the bridge (tried and rejected: <paths joined
// by ", ">)"; "no Node runtime found for the bridge (no bundled runtime and
// none on PATH)".
Result<std::string> ResolveWorkingNode(const std::filesystem::path& bridge_dir, const NodeProbe& probe);

}  // namespace zolt::sidechannels::bridgecore
