#pragma once
// The program's one policy object, shared by every module that consults
// policy, and the governed settings over it. Built at first use: a release
// build (one that pins the engine's digest, which the program's entry sets
// before anything else runs) trust-checks the managed file and takes its
// location override from the machine alone. Never destroyed, so background
// tasks that use it may outlive the code that started them.
//
//   managedsettings::Process().AddPolicyChangeObserver(...);
//
// Thread-safety: any thread.

#include "backend/modules/managed-settings/governed/governed.h"
#include "backend/modules/managed-settings/impl/managed_settings.h"

namespace zolt::managedsettings {

ManagedSettings& Process();
GovernedSettings& ProcessGoverned();

// Makes the object from `options` instead when it is not built yet; answers
// whether it did.
bool ConfigureProcessForTest(ManagedSettings::Options options);

}  // namespace zolt::managedsettings
