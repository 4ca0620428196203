// The stages after verification: place (the payload becomes a prepared
// generation), runtime provision (a system Node that is new enough),
// configure (the default configuration file) and adopt (the commit).
//
// Archives are expanded within bounds: at most 10,000 entries and 1 GiB in
// all, nothing outside the expansion area, and modes without setuid, setgid
// or sticky bits.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/genstore/layout.h"
#include "backend/adapters/cliinstall/genstore/payload_tree.h"
#include "backend/adapters/cliinstall/genstore/store.h"
#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/adapters/cliinstall/installtask/expand.h"
#include "backend/adapters/cliinstall/installtask/task.h"
#include "backend/adapters/cliinstall/ledger/ledger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/sha256/sha256.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::cliinstall::installtask {

using installresult::NewCodedError;
using installresult::ToCoded;

namespace {

constexpr std::chrono::seconds kNodeProbeTimeout{10};

bool IsPermission(const Error& err) { return errors::Is(err, errors::ErrPermission); }

// PLACE_UNWRITABLE when the cause is a refused permission, else PLACE_IN_USE.
Error PlaceFsError(const Error& cause) {
  return NewCodedError(IsPermission(cause) ? installresult::kCodePlaceUnwritable : installresult::kCodePlaceInUse,
                       installresult::kStagePlace, cause);
}

Error Unwritable(Error cause) {
  return NewCodedError(installresult::kCodePlaceUnwritable, installresult::kStagePlace, std::move(cause));
}

bool IsSafeVersionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

Result<void> MakeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(errors::PathErrno("mkdir", dir.string(), ec.value()));
  return Ok();
}

std::string BaseName(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  const std::size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Expands a tar.gz or zip into `area`; the path of the tool's binary relative
// to the area (a tar stops at the first one, a zip's last one counts), or "".
Result<std::string> ExpandArchive(const std::filesystem::path& archive_path, const std::filesystem::path& area,
                                  bool zip) {
  struct archive* a = archive_read_new();
  struct Closer {
    struct archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  if (zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  if (archive_read_open_filename(a, archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Fail(fmt::format("{} open: {}", zip ? "zip" : "gzip", archive_error_string(a)));
  }
  std::string found;
  int64_t entries = 0;
  int64_t budget = kMaxExpandedBytes;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(fmt::format("tar read: {}", archive_error_string(a)));
    if (++entries > kMaxArchiveEntries) return Fail("payload exceeds entry bound");
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    const std::filesystem::path target = TRY(SafeJoin(area, name));
    const mode_t type = archive_entry_filetype(entry);
    const mode_t mode = archive_entry_perm(entry) & 0777;
    if (type == AE_IFDIR) {
      TRY(MakeDirs(target));
      continue;
    }
    if (type != AE_IFREG && !(zip && type == AE_IFLNK)) continue;  // Links and devices are skipped.
    if (zip && type == AE_IFLNK) {
      // A zip's link entry becomes a plain file holding the link text.
      TRY(MakeDirs(target.parent_path()));
      const char* link = archive_entry_symlink(entry);
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) return Fail(errors::PathErrno("open", target.string(), errno));
      sys::UniqueFd file(fd);
      const std::string text = link ? link : "";
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return Fail(errors::PathErrno("write", target.string(), errno));
      }
      TRY(file.Close());
    } else {
      TRY(WriteEntryBody(a, target, mode, &budget));
    }
    const std::string base = BaseName(name);
    if (base == "lark-cli" || base == "lark-cli.exe") {
      found = target.lexically_relative(area.lexically_normal()).string();
      if (!zip) return found;
    }
  }
  return found;
}

Result<void> CopyFile(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(errors::PathErrno("open", from.string(), errno));
  sys::UniqueFd source(in);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) return Fail(errors::PathErrno("open", to.string(), errno));
  sys::UniqueFd dest(out);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::PathErrno("read", from.string(), errno));
    }
    if (n == 0) break;
    if (::write(out, buf, static_cast<std::size_t>(n)) != n) return Fail(errors::PathErrno("write", to.string(), errno));
  }
  ::fchmod(out, mode);
  return dest.Close();
}

}  // namespace

// The version as a directory name, or "version-" and 12 hex digits of its
// SHA-256 when it is not a safe one.
std::string SafeVersionDirSegment(std::string_view version) {
  bool safe = !version.empty() && version != "." && version != ".." && version.size() <= 80;
  for (const char c : version) safe = safe && IsSafeVersionChar(c);
  if (safe) {
    std::string stem(version.substr(0, version.find('.')));
    for (char& c : stem) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") safe = false;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9') {
      safe = false;
    }
  }
  if (safe) return std::string(version);
  return "version-" + sha256::Sha256Hex(version).substr(0, 12);
}

