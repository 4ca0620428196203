#pragma once
// The install task: one install of one managed command-line package. New
// builds it from an install profile and options; Run takes it, under a task
// lock and with an append-only ledger, through nine stages into the package's
// generation store: resolve, preflight, acquire, verify, place,
// runtime_provision, configure, validate, adopt. Before the walk Run repairs
// the store, and two fast paths end the run at once when the installed copy
// still matches the profile and passes its smoke commands.
//
// Direct sources (own_cdn, node_dist, github_release, npmmirror_binary) are
// fetched over HTTPS only, with at most three redirects, each checked. Mirror
// sources (officecli_mirror, lark_cli_mirror) run a lane transaction on the
// maker's two CDNs, the preferred one first (mirror_engine.h).
//
// Thread-safety: a Task is run once, on one thread; its emit callback may be
// called from that thread only. The toolchain gate may be set from any
// thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/adapters/cliinstall/installresult/install_result.h"
#include "backend/adapters/cliinstall/lanes/lane_contract.h"
#include "backend/adapters/cliinstall/opcoordinator/coordinator.h"
#include "backend/adapters/cliinstall/profiles/profile.h"
#include "backend/contract/clock/clock.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/http.h"

namespace zolt::cliinstall::genstore {
class GenerationStore;
class ValidatedGeneration;
class ValidatedSnapshot;
}  // namespace zolt::cliinstall::genstore

namespace zolt::cliinstall::ledger {
class Ledger;
}

namespace zolt::cliinstall::installtask {

class MirrorEngine;

struct Options {
  // Root of the package's store (<dest_root>/.managed-v2/<profile id>); empty:
  // the install root of the profile's dest.root.
  std::filesystem::path dest_root{};
  // Parent of the task's work directory; empty: <dest_root>/.tasks.
  std::filesystem::path work_root{};
  // Budget of the resolve-side network calls; not above zero: 20 s.
  std::chrono::nanoseconds resolve_timeout{0};
  // Budget of a download; not above zero: 10 min.
  std::chrono::nanoseconds acquire_timeout{0};
  std::function<void(const installresult::StageEvent&)> emit{};
  // When given (even empty), the base environment of the smoke commands in
  // place of the process environment.
  std::optional<std::vector<std::string>> child_env{};
  // Time source of the ledger, events and records; null: the system clock.
  // A given clock must outlive the task.
  const clock::Clock* now = nullptr;
  // Name of the work directory; empty: the profile id.
  std::string task_id_override{};
  // The only source the resolve stage may use; empty: any.
  std::string force_source{};
  // CDN id (cn or global) that mirror lanes try first.
  std::string preferred_cdn_id{};
  // Called before the place stage rebuilds a generation that active.json
  // names, so whatever runs from it can be stopped.
  std::function<Result<void>(const ctx::Context&, std::string_view generation_id)> before_referenced_rebuild{};
};

// Budgets handed to the mirror engine, computed from the caller's values
// before the direct-path defaults apply.
struct MirrorTimeouts {
  std::chrono::nanoseconds response_header{0};
  std::chrono::nanoseconds metadata_transaction{0};
  std::chrono::nanoseconds archive_idle{0};
  std::chrono::nanoseconds archive_operation{0};
};

// The asset the resolve stage chose; later stages fill the rest.
struct ResolvedAsset {
  std::string source_name;
  std::string source_id;  // Mirror: the CDN id that served the bytes.
  std::string url;
  std::string checksum;           // SHA-256 of the bytes received.
  std::string expected_checksum;  // Mirror: what the lane state promises.
  int64_t size = -1;              // -1 when unknown.
  std::string asset_name;
  std::string version;
  bool force_update = false;
  std::string checksum_url;
  std::string profile_id;
  std::filesystem::path staged;  // The downloaded payload.

