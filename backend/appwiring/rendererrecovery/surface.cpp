#include "backend/appwiring/rendererrecovery/surface.h"

#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "backend/primitives/applog/logger.h"
#include "backend/platform/gtkthread/gtkthread.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sys/env.h"

namespace zolt::rendererrecovery {

const char kOpenLogsFailedText[] = "无法打开日志目录，请检查目录权限。 / Unable to open logs; check folder permissions.";

namespace {

constexpr int kShowPasses = 8;
constexpr guint kTickMs = 500;
constexpr int kWidth = 600;
constexpr int kHeight = 260;

bool Chinese() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string value = sys::EnvOr(name, "");
    if (value.empty()) continue;
    return value.starts_with("zh_CN") || value.starts_with("zh_SG");
  }
  return false;
}

using gtkthread::OnGtkThread;

// One running action of a kind at a time.
struct NativeAction {
  std::atomic<bool> busy{false};
};

void Dispatch(const std::shared_ptr<NativeAction>& gate, const std::function<bool()>& authorized,
              std::function<void()> action) {
  if (!authorized() || gate->busy.exchange(true)) return;
  safego::Go("renderer-recovery-action", [gate, authorized, action = std::move(action)] {
    struct Release {
      NativeAction& gate;
      ~Release() { gate.busy = false; }
    } release{*gate};
    if (authorized()) action();
  });
}

}  // namespace

Copy RecoveryCopy(bool can_retry) {
  if (Chinese()) {
    return {.message = can_retry ? "页面进程已退出，自动恢复未完成。\r\n未保存内容可能丢失；重新加载不会重发消息或执行工具。"
                                 : "浏览器宿主进程已退出。请退出 Zolt 后重新启动。\r\n未保存内容可能丢失；不会自动重发消息或执行工具。",
            .reload = "重新加载",
            .open_logs = "打开日志",
            .quit = "退出 Zolt"};
  }
  return {.message = can_retry ? "The page process exited and recovery did not complete.\r\n"
                                 "Unsaved content may be lost. Reload never resends messages or tools."
                               : "The browser host exited. Quit Zolt, then start it again.\r\n"
                                 "Unsaved content may be lost. No messages or tools are resent.",
          .reload = "Reload",
          .open_logs = "Open logs",
          .quit = "Quit Zolt"};
}

// A window's actions, by window id (the surface generation it was made at).
struct WindowActions {
  std::uint64_t incarnation = 0;
  std::uint64_t generation = 0;
  std::function<bool()> authorized;
  std::function<void()> retry;
  std::function<void()> quit;
  std::function<Result<void>()> open_logs;
  std::shared_ptr<NativeAction> quit_gate, action_gate, logs_gate;
  bool can_retry = false;
  bool retired = false;
};

// A window's widgets; on its GTK task only.
struct Widgets {
  GtkWidget* window = nullptr;
  GtkWidget* message = nullptr;
  GtkWidget* reload = nullptr;
  GtkWidget* open_logs = nullptr;
  GtkWidget* quit = nullptr;
};