Result<void> Task::StagePlace(const ctx::Context& context) {
  if (!resolved_asset_ || resolved_asset_->staged.empty()) {
    return Fail(Unwritable(Error("place reached before acquire (no staged payload)")));
  }
  const ResolvedAsset& asset = *resolved_asset_;
  const std::filesystem::path root = dest_root_ / ".managed-v2" / profile_.id;
  genstore::GenerationStoreHooks hooks;
  hooks.on_repair = [this](std::string_view id, bool referenced) {
    ledger_->Append(installresult::kStagePlace, installresult::kTierInfo, "generation rebuilt in place",
                    nlohmann::json{{"generation_id", id}, {"referenced", referenced}});
  };
  if (opts_.before_referenced_rebuild) {
    hooks.before_referenced_repair = [this, &context](std::string_view id) -> Result<void> {
      ledger_->Append(installresult::kStagePlace, installresult::kTierInfo, "quiescing consumer before rebuild",
                      nlohmann::json{{"generation_id", id}});
      return opts_.before_referenced_rebuild(context, id);
    };
  }
  Result<genstore::GenerationStore> opened = genstore::NewGenerationStore(root, hooks);
  if (!opened.has_value()) return Fail(Unwritable(opened.error()));
  auto store = std::make_unique<genstore::GenerationStore>(std::move(*opened));

  const std::string source = asset.SourceUsed();
  std::string id = fmt::format("{}-{}", SafeVersionDirSegment(asset.version), asset.checksum.substr(0, 12));
  if (!source.empty()) id += "-" + sha256::Sha256Hex(source).substr(0, 8);
  if (!genstore::ValidateGenerationID(id).has_value()) return Fail(Unwritable(Error("invalid generation id")));

  const std::filesystem::path area = work_dir_ / "generation-expand";
  std::error_code ec;
  std::filesystem::remove_all(area, ec);
  std::filesystem::create_directories(area, ec);
  if (ec) return Fail(PlaceFsError(errors::PathErrno("mkdir", area.string(), ec.value())));
  ::chmod(area.c_str(), 0755);

  genstore::GenerationMetadata metadata;
  metadata.profile_id = profile_.id;
  metadata.version = asset.version;
  metadata.source_used = source;
  metadata.env = profile_.env;
  metadata.created_at = genstore::UTCTime(timetext::TimePoint(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())));
  genstore::GenerationReceipt receipt;
  receipt.artifact_sha256 = asset.checksum;
  receipt.artifact_size = asset.size;
  std::filesystem::path binary;
  std::filesystem::path payload_source;

  if (profile_.payload.kind == "directory") {
    Result<std::string> entry = profiles::PayloadEntryPoint(profile_, profiles::RunningOS());
    if (!entry.has_value()) return Fail(Unwritable(entry.error()));
    Result<genstore::TreeEntries> tree = genstore::ExpandDirectoryPayload(asset.staged, asset.asset_name, area);
    if (!tree.has_value()) return Fail(PlaceFsError(tree.error()));
    if (Result<void> ok = genstore::VerifyDirectoryTree(area, *tree); !ok.has_value()) {
      return Fail(Unwritable(ok.error()));
    }
    metadata.relative_binary = *entry;
    receipt.tree = std::move(*tree);
    binary = area / *entry;
    payload_source = area;
  } else {
    const std::string& name = asset.asset_name;
    std::string relative;
    if ((name.size() >= 7 && name.ends_with(".tar.gz")) || name.ends_with(".tgz") || name.ends_with(".zip")) {
      Result<std::string> expanded = ExpandArchive(asset.staged, area, name.ends_with(".zip"));
      if (!expanded.has_value()) return Fail(PlaceFsError(expanded.error()));
      relative = *expanded;
    } else {
      relative = asset.profile_id;
      if (Result<void> ok = CopyFile(asset.staged, area / relative, 0755); !ok.has_value()) {
        return Fail(PlaceFsError(ok.error()));
      }
    }
    if (relative.empty()) return Fail(Unwritable(Error("payload did not contain profile binary")));
    const std::string binary_name = profile_.id;
    std::filesystem::path from = area / relative;
    binary = from.parent_path() / binary_name;
    if (from != binary) {
      std::filesystem::rename(from, binary, ec);
      if (ec) {
        const Error cause = errors::Errno(ec.value());
        return Fail(PlaceFsError(errors::WrapText(
            fmt::format("rename extracted bin {} -> {}: {}", from.string(), binary.string(), cause.Text()), cause)));
      }
    }
    metadata.relative_binary = "bin/" + binary_name;
    payload_source = binary;
  }

  Result<genstore::FileDigest> digest = genstore::DigestFileNoFollow(binary);
  if (!digest.has_value()) return Fail(ToCoded(digest.error(), installresult::kStagePlace));
  receipt.payload_sha256 = digest->sha256;
  receipt.payload_size = digest->size;
  genstore::GenerationRuntime runtime;
  runtime.state = std::string(genstore::kRuntimeNotProvisioned);
  Result<std::string> placed = store->Prepare(id, runtime, metadata, receipt, payload_source);
  if (!placed.has_value()) return Fail(ToCoded(placed.error(), installresult::kStagePlace));

  store_ = std::move(store);
  generation_id_ = id;
  placed_bin_ = *placed;
  placed_version_dir_ = (root / "generations" / id).string();
  bin_link_ = profile_.payload.kind == "directory" ? "" : (root / "bin" / binary.filename()).string();
  ledger_->Append(installresult::kStagePlace, installresult::kTierInfo, "generation candidate prepared",
                  nlohmann::json{{"generation_id", id}, {"bin", placed_bin_}});
  return Ok();
}

