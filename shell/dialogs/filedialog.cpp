#include "shell/dialogs/filedialog.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "backend/platform/gtkthread/gtkthread.h"
#include "shell/dialogs/owner.h"

namespace zolt::shell::dialogs {

const Error ErrCancelled = errors::New("cancelled by user");

namespace {

std::vector<FileFilter> Copy(const std::vector<runtime::FileFilter>& filters) {
  std::vector<FileFilter> out;
  out.reserve(filters.size());
  for (const auto& f : filters) out.push_back({.display_name = f.display_name, .pattern = f.pattern});
  return out;
}

Result<std::string> AbsoluteDirectory(const std::string& dir) {
  if (dir.empty()) return std::string();
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return Fail(fmt::format("dialog directory {}: {}", dir, ec.message()));
  return abs.string();
}

// The first filter's first pattern without one leading "*": "*.txt;*.text" gives ".txt".
std::string ExtensionOf(const std::vector<FileFilter>& filters) {
  if (filters.empty()) return "";
  std::string_view pattern = filters.front().pattern;
  pattern = pattern.substr(0, pattern.find(';'));
  if (pattern.starts_with('*')) pattern.remove_prefix(1);
  return std::string(pattern);
}

Result<void> MustExist(const std::string& path) {
  if (path.empty()) return Ok();
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return Fail(fmt::format("{}: {}", path, ec.message()));
  return Ok();
}

// Windows' "*.*" means every file; in a GTK pattern it would need a dot.
std::string GtkPattern(std::string_view pattern) { return pattern == "*.*" ? "*" : std::string(pattern); }

GtkFileChooserAction ActionOf(DialogKind kind) {
  switch (kind) {
    case DialogKind::kSelectFolder:
      return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case DialogKind::kSaveFile:
      return GTK_FILE_CHOOSER_ACTION_SAVE;
    case DialogKind::kOpenFile:
    case DialogKind::kOpenMultipleFiles:
      break;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

const char* AcceptLabel(DialogKind kind) {
  switch (kind) {
    case DialogKind::kSelectFolder:
      return "_Select";
    case DialogKind::kSaveFile:
      return "_Save";
    case DialogKind::kOpenFile:
    case DialogKind::kOpenMultipleFiles:
      break;
  }
  return "_Open";
}

struct Outcome {
  std::promise<std::vector<std::string>> paths;  // Empty: cancelled.
  bool answered = false;
  DialogKind kind;
  std::string extension;  // Without its leading dot.
};

std::string WithExtension(std::string path, const std::string& extension) {
  if (extension.empty()) return path;
  if (std::filesystem::path(path).filename().string().find('.') != std::string::npos) return path;
  return path + "." + extension;
}

void OnResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* outcome = static_cast<Outcome*>(data);
  if (outcome->answered) return;
  outcome->answered = true;
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      std::string path = static_cast<char*>(f->data);
      if (outcome->kind == DialogKind::kSaveFile) path = WithExtension(std::move(path), outcome->extension);
      paths.push_back(std::move(path));
    }
    g_slist_free_full(files, g_free);
  }
  outcome->paths.set_value(std::move(paths));
  // Destroyed once the chooser has finished handling its own response.
  g_idle_add(+[](gpointer d) -> gboolean {
    gtk_widget_destroy(GTK_WIDGET(d));
    return G_SOURCE_REMOVE;
  }, dialog);
}

// On the GTK loop: builds and shows the chooser; `outcome` is answered when it closes.
void Open(DialogKind kind, const DialogConfig& config, const std::shared_ptr<Outcome>& outcome) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(config.title.c_str(), nullptr, ActionOf(kind), "_Cancel",
                                                  GTK_RESPONSE_CANCEL, AcceptLabel(kind), GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (!config.folder.empty()) {
    gtk_file_chooser_set_current_folder(chooser, config.folder.c_str());
  } else if (!config.default_folder.empty()) {
    gtk_file_chooser_set_current_folder(chooser, config.default_folder.c_str());
  }
  if (kind == DialogKind::kSaveFile) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!config.file_name.empty()) gtk_file_chooser_set_current_name(chooser, config.file_name.c_str());
  } else if (!config.file_name.empty()) {
    std::filesystem::path named = std::filesystem::path(config.folder) / config.file_name;
    gtk_file_chooser_select_filename(chooser, named.c_str());
  }
  gtk_file_chooser_set_select_multiple(chooser, kind == DialogKind::kOpenMultipleFiles);
  if (kind != DialogKind::kSelectFolder) {
    const std::vector<FileFilter> filters = config.file_filters.empty() ? DefaultFileFilters() : config.file_filters;
    GtkFileFilter* selected = nullptr;
    for (std::size_t i = 0; i < filters.size(); ++i) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, filters[i].display_name.c_str());
      std::string_view rest = filters[i].pattern;
      while (!rest.empty()) {
        const std::size_t semi = rest.find(';');
        std::string_view one = rest.substr(0, semi);
        if (!one.empty()) gtk_file_filter_add_pattern(filter, GtkPattern(one).c_str());
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      }
      gtk_file_chooser_add_filter(chooser, filter);  // Takes the floating reference.
      if (i == config.selected_file_filter_index) selected = filter;
    }
    if (selected != nullptr) gtk_file_chooser_set_filter(chooser, selected);
  }
  SetOwner(GTK_WINDOW(dialog), config.parent_window);
  // The dialog's signal keeps the outcome alive until it has answered.
  auto* held = new std::shared_ptr<Outcome>(outcome);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        OnResponse(d, response, static_cast<std::shared_ptr<Outcome>*>(data)->get());
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Outcome>*>(data); }, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