struct GtkSurface::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::uint64_t generation = 0;                     // Guarded by mu.
  std::uint64_t current = 0;                        // Guarded by mu: the window up, 0 for none.
  std::map<std::uint64_t, WindowActions> actions;   // Guarded by mu.

  std::map<std::uint64_t, Widgets> widgets;  // GTK task only.
  std::atomic<int> window_tasks{0};

  // The authorization of window `id` at surface generation `n`.
  std::function<bool()> Authorization(std::uint64_t id, std::uint64_t n, std::function<bool()> given) {
    return [weak = weak_from_this(), id, n, given = std::move(given)] {
      if (!given()) return false;
      auto self = weak.lock();
      if (!self) return false;
      std::lock_guard lock(self->mu);
      auto it = self->actions.find(id);
      return it != self->actions.end() && !it->second.retired && it->second.generation == n;
    };
  }

  std::optional<WindowActions> ActionsOf(std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = actions.find(id);
    if (it == actions.end()) return std::nullopt;
    return it->second;
  }

  bool SurfaceAuthorized(std::uint64_t id) {
    auto found = ActionsOf(id);
    return found && found->authorized();
  }

  // When the window's authorization has lapsed: retires it and lets a later
  // show make a new window, unless new actions arrived meanwhile.
  bool LapsedAndRetired(std::uint64_t id) {
    auto found = ActionsOf(id);
    if (found && found->authorized()) return false;
    std::lock_guard lock(mu);
    auto it = actions.find(id);
    if (found && it != actions.end() && it->second.generation != found->generation) return false;
    RetireLocked(id);
    if (current == id) current = 0;
    return true;
  }

  // Retires the window `id` (mu held): its actions no longer run. Returns
  // the generation its actions carried, 0 when there were none.
  std::uint64_t RetireLocked(std::uint64_t id) {
    auto it = actions.find(id);
    if (it == actions.end()) return 0;
    it->second.retired = true;
    it->second.authorized = [] { return false; };
    return it->second.generation;
  }

  std::optional<std::uint64_t> HideIfCurrent(std::optional<std::uint64_t> expected) {
    std::uint64_t window = 0, window_generation = 0, next = 0;
    {
      std::lock_guard lock(mu);
      if (expected && *expected != generation) return std::nullopt;
      next = ++generation;
      window = std::exchange(current, 0);
      if (window != 0) window_generation = RetireLocked(window);
    }
    if (window != 0) {
      OnGtkThread([self = shared_from_this(), window, window_generation] {
        self->CloseMessage(window, window_generation);
      });
    }
    return next;
  }

  bool Refresh(std::uint64_t s, const SurfaceActions& given) {
    std::uint64_t window, n;
    {
      std::lock_guard lock(mu);
      if (s != generation || current == 0) return false;
      auto it = actions.find(current);
      if (it == actions.end()) return false;
      window = current;
      n = generation = s + 1;
      WindowActions& a = it->second;
      a.generation = n;
      a.authorized = Authorization(window, n, given.authorized);
      a.retry = given.retry;
      a.quit = given.quit;
      a.open_logs = given.open_logs;
      a.can_retry = given.can_retry;
    }
    OnGtkThread([self = shared_from_this(), window, n] { self->RefreshMessage(window, n); });
    return true;
  }

  // The window messages, on the GTK task.
  void CloseMessage(std::uint64_t window, std::uint64_t generation_sent) {
    auto w = widgets.find(window);
    auto found = ActionsOf(window);
    if (w == widgets.end() || !found || found->generation != generation_sent) return;
    gtk_widget_destroy(w->second.window);
  }

  void RefreshMessage(std::uint64_t window, std::uint64_t n) {
    auto w = widgets.find(window);
    auto found = ActionsOf(window);
    if (w == widgets.end() || !found || found->generation != n || !found->authorized()) return;
    gtk_label_set_text(GTK_LABEL(w->second.message), RecoveryCopy(found->can_retry).message.c_str());
    gtk_widget_set_sensitive(w->second.reload, found->can_retry);
  }

  void LogsResultMessage(std::uint64_t window, std::uint64_t generation_sent, bool failed) {
    auto w = widgets.find(window);
    auto found = ActionsOf(window);
    if (w == widgets.end() || !found || found->generation != generation_sent || !found->authorized()) return;
    gtk_label_set_text(GTK_LABEL(w->second.message),
                       failed ? kOpenLogsFailedText : RecoveryCopy(found->can_retry).message.c_str());
  }

  // A button (1 Reload, 2 Quit, 3 Open logs) or the close box (2).
  void Command(std::uint64_t window, int id) {
    auto found = ActionsOf(window);
    if (!found || !found->authorized()) return;
    const WindowActions& a = *found;
    if (id == 1 && a.can_retry && a.retry) {
      Dispatch(a.action_gate, a.authorized, a.retry);
    } else if (id == 2 && a.quit) {
      Dispatch(a.quit_gate, a.authorized, a.quit);
    } else if (id == 3 && a.open_logs) {
      Dispatch(a.logs_gate, a.authorized,
               [weak = weak_from_this(), window, generation = a.generation, open = a.open_logs,
                authorized = a.authorized] {
                 Result<void> opened = open();
                 if (!opened) applog::For("renderer_recovery").Warn("open logs failed", {{"err", opened.error()}});
                 auto self = weak.lock();
                 if (!self || !authorized()) return;
                 OnGtkThread([self, window, generation, failed = !opened] {
                   self->LogsResultMessage(window, generation, failed);
                 });
               });
    }
  }

  void RunWindow(std::uint64_t n, SurfaceActions given);
};