// True when `version` ("v20.11.1", "18") has a major number of at least
// `minimum`; a minimum below 1 always passes.
bool VersionMeets(std::string_view version, int64_t minimum) {
  if (minimum < 1) return true;
  std::string_view v = ascii::TrimSpace(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  v = v.substr(0, v.find('.'));
  if (v.empty()) return false;
  int64_t major = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return false;
    major = major * 10 + (c - '0');
    if (major > 1'000'000) return false;
  }
  return major >= minimum;
}

namespace {

// What the `node` on the search path prints for --version, trimmed.
Result<std::string> SystemNodeVersion(const ctx::Context& context) {
  ctx::Cancelable bounded = ctx::WithTimeout(context, kNodeProbeTimeout);
  sysproc::Cmd cmd = sysproc::CommandContext(bounded.context, "node", {"--version"});
  cmd.env = ManagedCLIBaseEnv();
  Result<std::string> out = cmd.Output();
  bounded.cancel();
  if (!out.has_value()) return Fail(out.error());
  return std::string(ascii::TrimSpace(*out));
}

}  // namespace

Result<void> Task::StageRuntimeProvision(const ctx::Context& context) {
  const std::string& strategy = profile_.lark_strategy.default_strategy;
  for (const profiles::RuntimeRequirement& req : profile_.runtime.requires_) {
    if (req.kind != "node" || req.when_strategy.empty() || req.when_strategy != strategy) continue;
    if (req.policy == "prefer_system") {
      Result<std::string> version = SystemNodeVersion(context);
      if (version.has_value() && VersionMeets(*version, req.min)) {
        ledger_->Append(installresult::kStageRuntimeProvision, installresult::kTierInfo, "system node satisfies",
                        nlohmann::json{{"version", *version}});
        return Ok();
      }
    }
    if (profile_.runtime.node_provision.enabled) return ProvisionNode(context);
    return Fail(NewCodedError(installresult::kCodeRuntimeMissing, installresult::kStageRuntimeProvision,
                              Error(fmt::format("node required by strategy {} but node_provision disabled", strategy))));
  }
  ledger_->Append(installresult::kStageRuntimeProvision, installresult::kTierInfo,
                  "no runtime required for strategy " + strategy);
  return Ok();
}

Result<void> Task::StageConfigure(const ctx::Context& /*context*/) {
  const auto coded = [](std::string_view code, Error cause) {
    return Fail(NewCodedError(code, installresult::kStageConfigure, std::move(cause)));
  };
  if (profile_.activation.interactive == "required") {
    return coded(installresult::kCodeConfigureInteractiveRequired,
                 Error("profile declares interactive activation; engine out of scope (desktop follow-up)"));
  }
  if (!profile_.activation.default_config) return Ok();
  const profiles::DefaultConfig& config = *profile_.activation.default_config;
  if (config.file.empty()) {
    return coded(installresult::kCodeConfigureInteractiveRequired, Error("default_config missing 'file' key"));
  }
  const std::filesystem::path target = std::filesystem::path(placed_version_dir_) / config.file;
  if (Result<void> ok = MakeDirs(target.parent_path()); !ok.has_value()) {
    return coded(installresult::kCodePreflightPermission, ok.error());
  }
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, config.content.data(), config.content.size()) !=
                    static_cast<ssize_t>(config.content.size())) {
    const Error cause = errors::Errno(errno);
    if (fd >= 0) ::close(fd);
    return coded(installresult::kCodePreflightPermission,
                 errors::WrapText(fmt::format("write default config: {}", cause.Text()), cause));
  }
  ::close(fd);
  ledger_->Append(installresult::kStageConfigure, installresult::kTierInfo, "default config written",
                  nlohmann::json{{"file", target.string()}});
  return Ok();
}

