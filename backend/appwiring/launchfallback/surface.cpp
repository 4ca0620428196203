#include "backend/appwiring/launchfallback/surface.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "backend/platform/gtkthread/gtkthread.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sys/env.h"

namespace zolt::launchfallback {

const Error ErrNotAvailable = errors::New("native launch fallback surface is not available on this platform");

namespace {

constexpr char kTitle[] = "Zolt (starting)";
constexpr char kStartingText[] = "Zolt is starting…";
constexpr char kStuckText[] = "Zolt did not finish starting.";
constexpr char kExitLabel[] = "Quit Zolt";
constexpr auto kFocusTry = std::chrono::milliseconds(100);
constexpr auto kFocusFor = std::chrono::seconds(2);

using gtkthread::OnGtkThread;

}  // namespace

struct GtkSurface::State {
  std::mutex mu;
  std::function<void()> exit_handler;   // Guarded by mu.
  std::string log_hint;                 // Guarded by mu.
  bool up = false;                      // Guarded by mu.
  Stage stage = 0;                      // Guarded by mu.
  std::uint64_t generation = 0;         // Guarded by mu; a new surface or a dismissal.

  // The GTK task's widgets: touched on that task only.
  GtkWidget* window = nullptr;
  GtkWidget* message = nullptr;
  GtkWidget* exit_button = nullptr;
  GtkWidget* log_label = nullptr;
  std::uint64_t window_generation = 0;

  bool Current(std::uint64_t gen) {
    const std::lock_guard lock(mu);
    return up && generation == gen;
  }
};

namespace {

using State = GtkSurface::State;

// On the GTK task: shows what `stage` says.
void ApplyStage(State& s, Stage stage) {
  if (s.window == nullptr) return;
  gtk_label_set_text(GTK_LABEL(s.message), ShowsExit(stage) ? kStuckText : kStartingText);
  gtk_widget_set_visible(s.exit_button, ShowsExit(stage));
  gtk_widget_set_visible(s.log_label, ShowsExit(stage) && *gtk_label_get_text(GTK_LABEL(s.log_label)) != '\0');
  if (ShowsExit(stage)) gtk_widget_grab_focus(s.exit_button);
}

// On the GTK task: asks for the keyboard focus; true when the surface holds it.
bool TakeFocus(State& s) {
  if (s.window == nullptr) return false;
  gtk_window_present(GTK_WINDOW(s.window));
  return gtk_window_is_active(GTK_WINDOW(s.window));
}

void RunExitHandler(const std::shared_ptr<State>& state) {
  std::function<void()> handler;
  {
    const std::lock_guard lock(state->mu);
    if (!state->up || !ShowsExit(state->stage)) return;
    handler = state->exit_handler;
  }
  // The app's quit may wait on the page: never on the GTK task.
  if (handler) safego::Go("launch-fallback-exit", std::move(handler));
}

// The surface's task: makes the window, reports the outcome through `made`,
// and runs GTK's loop until the window is gone.
void RunSurface(const std::shared_ptr<State>& state, std::uint64_t gen, Bounds bounds,
                std::promise<Result<void>>& made) {
  const gtkthread::Hold gtk;
  gdk_set_allowed_backends("x11");  // Placed in the same coordinates as the main window.
  if (!gtk_init_check(nullptr, nullptr)) {
    made.set_value(Fail(fmt::format("launch fallback surface: cannot open display {}", sys::EnvOr("DISPLAY", ""))));
    return;
  }
  Stage stage;
  std::string hint;
  {
    const std::lock_guard lock(state->mu);
    stage = state->stage;
    hint = state->log_hint.empty() ? "" : "Logs: " + state->log_hint;
  }
  State& s = *state;
  s.window_generation = gen;
  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(s.window), bounds.width, bounds.height);
  gtk_window_move(GTK_WINDOW(s.window), bounds.x, bounds.y);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  s.message = gtk_label_new(kStartingText);
  s.exit_button = gtk_button_new_with_label(kExitLabel);
  s.log_label = gtk_label_new(hint.c_str());
  gtk_label_set_selectable(GTK_LABEL(s.log_label), TRUE);
  gtk_box_pack_start(GTK_BOX(box), s.message, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), s.exit_button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), s.log_label, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(s.window), box);

  // The callbacks hold the state through this task's frame, which outlives the loop.
  g_signal_connect(s.exit_button, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer data) {
                     RunExitHandler(*static_cast<const std::shared_ptr<State>*>(data));
                   }),
                   const_cast<std::shared_ptr<State>*>(&state));
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     State& s = **static_cast<const std::shared_ptr<State>*>(data);
                     {
                       const std::lock_guard lock(s.mu);
                       if (s.generation == s.window_generation) s.up = false;  // Closed by the user.
                     }
                     s.window = s.message = s.exit_button = s.log_label = nullptr;
                     gtk_main_quit();
                   }),
                   const_cast<std::shared_ptr<State>*>(&state));

  gtk_widget_show_all(s.window);
  ApplyStage(s, stage);
  made.set_value(Ok());
  if (ShowsExit(stage)) TakeFocus(s);
  gtk_main();
  // Callbacks queued for this window run now, finding it gone.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace

GtkSurface::GtkSurface() : state_(std::make_shared<State>()) {}

GtkSurface::~GtkSurface() { Dismiss(); }

void GtkSurface::SetExitHandler(std::function<void()> handler) {
  const std::lock_guard lock(state_->mu);
  state_->exit_handler = std::move(handler);
}

void GtkSurface::SetLogHint(std::filesystem::path logs_dir) {
  const std::lock_guard lock(state_->mu);
  state_->log_hint = logs_dir.string();
}

Result<void> GtkSurface::Present(Stage stage, Bounds bounds) {
  std::uint64_t gen;
  {
    const std::lock_guard lock(state_->mu);
    if (!state_->up) {
      if (sys::EnvOr("DISPLAY", "").empty()) return Fail(ErrNotAvailable);
      state_->up = true;
      state_->stage = stage;
      gen = ++state_->generation;
    } else {
      gen = 0;
    }
  }
  if (gen == 0) {
    Advance(stage);
    return Ok();
  }
  // The promise lives in the task once it runs; the future is all this side keeps.
  auto made = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> outcome = made->get_future();
  safego::Go("launch-fallback-surface", [state = state_, gen, bounds, made] { RunSurface(state, gen, bounds, *made); });
  Result<void> result = outcome.get();
  if (!result) {
    const std::lock_guard lock(state_->mu);
    if (state_->generation == gen) state_->up = false;
  }
  return result;
}

void GtkSurface::Advance(Stage stage) {
  std::uint64_t gen;
  {
    const std::lock_guard lock(state_->mu);
    if (!state_->up || stage <= state_->stage) return;
    state_->stage = stage;
    gen = state_->generation;
  }
  OnGtkThread([state = state_, gen, stage] {
    if (state->window == nullptr || state->window_generation != gen) return;
    ApplyStage(*state, stage);
    if (ShowsExit(stage)) TakeFocus(*state);
  });
}

void GtkSurface::Dismiss() {
  std::uint64_t gen;
  {
    const std::lock_guard lock(state_->mu);
    if (!state_->up) return;
    state_->up = false;
    gen = ++state_->generation;
  }
  OnGtkThread([state = state_, gen] {
    if (state->window == nullptr || state->window_generation >= gen) return;
    gtk_widget_destroy(state->window);  // Its destroy handler ends the loop.
  });
}

void GtkSurface::Focus() {
  std::uint64_t gen;
  {
    const std::lock_guard lock(state_->mu);
    if (!state_->up || !ShowsExit(state_->stage)) return;
    gen = state_->generation;
  }
  safego::Go("launch-fallback-focus", [state = state_, gen] {
    const auto until = std::chrono::steady_clock::now() + kFocusFor;
    while (std::chrono::steady_clock::now() < until && state->Current(gen)) {
      auto held = std::make_shared<std::promise<bool>>();
      std::future<bool> answer = held->get_future();
      OnGtkThread([state, gen, held] {
        held->set_value(state->window != nullptr && state->window_generation == gen && TakeFocus(*state));
      });
      // A loop that ended before running the call never answers: stop then too.
      if (answer.wait_for(kFocusFor) != std::future_status::ready || answer.get()) return;
      std::this_thread::sleep_for(kFocusTry);
    }
  });
}

bool GtkSurface::Visible() {
  const std::lock_guard lock(state_->mu);
  return state_->up;
}

void GtkSurface::PressExitForTest() {
  std::uint64_t gen;
  {
    const std::lock_guard lock(state_->mu);
    if (!state_->up || !ShowsExit(state_->stage)) return;
    gen = state_->generation;
  }
  OnGtkThread([state = state_, gen] {
    if (state->window != nullptr && state->window_generation == gen) gtk_button_clicked(GTK_BUTTON(state->exit_button));
  });
}

}  // namespace zolt::launchfallback
