#pragma once
// The frontend's half of renderer recovery. When a browser process dies under
// the main window, the failure goes to a recovery host that the app host
// supplies; the host decides whether and when to reload and gets from here
// the means to do it: a navigate function that reloads the start page marked
// with a recovery generation, the failure's reason and exit code, and the
// page's confirmation that the reloaded page is alive. Without a host every
// failure keeps the frontend's default handling.
//
//   Hooks hooks(host, start_url, [&](auto fn) { window.Invoke(std::move(fn)); });
//   hooks.Attach();                                    // before the view is embedded
//   if (!hooks.OfferFailure(kind, navigate_view, details)) { /* default handling */ }
//   if (hooks.OnMessage(text, sender_url, source_url)) return;  // never dispatched
//
// Attach, OfferFailure and OnMessage run on the UI thread, Stop on any
// thread (it only tells the host); the navigate function given to the host
// may be called from any thread and only queues its work through `invoke`.
// Hooks must outlive the host's use of it.

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "backend/contract/errors/result.h"
#include "backend/primitives/netproxy/url.h"

namespace zolt::shell::recoveryhooks {

class NativeRendererHost {
 public:
  using Authorized = std::function<bool()>;
  using Done = std::function<void(Result<void>)>;
  using Navigate = std::function<void(std::uint64_t generation, Authorized authorized, Done done)>;
  using Commit = std::function<Result<void>()>;
  // The failure's reason (-1 when unknown) and the process's exit code.
  using Details = std::function<std::pair<int, std::int32_t>()>;

  virtual ~NativeRendererHost() = default;
  // A new incarnation retires the previous one; 0 once stopped.
  virtual std::uint64_t NativeRendererAttach(Navigate navigate) = 0;
  // Runs `commit` only while the host still wants the navigation and returns
  // its result, or returns the host's own error without running it.
  virtual Result<void> NativeRendererCommit(std::uint64_t incarnation, std::uint64_t generation, Commit commit) = 0;
  // True when the host takes the failure.
  virtual bool NativeRendererFailed(std::uint64_t incarnation, int kind, Details details) = 0;
  virtual void NativeRendererReady(std::uint64_t generation) = 0;
  virtual void NativeRendererStop() = 0;
};

class Hooks {
 public:
  // Runs a function on the UI thread later.
  using Invoke = std::function<void(std::function<void()>)>;
  // Navigates the web view that last reported a failure.
  using NavigateView = std::function<Result<void>(std::string_view url)>;

  // `host` may be null (no recovery); it is not owned.
  Hooks(NativeRendererHost* host, netproxy::URL start, Invoke invoke);

  void Attach();
  // Remembers `view` as the target of recovery navigations and offers the
  // failure to the host; false when there is no host or it declined.
  bool OfferFailure(int kind, NavigateView view, NativeRendererHost::Details details);
  // True when `message` is a ready message (whatever became of it): such
  // messages never reach the dispatcher.
  bool OnMessage(std::string_view message, std::string_view sender_url, std::string_view source_url);
  // After the close was allowed and before the loop is told to end.
  void Stop();

  std::uint64_t IncarnationForTest() const { return incarnation_; }
  std::uint64_t GenerationForTest() const { return generation_; }

 private:
  void Recover(std::uint64_t generation, const NativeRendererHost::Authorized& authorized,
               const NativeRendererHost::Done& done);

  NativeRendererHost* host_;
  netproxy::URL start_;
  Invoke invoke_;
  // UI thread only.
  std::uint64_t incarnation_ = 0;
  std::uint64_t generation_ = 0;
  NavigateView view_;
};

}  // namespace zolt::shell::recoveryhooks