namespace {

using State = GtkSurface::State;

struct Callback {
  std::shared_ptr<State> state;
  std::uint64_t window;
  int id;
};

void OnClicked(GtkButton*, gpointer data) {
  auto* cb = static_cast<Callback*>(data);
  cb->state->Command(cb->window, cb->id);
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* cb = static_cast<Callback*>(data);
  cb->state->Command(cb->window, 2);
  return TRUE;  // The window stays until its authorization lapses.
}

// The tick's Callback id turns -1 once the tick has removed itself.
gboolean OnTick(gpointer data) {
  auto* cb = static_cast<Callback*>(data);
  if (!cb->state->LapsedAndRetired(cb->window)) return G_SOURCE_CONTINUE;
  cb->id = -1;
  auto w = cb->state->widgets.find(cb->window);
  if (w != cb->state->widgets.end()) gtk_widget_destroy(w->second.window);
  return G_SOURCE_REMOVE;
}

GtkWidget* Button(const std::string& label, Callback* cb) {
  GtkWidget* button = gtk_button_new_with_label(label.c_str());
  gtk_widget_set_size_request(button, 165, 38);
  g_signal_connect(button, "clicked", G_CALLBACK(OnClicked), cb);
  return button;
}

}  // namespace

void State::RunWindow(std::uint64_t n, SurfaceActions given) {
  if (!given.authorized()) return;
  const gtkthread::Hold gtk;
  if (sys::EnvOr("DISPLAY", "").empty()) return;
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return;

  Widgets w;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), "Zolt");
  gtk_window_set_default_size(GTK_WINDOW(w.window), kWidth, kHeight);
  gtk_window_set_resizable(GTK_WINDOW(w.window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(w.window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(w.window), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(w.window), FALSE);
  gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);

  if (!given.authorized()) {
    gtk_widget_destroy(w.window);
    return;
  }
  {
    std::lock_guard lock(mu);
    if (generation != n) {
      gtk_widget_destroy(w.window);
      return;
    }
    actions[n] = WindowActions{.incarnation = n,
                               .generation = n,
                               .authorized = Authorization(n, n, given.authorized),
                               .retry = given.retry,
                               .quit = given.quit,
                               .open_logs = given.open_logs,
                               .quit_gate = std::make_shared<NativeAction>(),
                               .action_gate = std::make_shared<NativeAction>(),
                               .logs_gate = std::make_shared<NativeAction>(),
                               .can_retry = given.can_retry};
    current = n;
  }

  // The callbacks' data lives in this frame, which outlives the loop.
  Callback reload_cb{shared_from_this(), n, 1}, quit_cb{shared_from_this(), n, 2}, logs_cb{shared_from_this(), n, 3},
      tick_cb{shared_from_this(), n, 0};
  const Copy copy = RecoveryCopy(given.can_retry);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 20);
  gtk_container_set_border_width(GTK_CONTAINER(box), 20);
  w.message = gtk_label_new(copy.message.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(w.message), TRUE);
  gtk_widget_set_size_request(w.message, 550, 100);
  gtk_box_pack_start(GTK_BOX(box), w.message, TRUE, TRUE, 0);
  // Made in this order, so Tab goes Reload, Open logs, Quit.
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 20);
  w.reload = Button(copy.reload, &reload_cb);
  w.open_logs = Button(copy.open_logs, &logs_cb);
  w.quit = Button(copy.quit, &quit_cb);
  gtk_box_pack_start(GTK_BOX(buttons), w.reload, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), w.open_logs, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), w.quit, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w.window), box);
  gtk_widget_set_sensitive(w.reload, given.can_retry);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(OnDelete), &quit_cb);
  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* cb = static_cast<Callback*>(data);
                     cb->state->widgets.erase(cb->window);
                     gtk_main_quit();
                   }),
                   &tick_cb);
  widgets[n] = w;

  guint tick = 0;
  if (SurfaceAuthorized(n)) {
    gtk_widget_show_all(w.window);
    tick = g_timeout_add(kTickMs, OnTick, &tick_cb);
    gtk_main();
  } else {
    gtk_widget_destroy(w.window);
  }
  if (tick != 0 && tick_cb.id != -1) g_source_remove(tick);
  // Callbacks queued for this window run now, finding it gone.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::lock_guard lock(mu);
  auto it = actions.find(n);
  if (it != actions.end() && it->second.incarnation == n) actions.erase(it);
  if (current == n) current = 0;
}

