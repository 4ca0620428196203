// Node provisioning: the pinned Node release named by the profile's
// node_provision source is downloaded (resuming a part file), checked against
// its checksum document and expanded into <runtimes root>/node/<version>,
// its top folder stripped. The archive is read in the format its name ends
// with (.tar.gz, .tar.xz, .zip), within the same bounds as every expansion.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/adapters/cliinstall/installtask/download.h"
#include "backend/adapters/cliinstall/installtask/expand.h"
#include "backend/adapters/cliinstall/installtask/task.h"
#include "backend/adapters/cliinstall/lanes/lane_contract.h"
#include "backend/adapters/cliinstall/ledger/ledger.h"
#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::cliinstall::installtask {

using installresult::NewCodedError;

namespace {

// Node's own names for this machine: the archive for Linux on this
// processor, packed as gzip-compressed tar.
const std::map<std::string, std::string>& NodeTemplateValues() {
  static const std::map<std::string, std::string> values = {
      {"plat", "linux"}, {"arch", profiles::RunningArch() == "arm64" ? "arm64" : "x64"}, {"ext", "tar.gz"}};
  return values;
}

Error Coded(std::string_view code, Error cause) {
  return NewCodedError(code, installresult::kStageRuntimeProvision, std::move(cause));
}

}  // namespace

// Expands a Node archive into `target` without its top folder.
Result<void> ExtractNodeArchive(const std::filesystem::path& archive_path, const std::string& archive_name,
                                const std::filesystem::path& target) {
  struct archive* a = archive_read_new();
  struct Closer {
    struct archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  if (archive_name.ends_with(".zip")) {
    archive_read_support_format_zip(a);
  } else if (archive_name.ends_with(".tar.gz") || archive_name.ends_with(".tgz")) {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  } else if (archive_name.ends_with(".tar.xz")) {
    archive_read_support_filter_xz(a);
    archive_read_support_format_tar(a);
  } else {
    return Fail(fmt::format("node archive {} is not .tar.gz, .tar.xz or .zip", archive_name));
  }
  if (archive_read_open_filename(a, archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Fail(fmt::format("archive open: {}", archive_error_string(a)));
  }
  const std::filesystem::path root = target.lexically_normal();
  std::string top;
  bool first = true;
  int64_t entries = 0;
  int64_t budget = kMaxExpandedBytes;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return Ok();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(fmt::format("archive read: {}", archive_error_string(a)));
    if (++entries > kMaxArchiveEntries) return Fail("payload exceeds entry bound");
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (first) {
      top = name.substr(0, name.find('/'));
      first = false;
    }
    if (!top.empty() && name.starts_with(top + "/")) {
      name.erase(0, top.size() + 1);
    } else if (name == top || name == top + "/") {
      continue;
    }
    if (name.empty()) continue;
    const std::string j = TRY(SafeJoin(root, name)).string();
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      std::error_code ec;
      std::filesystem::create_directories(j, ec);
      if (ec) return Fail(errors::PathErrno("mkdir", j, ec.value()));
    } else if (type == AE_IFREG) {
      TRY(WriteEntryBody(a, j, archive_entry_perm(entry), &budget));
    }
    // Links and special entries are skipped: nothing they name is trusted.
  }
}

Result<void> Task::ProvisionNode(const ctx::Context& context) {
  const profiles::NodeProvision& np = profile_.runtime.node_provision;
  if (np.pinned_version.empty()) {
    return Fail(Coded(installresult::kCodeRuntimeUnsupported,
                      Error("node_provision.pinned_version empty (no policy to pick one for you)")));
  }
  const auto def = profile_.sources.defs.find(np.source);
  if (np.source.empty() || def == profile_.sources.defs.end()) {
    return Fail(Coded(installresult::kCodeRuntimeUnsupported,
                      Error(fmt::format("node_provision.source {} has no matching sources.defs entry",
                                        quote::Quote(np.source)))));
  }
  if (def->second.base_url.empty() || def->second.checksum_url.empty()) {
    return Fail(Coded(installresult::kCodeRuntimeUnsupported,
                      Error(fmt::format("node runtime source {} requires base_url and checksum_url",
                                        quote::Quote(np.source)))));
  }
  std::map<std::string, std::string> values = NodeTemplateValues();
  values["ver"] = np.pinned_version;
  const std::string archive = lanes::SubstituteAssetTemplate(np.version_template, values);
  std::string base = lanes::SubstituteAssetTemplate(def->second.base_url, values);
  while (base.ends_with('/')) base.pop_back();
  const std::string url = base + "/" + archive;
  const std::string checksum_url = lanes::SubstituteAssetTemplate(def->second.checksum_url, values);

  const std::filesystem::path part = work_dir_ / "staging" / fmt::format("node-{}.part", np.pinned_version);
  std::error_code ec;
  std::filesystem::create_directories(part.parent_path(), ec);
  if (ec) return Fail(Coded(installresult::kCodeRuntimeMissing, Error(ec.message())));
  Result<Downloaded> got = StreamToPart(
      context, DirectClient(std::chrono::nanoseconds{0}), url, part, -1, opts_.acquire_timeout,
      [&](int64_t bytes, int64_t total) {
        EmitEvent(installresult::kStageRuntimeProvision, installresult::kTierInfo,
                  fmt::format("downloading node {}", np.pinned_version), total > 0 ? static_cast<int>(bytes * 100 / total) : -1,
                  bytes, total);
      });
  if (!got.has_value()) {
    const std::string text = got.error().Text();
    const bool timeout = errors::Is(got.error(), ctx::ErrDeadlineExceeded) || text.find("timed out") != std::string::npos;
    return Fail(Coded(timeout ? installresult::kCodeAcquireTimeout : installresult::kCodeAcquireCorruptPartial,
                      got.error()));
  }
  Result<std::string> expected = LookupSha256Doc(context, DirectClient(opts_.resolve_timeout), checksum_url, archive);
  if (!expected.has_value()) return Fail(Coded(installresult::kCodeVerifyChecksumMismatch, expected.error()));
  if (!ascii::EqualFold(*expected, got->sha256)) {
    return Fail(Coded(installresult::kCodeVerifyChecksumMismatch,
                      Error(fmt::format("node bundle sha256 mismatch: expected {} got {} ({})", *expected,
                                        got->sha256, archive))));
  }
  const std::filesystem::path node_dir =
      std::filesystem::path(DestRuntimeDir(dest_root_.string(), profile_.dest.runtime_dir)) / "node" / np.pinned_version;
  std::filesystem::remove_all(node_dir, ec);
  std::filesystem::create_directories(node_dir.parent_path(), ec);
  if (ec) return Fail(Coded(installresult::kCodeRuntimeMissing, Error(ec.message())));
  if (Result<void> ok = ExtractNodeArchive(part, archive, node_dir); !ok.has_value()) {
    return Fail(Coded(installresult::kCodeRuntimeMissing, ok.error()));
  }
  provisioned_node_bin_ = node_dir.string();
  ledger_->Append(installresult::kStageRuntimeProvision, installresult::kTierInfo, "node provisioned",
                  nlohmann::json{{"version", np.pinned_version}, {"target", node_dir.string()}, {"bin", node_dir.string()}});
  return Ok();
}

}  // namespace zolt::cliinstall::installtask
