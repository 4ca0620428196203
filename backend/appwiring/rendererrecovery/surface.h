#pragma once
// The native recovery window: shown when the page could not be brought back,
// it offers "Reload" (only while the browser is still there), "Open logs" and
// "Quit Zolt". A later failure while it is up gives the same window new texts
// and actions; a page that recovered hides it.
//
// Surface generations (independent of the coordinator's) name each show and
// hide: a window, a click or a timer tick of an older surface generation does
// nothing, and a window whose `authorized` lapses closes at its next tick.
//
// Thread-safety: every operation from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::rendererrecovery {

struct SurfaceActions {
  std::function<bool()> authorized{};         // Whether the window's actions may still run.
  std::function<void()> retry{};              // "Reload".
  std::function<void()> quit{};               // "Quit Zolt" and the close box.
  std::function<Result<void>()> open_logs{};  // "Open logs".
  bool can_retry = false;                  // "Reload" is offered.
};

class Surface {
 public:
  virtual ~Surface() = default;
  // Shows the window with `actions`, or hands them to the one that is up.
  virtual void Show(SurfaceActions actions) = 0;
  // Closes the window that is up (if any) and starts a new surface generation.
  virtual void Hide() = 0;
  // Hide, only while the surface generation is still `generation`.
  virtual bool HideIfCurrent(std::uint64_t generation) = 0;
  virtual std::uint64_t Generation() = 0;
};

// The window's texts for the user's language (LC_ALL, LC_MESSAGES, LANG, the
// first one set): Chinese for zh_CN and zh_SG, English otherwise.
struct Copy {
  std::string message;  // Two lines.
  std::string reload;
  std::string open_logs;
  std::string quit;
};
Copy RecoveryCopy(bool can_retry);
// Replaces the message after a failed "Open logs", in every language.
extern const char kOpenLogsFailedText[];

// The window as GTK 3 on the X display named by DISPLAY (nothing is shown
// without one). Each window runs GTK on a task of its own
// ("renderer-recovery-surface"), one such task at a time; actions run on
// "renderer-recovery-action" tasks, one per kind at a time.
class GtkSurface final : public Surface {
 public:
  GtkSurface();
  ~GtkSurface() override;  // Hides the window.
  GtkSurface(const GtkSurface&) = delete;
  GtkSurface& operator=(const GtkSurface&) = delete;

  void Show(SurfaceActions actions) override;
  void Hide() override;
  bool HideIfCurrent(std::uint64_t generation) override;
  std::uint64_t Generation() override;

  // What the window up shows, read on its GTK task.
  struct ViewForTest {
    std::string message;
    // Button labels left to right, with whether each is enabled.
    std::vector<std::pair<std::string, bool>> buttons;
    // The labels the Tab key visits, in order, from the start of the window.
    std::vector<std::string> tab;
  };
  // Empty buttons when no window is up.
  ViewForTest ViewOfCurrentForTest();
  // Clicks the button labelled `label` of the window up, as a user would.
  void ClickForTest(const std::string& label);
  // Asks to close the window up, as its close box does.
  void CloseBoxForTest();
  // No window task runs (GTK still holds the display while one does).
  bool NoWindowTaskForTest();

  struct State;

 private:
  std::shared_ptr<State> state_;  // Shared with the window tasks.
};

}  // namespace zolt::rendererrecovery