GtkSurface::GtkSurface() : state_(std::make_shared<State>()) {}

GtkSurface::~GtkSurface() { Hide(); }

void GtkSurface::Show(SurfaceActions actions) {
  for (int pass = 0; pass < kShowPasses; ++pass) {
    const std::uint64_t s = Generation();
    if (!actions.authorized()) return;
    if (state_->Refresh(s, actions)) return;
    if (auto n = state_->HideIfCurrent(s)) {
      ++state_->window_tasks;
      safego::Go("renderer-recovery-surface", [state = state_, n = *n, actions] {
        state->RunWindow(n, actions);
        --state->window_tasks;
      });
      return;
    }
  }
}

void GtkSurface::Hide() { (void)state_->HideIfCurrent(std::nullopt); }

bool GtkSurface::HideIfCurrent(std::uint64_t generation) { return state_->HideIfCurrent(generation).has_value(); }

std::uint64_t GtkSurface::Generation() {
  std::lock_guard lock(state_->mu);
  return state_->generation;
}

GtkSurface::ViewForTest GtkSurface::ViewOfCurrentForTest() {
  std::uint64_t window;
  {
    std::lock_guard lock(state_->mu);
    window = state_->current;
  }
  if (window == 0) return {};
  auto answer = std::make_shared<std::promise<ViewForTest>>();
  std::future<ViewForTest> view = answer->get_future();
  OnGtkThread([state = state_, window, answer] {
    ViewForTest out;
    auto w = state->widgets.find(window);
    if (w != state->widgets.end()) {
      out.message = gtk_label_get_text(GTK_LABEL(w->second.message));
      for (GtkWidget* button : {w->second.reload, w->second.open_logs, w->second.quit}) {
        out.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(button)), gtk_widget_get_sensitive(button));
      }
      // Moves the keyboard focus from the start as the Tab key does, until it
      // comes round again.
      GtkWindow* window = GTK_WINDOW(w->second.window);
      gtk_window_set_focus(window, nullptr);
      for (int i = 0; i < 8; ++i) {
        g_signal_emit_by_name(window, "move-focus", GTK_DIR_TAB_FORWARD);
        GtkWidget* focus = gtk_window_get_focus(window);
        if (focus == nullptr || !GTK_IS_BUTTON(focus)) break;
        const std::string label = gtk_button_get_label(GTK_BUTTON(focus));
        // The first move may land on the button the window last remembered.
        if (!out.tab.empty() && label == out.tab.back()) continue;
        if (!out.tab.empty() && label == out.tab.front()) break;
        out.tab.push_back(label);
      }
    }
    answer->set_value(std::move(out));
  });
  // A loop that ended before running the call never answers.
  if (view.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
  return view.get();
}

void GtkSurface::ClickForTest(const std::string& label) {
  OnGtkThread([state = state_, label] {
    for (auto& [id, w] : state->widgets) {
      for (GtkWidget* button : {w.reload, w.open_logs, w.quit}) {
        if (label == gtk_button_get_label(GTK_BUTTON(button))) gtk_button_clicked(GTK_BUTTON(button));
      }
    }
  });
}

bool GtkSurface::NoWindowTaskForTest() { return state_->window_tasks == 0; }

void GtkSurface::CloseBoxForTest() {
  OnGtkThread([state = state_] {
    for (auto& [id, w] : state->widgets) gtk_window_close(GTK_WINDOW(w.window));
  });
}

}  // namespace zolt::rendererrecovery