std::vector<FileFilter> DefaultFileFilters() { return {{.display_name = "All Files (*.*)", .pattern = "*.*"}}; }

Result<DialogConfig> DirectoryConfig(const runtime::OpenDialogOptions& options) {
  return DialogConfig{.title = options.title, .folder = TRY(AbsoluteDirectory(options.default_directory))};
}

Result<DialogConfig> OpenConfig(const runtime::OpenDialogOptions& options) {
  return DialogConfig{.title = options.title,
                      .folder = TRY(AbsoluteDirectory(options.default_directory)),
                      .file_filters = Copy(options.filters),
                      .file_name = options.default_filename};
}

Result<DialogConfig> SaveConfig(const runtime::SaveDialogOptions& options) {
  DialogConfig config{.title = options.title,
                      .folder = TRY(AbsoluteDirectory(options.default_directory)),
                      .file_filters = Copy(options.filters),
                      .file_name = options.default_filename};
  config.default_extension = ExtensionOf(config.file_filters);
  return config;
}

Result<std::vector<std::string>> ShowFileDialog(DialogKind kind, const DialogConfig& config) {
  TRY(MustExist(config.folder));
  TRY(MustExist(config.default_folder));
  const std::size_t filters = config.file_filters.empty() ? 1 : config.file_filters.size();
  if (config.selected_file_filter_index != 0 && config.selected_file_filter_index >= filters) {
    return Fail("selected file filter index out of range");
  }
  auto outcome = std::make_shared<Outcome>();
  outcome->kind = kind;
  std::string_view extension = config.default_extension;
  if (extension.starts_with('.')) extension.remove_prefix(1);
  outcome->extension = std::string(extension);
  std::future<std::vector<std::string>> chosen = outcome->paths.get_future();
  // Without a display nothing shows, which reads as a dialog closed unanswered.
  if (!gtkthread::Call([&] { Open(kind, config, outcome); })) return Fail(ErrCancelled);
  std::vector<std::string> paths = chosen.get();
  if (paths.empty()) return Fail(ErrCancelled);
  return paths;
}

}  // namespace zolt::shell::dialogs
