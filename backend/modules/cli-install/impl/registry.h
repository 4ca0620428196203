#pragma once
// The profile registry of the managed package mode over the install profiles
// compiled into the program.
//
// Thread-safety: any thread.

#include <memory>

#include "backend/adapters/cliinstall/profiles/profile.h"
#include "backend/modules/cli-install/api/package.h"

namespace zolt::cliinstall::impl {

// The package service's view of an install profile; `raw` holds the profile.
api::Profile ToPackageProfile(const profiles::Profile& profile);

// Names: the embedded profile files, sorted. Load: the embedded profile of an
// id, its load error returned as is.
std::shared_ptr<const api::ProfileRegistry> NewEmbeddedRegistry();

}  // namespace zolt::cliinstall::impl
