#pragma once
// The install task's ledger: "<work dir>/ledger.jsonl", an append-only log of
// the task's stage events, one compact JSON line each:
//   {"at":"<RFC 3339>","stage":"...","tier":"...","message":"...","code":"...","extra":{...}}
// with "code" left out when empty and "extra" when empty. It is a log, not a
// journal: nothing reads it back and nothing flushes it, so a crash may lose
// its last lines; writing to it never fails the task.
//
// Also the adopt record "installed.json" that an installation from before the
// generation store left behind; only ever read.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/adapters/cliinstall/installresult/coded_error.h"
#include "backend/adapters/cliinstall/installresult/install_result.h"
#include "backend/contract/clock/clock.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/sys/file.h"

namespace zolt::cliinstall::ledger {

inline constexpr std::string_view kLedgerFileName = "ledger.jsonl";

// Thread-safety: any thread; one line per call, lines never interleave.
class Ledger {
 public:
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;
  ~Ledger();  // Closes the file when still open, dropping the error.

  const std::filesystem::path& Path() const { return path_; }

  // One line with no code. `extra` (an object) is written under "extra" when it
  // holds anything. Encoding and write errors are dropped; after Close nothing
  // is written.
  void Append(std::string_view stage, std::string_view tier, std::string_view message);
  void Append(std::string_view stage, std::string_view tier, std::string_view message,
              const nlohmann::json& extra);

  // Tier info, code CANCELLED, message "cancelled: <text of the inner error>".
  void Cancelled(std::string_view stage, const installresult::CodedError& err);
  // Tier error, the error's code, the inner error's text as message.
  void Fail(std::string_view stage, const installresult::CodedError& err);

  // Closes the file once; later calls return success and later writes are
  // dropped.
  Result<void> Close();

 private:
  friend Result<std::unique_ptr<Ledger>> OpenLedger(const std::filesystem::path&, const clock::Clock*);
  Ledger(std::filesystem::path path, sys::File file, const clock::Clock& clock)
      : path_(std::move(path)), file_(std::move(file)), now_(clock) {}

  // Writes one line stamped with the clock's time; the caller holds mu_.
  void AppendLocked(std::string_view stage, std::string_view tier, std::string_view message,
                    std::string_view code, const nlohmann::json* extra);

  const std::filesystem::path path_;
  std::mutex mu_;
  sys::File file_;  // Guarded by mu_; invalid once closed.
  const clock::Clock& now_;
};

// Opens "<work_dir>/ledger.jsonl" for appending (created 0644 when missing).
// `clock` stamps the lines; null means the system clock (a given clock must
// outlive the ledger). The work directory must exist. Error: "open ledger:
// <cause>".
Result<std::unique_ptr<Ledger>> OpenLedger(const std::filesystem::path& work_dir,
                                           const clock::Clock* clock = nullptr);

// The adopt record "installed.json". Missing keys stay empty; unknown keys are
// ignored.
struct AdoptInfo {
  std::string profile_id;
  std::string version;
  std::string dest_dir;
  std::string bin_path;
  std::string bin_link;
  std::string strategy;
  std::string source_used;
  installresult::Time adopted_at;
  std::map<std::string, std::string> env_applied;
  std::vector<std::string> injected_paths;
};

// Reads and decodes an adopt record. Errors: the read's, unchanged (a missing
// file matches errors::ErrNotExist); "parse adopt: <cause>" for text that is
// not such a record (not JSON, a value of the wrong type, a bad time).
Result<AdoptInfo> ReadAdopt(const std::filesystem::path& path);

}  // namespace zolt::cliinstall::ledger
