#pragma once
// Start at login through the desktop's autostart directory: the entry
// "zolt.desktop" in $XDG_CONFIG_HOME/autostart (an absolute XDG_CONFIG_HOME,
// else ~/.config) runs the program's own executable, without arguments.
//
//   if (auto on = autostart::IsAutostartInstalled(); on && *on) ...
//
// Thread-safety: any thread; concurrent changes of one entry race like any
// two writers of a file (the last one wins, never a torn file).

#include <filesystem>

#include "backend/contract/errors/result.h"

namespace zolt::autostart {

// The entry's path.
std::filesystem::path AutostartEntryPath();

// Whether the entry exists; a missing entry is no error. Error: "read
// autostart entry: <cause>".
Result<bool> IsAutostartInstalled();
// Writes the entry for `executable` (absent: this process's executable).
// Errors: "write autostart entry: <cause>" (also for an executable path that
// no entry can hold: one with a line break).
Result<void> InstallAutostart(const std::filesystem::path& executable = {});
// Removes the entry; a missing one is no error. Error: "remove autostart
// entry: <cause>".
Result<void> UninstallAutostart();

}  // namespace zolt::autostart