  // <source name>, or <source name>/<source id>.
  std::string SourceUsed() const;
};

// The process-wide toolchain install gate: true allows installing tools. A
// null gate clears the slot (installing is then allowed).
using ToolchainInstallGate = std::function<bool()>;
void SetToolchainInstallGate(ToolchainInstallGate gate);

class Task final : public opcoordinator::CoordinatedTask {
 public:
  ~Task() override;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Runs the install once. The outcome always holds the task's result; its
  // error is set when the run did not end done.
  Outcome Run(const ctx::Context& context) override;

  const installresult::Result& result() const { return result_; }
  const profiles::Profile& profile() const { return profile_; }
  const Options& options() const { return opts_; }
  const MirrorTimeouts& mirror_timeouts() const { return mirror_timeouts_; }
  const std::filesystem::path& dest_root() const { return dest_root_; }
  const std::filesystem::path& work_dir() const { return work_dir_; }

  // Runs one smoke command (`args` after `executable`) within the profile's
  // smoke timeout and checks its combined output against `pattern` (empty:
  // exit status only). Errors are coded SMOKE_FAIL (or CANCELLED) of stage
  // validate; an empty argument list is the plain "smoke argv empty for <exe>".
  Result<void> RunSmokeExpect(const ctx::Context& context, const std::string& executable,
                              const std::vector<std::string>& args, const profiles::RegexpYAML& pattern);
  // The profile's full smoke vectors against `executable`.
  Result<void> RunFullSmokeBin(const ctx::Context& context, const std::string& executable);

  // The environment of every smoke command.
  std::vector<std::string> SmokeEnv() const;

 private:
  friend Result<std::unique_ptr<Task>> New(profiles::Profile profile, Options options);
  Task() = default;

  using SmokeRunner = std::function<Result<void>(const ctx::Context&, const std::vector<std::string>& args,
                                                 const profiles::RegexpYAML& pattern)>;
  struct FastPathHit;

  void EmitEvent(std::string_view stage, std::string_view tier, std::string message, int percent, int64_t bytes,
                 int64_t total);
  Error Classify(const ctx::Context& context, const Error& err, std::string_view stage);
  Result<void> Walk(const ctx::Context& context);
  Result<void> ReconcileBeforeRun();
  std::optional<FastPathHit> ProbeStoreFastPath(const ctx::Context& context, bool* store_exists);
  std::optional<FastPathHit> TryAdoptRecordFastPath(const ctx::Context& context);
  bool SourceCheck(std::string_view source_used) const;
  bool VersionCheck(const ctx::Context& context, std::string_view version);
  std::string FastPathCDNID() const;

  Result<void> StageResolve(const ctx::Context& context);
  Result<void> StagePreflight(const ctx::Context& context);
  Result<void> StageAcquire(const ctx::Context& context);
  Result<void> StageVerify(const ctx::Context& context);
  Result<void> StagePlace(const ctx::Context& context);
  Result<void> StageRuntimeProvision(const ctx::Context& context);
  Result<void> StageConfigure(const ctx::Context& context);
  Result<void> StageValidate(const ctx::Context& context);
  Result<void> StageAdopt(const ctx::Context& context);

  Result<ResolvedAsset> ResolveDirectLike(const ctx::Context& context, const std::string& name,
                                          const profiles::SourceDef& def, const profiles::PlatformMatch& platform);
  Result<void> ProvisionNode(const ctx::Context& context);

  // The mirror source (mirror_source.cpp).
  Result<ResolvedAsset> resolveOfficeCLIMirror(const std::string& name, const profiles::SourceDef& def,
                                               const profiles::PlatformMatch& platform) const;
  Result<MirrorEngine> mirrorEngine(const profiles::SourceDef& def) const;
  Result<std::vector<std::string>> officeCLIMirrorCDNOrder(const profiles::SourceDef& def) const;
  Result<std::string> latestMirrorProductVersion(const ctx::Context& context) const;
  Result<void> acquireOfficeCLIMirror(const ctx::Context& context, const profiles::SourceDef& def, ResolvedAsset& asset,
                                      const std::filesystem::path& staging);
  void recordMirrorFallback(std::string_view cdn_id, const Error& err);
  Result<void> RunFullSmoke(const ctx::Context& context, const SmokeRunner& runner);
  Result<std::string> MakeSmokeDir();

