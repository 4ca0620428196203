#pragma once
// The window layer the launch gate drives: priming the hidden main window so
// the page can paint into it, checking that its pixels really arrived, the
// reveal, and the fallback surface. WindowNative (window_native.h) is the
// implementation over the main window and the GTK surface.
//
// Thread-safety: every operation from any thread; the implementation keeps its
// own window state consistent.

#include "backend/appwiring/launchfallback/surface.h"
#include "backend/contract/errors/result.h"

namespace zolt::launchwindow {

class Native {
 public:
  virtual ~Native() = default;
  // Makes the hidden main window paintable without the user seeing it and
  // without activating it; false when that failed.
  virtual bool PrimeForFirstPaint() = 0;
  // Waits (bounded) until the window shows content; true when seen.
  virtual bool AwaitFirstPaint() = 0;
  // Lets the user see the primed window.
  virtual void RevealAfterFirstPaint() = 0;
  // Forgets the primed window.
  virtual void FinishFirstPaintReveal() = 0;
  // Reveals a primed window without waiting for a paint and forgets it; does
  // not show a window that was never primed.
  virtual void ForceReveal() = 0;
  // One check of the window's pixels for content.
  virtual bool HasContent() = 0;
  // Shows the fallback surface at `stage`, or advances the one that is up.
  // launchfallback::ErrNotAvailable when there is no native platform.
  virtual Result<void> PresentFallback(launchfallback::Stage stage) = 0;
  virtual void AdvanceFallback(launchfallback::Stage stage) = 0;
  virtual void DismissFallback() = 0;
  // Gives the surface the keyboard focus when it offers the exit route.
  virtual void FocusFallback() = 0;
  virtual bool FallbackVisible() = 0;
};

}  // namespace zolt::launchwindow
