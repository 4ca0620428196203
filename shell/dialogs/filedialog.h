#pragma once
// The shell's file dialogs (pick a folder, open one or several files, save a
// file) as GTK file choosers on the process's GTK loop, transient for the
// main window when it is shown.
//
// The frontend turns the caller's options into a DialogConfig (the *Config
// functions, pure), then ShowFileDialog shows it and waits for the user. A
// cancelled dialog, and one that could not be shown, give ErrCancelled; the
// frontend hands that on as an empty result without an error.
//
// Thread-safety: any thread but the GTK loop's; several dialogs may be open
// at once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/contract/errors/result.h"
#include "shell/runtime/frontend.h"

namespace zolt::shell::dialogs {

extern const Error ErrCancelled;  // "cancelled by user"

struct FileFilter {
  std::string display_name{};
  std::string pattern{};  // Wildcard patterns separated by ";".
};

// Used whenever a configuration carries no filters.
std::vector<FileFilter> DefaultFileFilters();

struct DialogConfig {
  std::string title{};
  std::string folder{};          // Absolute; the dialog opens there.
  std::string default_folder{};  // Opened when `folder` is empty.
  std::vector<FileFilter> file_filters{};
  std::uint32_t selected_file_filter_index = 0;  // Zero-based; 0 leaves the first.
  std::string file_name{};
  std::string default_extension{};  // Added to a saved name that has none; one leading "." is dropped.
  std::optional<std::uint32_t> parent_window{};  // X11 window the dialog stays above.
};

enum class DialogKind { kSelectFolder, kOpenFile, kOpenMultipleFiles, kSaveFile };

// Configurations of the frontend's four operations. A relative default
// directory is taken against the current directory.
Result<DialogConfig> DirectoryConfig(const runtime::OpenDialogOptions& options);
Result<DialogConfig> OpenConfig(const runtime::OpenDialogOptions& options);
Result<DialogConfig> SaveConfig(const runtime::SaveDialogOptions& options);

// Shows the dialog and waits for it to close. The chosen paths (one unless
// kOpenMultipleFiles), ErrCancelled, or the error of a folder that does not
// exist or a filter index past the filters (nothing shown then).
Result<std::vector<std::string>> ShowFileDialog(DialogKind kind, const DialogConfig& config);

}  // namespace zolt::shell::dialogs