  profiles::Profile profile_;
  Options opts_;
  MirrorTimeouts mirror_timeouts_;
  const clock::Clock* clock_ = nullptr;
  std::optional<ResolvedAsset> resolved_asset_;
  std::filesystem::path dest_root_;
  std::filesystem::path work_dir_;
  std::unique_ptr<ledger::Ledger> ledger_;
  std::unique_ptr<genstore::GenerationStore> store_;
  std::string generation_id_;
  std::unique_ptr<genstore::ValidatedGeneration> validated_generation_;
  std::string placed_bin_;
  std::string placed_version_dir_;
  std::string bin_link_;
  std::string provisioned_node_bin_;
  installresult::Result result_;
};

// Builds a task: asks the toolchain gate, validates a copy of the profile and
// fills the defaults of the options. Errors: "cliinstall: toolchain
// installation is disabled by managed policy (toolchainInstallAllowed=false);
// what is already installed is untouched"; "profile %q: <cause>"; the install
// root's. Writes nothing on disk.
Result<std::unique_ptr<Task>> New(profiles::Profile profile, Options options);

// <root>/<runtime dir>, or <root>/runtimes for an empty name; "/" joins them.
std::string DestRuntimeDir(std::string_view root, std::string_view runtime_dir);

// `base` itself when `extra` is empty; otherwise base's entries followed by one
// KEY=VALUE per key of `extra` in ascending key order.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::map<std::string, std::string>& extra);

// The process environment through the managed_cli lane of the environment
// contract.
std::vector<std::string> ManagedCLIBaseEnv();

// The member checksums.txt of a gzip-compressed tar archive (the first whose
// base name it is), read up to 1 MiB. Errors: "gzip open: ...", "tar read:
// ...", "checksums.txt not present in tarball", "read checksums.txt: ...".
Result<std::string> ExtractChecksumsTxt(std::string_view tarball);

// The version as a generation directory segment: unchanged when it is 1 to 80
// of [A-Za-z0-9._-], not "." or "..", and no device name before its first
// "."; else "version-" and 12 hex digits of its SHA-256.
std::string SafeVersionDirSegment(std::string_view version);

// True when `version` ("v20.11.1", "18") has a major number of at least
// `minimum`; a minimum below 1 always passes.
bool VersionMeets(std::string_view version, int64_t minimum);

// Expands a Node archive (read as its name ends: .tar.gz, .tgz, .tar.xz or
// .zip) into `target` with the first entry's top folder stripped; bounded like
// every expansion, nothing outside `target`, links and special entries
// skipped, modes without special bits.
Result<void> ExtractNodeArchive(const std::filesystem::path& archive_path, const std::string& archive_name,
                                const std::filesystem::path& target);

// Test seams. The shared transport of the direct sources (tests trust the
// loopback mirror's own authority through it; null restores the program's
// own on next use) and the free-space query of preflight (empty restores it).
void SetSharedTransportForTest(std::shared_ptr<netproxy::RoundTripper> transport);
void SetDiskFreeForTest(std::function<Result<uint64_t>(const std::filesystem::path&)> query);
// Test seam: the mirror lane of `profile_id` is served by `contract`, whose
// ApprovedOrigins are loopback test origins, over `transport` (null: a plain
// transport); nullopt removes the registration.
void SetMirrorLaneForTest(const std::string& profile_id, std::optional<lanes::LaneContract> contract,
                          std::shared_ptr<netproxy::RoundTripper> transport = nullptr);

// The staged path of a mirror archive: `dir`, then 16 hex digits of the SHA-256
// of `url` and ".part" (the caller exchanges the suffix).
std::filesystem::path mirrorPartPath(const std::filesystem::path& dir, std::string_view url);
// Copies `source` to a new owner-only file `destination`.
Result<void> copyVerifiedArchive(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace zolt::cliinstall::installtask
