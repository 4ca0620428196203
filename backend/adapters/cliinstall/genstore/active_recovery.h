#pragma once
// Active recovery: the offline check that a tool can be used as it is
// installed. It reconciles the tool's store, verifies the active generation
// again and smoke-tests it in place, and reports the outcome as an install
// result. It writes nothing but what reconcile repairs.
//
// The smoke runs belong to the install task, which itself builds on this
// store; the task hands them in through ActiveSmokeRunnerFactory.
//
// Thread-safety: runs on the caller's thread and blocks for the smoke runs.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/adapters/cliinstall/installresult/install_result.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::cliinstall::genstore {

class ActiveSmokeRunner {
 public:
  virtual ~ActiveSmokeRunner() = default;
  // The profile's quick smoke run with its expected match, then its full
  // smoke vectors, against the installed binary at `binary_path`. Blocks;
  // `context` bounds the runs.
  virtual Result<void> SmokeInstalled(const ctx::Context& context, const std::string& binary_path) = 0;
};

// Builds the runner for the profile (nothing is written on disk). Its error
// (a managed policy that refuses tool installation, say) ends the recovery.
using ActiveSmokeRunnerFactory = std::function<Result<std::unique_ptr<ActiveSmokeRunner>>()>;

struct ActiveRecovery {
  std::optional<installresult::Result> result{};
  std::optional<Error> err{};
};

// Recovers the active generation of profile `profile_id` under `dest_root`
// (store <dest_root>/.managed-v2/<profile id>):
//  - a reconcile error: no result, that error;
//  - nothing active: no result, no error;
//  - the active generation fails Verify: state "failed", code
//    VERIFY_CHECKSUM_MISMATCH, stage "verify", with the error;
//  - the runner cannot be made: no result, its error;
//  - the smoke runs fail: state "failed", code SMOKE_FAIL, stage "validate",
//    with version, source and binary path, and the error;
//  - otherwise state "done", stage "validate", with the generation, its
//    root, the profile, version, binary path, source and placement counter.
ActiveRecovery RecoverActiveWith(const ctx::Context& context, std::string_view profile_id,
                                 const std::filesystem::path& dest_root,
                                 const ActiveSmokeRunnerFactory& make_runner);

}  // namespace zolt::cliinstall::genstore