Result<void> Task::StageAdopt(const ctx::Context& /*context*/) {
  const auto coded = [](std::string_view code, Error cause) {
    return NewCodedError(code, installresult::kStageAdopt, std::move(cause));
  };
  std::unique_ptr<genstore::ValidatedGeneration> generation = std::move(validated_generation_);
  Result<void> outcome = [&]() -> Result<void> {
    if (generation) {
      if (Result<void> ok = generation->Confirm(); !ok.has_value()) {
        return Fail(coded(installresult::kCodeInterrupted, ok.error()));
      }
    }
    if (placed_bin_.empty() || !store_) return Fail(coded(installresult::kCodePreflightPermission, Error("no placed bin")));
    if (!generation) return Fail(coded(installresult::kCodeInterrupted, Error("no validated generation to commit")));
    const timetext::TimePoint now(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()));
    std::function<Result<void>()> before;
    if (before_commit) before = before_commit;
    if (Result<void> committed = store_->CommitValidated(*generation, now, before); !committed.has_value()) {
      if (!genstore::IsCommitUnknown(committed.error())) {
        return Fail(ToCoded(committed.error(), installresult::kStageAdopt));
      }
      genstore::ReconcileOutcome seen = store_->Reconcile();
      if (seen.err) return Fail(coded(installresult::kCodeRollbackFailed, *seen.err));
      if (!seen.result.active || seen.result.active->generation_id != generation_id_) {
        return Fail(coded(installresult::kCodeInterrupted, committed.error()));
      }
    }
    const std::string root = store_->root();
    result_.committed = true;
    result_.generation_id = generation_id_;
    result_.generation_root = root;
    if (after_commit) {
      if (Result<void> ok = after_commit(); !ok.has_value()) return Fail(ToCoded(ok.error(), installresult::kStageAdopt));
    }
    genstore::ReconcileOutcome confirm = store_->Reconcile();
    if (confirm.err) return Fail(ToCoded(*confirm.err, installresult::kStageAdopt));
    if (!confirm.result.active || confirm.result.active->generation_id != generation_id_) {
      result_.committed = false;
      result_.generation_id.clear();
      result_.generation_root.clear();
      return Fail(coded(installresult::kCodeRollbackFailed, Error("active generation could not be confirmed")));
    }
    const installresult::Time adopted_at = timetext::TimePoint(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()));
    Result<genstore::ActiveGeneration> active = store_->ReadActive();
    if (!active.has_value()) return Fail(coded(installresult::kCodeRollbackFailed, active.error()));
    Result<genstore::VerifiedGeneration> verified = store_->Verify(active->generation_id);
    if (!verified.has_value()) return Fail(coded(installresult::kCodeRollbackFailed, verified.error()));
    result_.placement_seq = active->placement_seq;
    result_.version = verified->metadata.version;
    result_.bin_path = verified->binary_path;
    result_.dest_dir = root;
    result_.source_used = verified->metadata.source_used;
    result_.adopted_at = adopted_at;
    result_.strategy = profile_.lark_strategy.default_strategy;
    result_.force_update = resolved_asset_ ? resolved_asset_->force_update : false;
    const nlohmann::json injected = confirm.result.projection_supported
                                        ? nlohmann::json::array({(std::filesystem::path(root) / "bin").string()})
                                        : nlohmann::json::array();
    ledger_->Append(installresult::kStageAdopt, installresult::kTierInfo, "adopted",
                    nlohmann::json{{"version", result_.version}, {"bin", result_.bin_path}, {"injected", injected}});
    return Ok();
  }();
  if (generation) {
    if (Result<void> closed = generation->Close(); !closed.has_value()) {
      const Error close_err = coded(installresult::kCodeInterrupted, closed.error());
      if (!outcome.has_value()) return Fail(errors::Join({outcome.error(), close_err}));
      return Fail(close_err);
    }
  }
  return outcome;
}

}  // namespace zolt::cliinstall::installtask
