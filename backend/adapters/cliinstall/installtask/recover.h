#pragma once
// Active recovery of an installed tool: the offline check that features run to
// learn whether a tool can be used as it is installed. It reconciles the tool's
// store, verifies the active generation again and smoke-tests it in place with
// the profile's smoke commands; it writes nothing but what reconcile repairs.
//
// Thread-safety: runs on the caller's thread and blocks for the smoke runs,
// which `context` bounds.

#include <filesystem>

#include "backend/adapters/cliinstall/genstore/active_recovery.h"
#include "backend/adapters/cliinstall/profiles/profile.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::cliinstall::installtask {

// The outcome as an install result (see genstore::RecoverActiveWith): no
// result and no error when nothing is installed under `dest_root`; state
// "failed" with VERIFY_CHECKSUM_MISMATCH (stage verify) or SMOKE_FAIL (stage
// validate) and the error; "done" (stage validate) otherwise. The task that
// runs the smoke commands is built with New, so a closed toolchain gate ends
// the recovery with its error and no result.
genstore::ActiveRecovery RecoverActiveLocal(const ctx::Context& context, const profiles::Profile& profile,
                                            const std::filesystem::path& dest_root);

}  // namespace zolt::cliinstall::installtask
