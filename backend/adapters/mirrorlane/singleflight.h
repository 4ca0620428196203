#pragma once
// One operation per key at a time: the first caller starts it on a named
// task, later callers with the same key join it, and every caller waits for
// the shared outcome or for its own context, whichever comes first. The
// operation runs on, and settles for the others, when a waiter leaves.
//
// Thread-safety: Do may be called from any thread, many at once.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::mirrorlane {

template <class T>
class SingleFlight {
 public:
  // Runs `op` on task `task` unless a call with `key` is in flight, then
  // waits. The outcome starts as `panicked` and is replaced by what `op`
  // returns, so a panic inside it still settles the call. A caller whose
  // context ends first gets `released(context error)`.
  Result<T> Do(const ctx::Context& context, const std::string& key, std::string task, std::function<Result<T>()> op,
               Error panicked, const std::function<Error(const Error& ended)>& released) {
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(state_->mu);
      std::shared_ptr<Call>& slot = state_->inflight[key];
      if (slot) {
        call = slot;
      } else {
        slot = std::make_shared<Call>();
        call = slot;
        safego::Go(std::move(task), [state = state_, call, key, op = std::move(op), panicked]() mutable {
          Result<T> outcome = Fail(std::move(panicked));
          struct Settle {
            State& state;
            Call& call;
            const std::string& key;
            Result<T>& outcome;
            ~Settle() {
              {
                std::lock_guard lock(state.mu);
                state.inflight.erase(key);
              }
              std::lock_guard lock(call.mu);
              call.outcome = std::move(outcome);
              call.cv.notify_all();
            }
          } settle{*state, *call, key, outcome};
          outcome = op();
        });
      }
    }
    // Wakes the wait when the caller's context ends first.
    const std::function<bool()> stop = ctx::AfterFunc(context, [call] {
      std::lock_guard lock(call->mu);
      call->cv.notify_all();
    });
    std::unique_lock lock(call->mu);
    call->cv.wait(lock, [&] { return call->outcome.has_value() || context.Done(); });
    std::optional<Result<T>> got = call->outcome;
    lock.unlock();
    stop();
    if (got) return std::move(*got);
    return Fail(released(context.Err().value_or(ctx::ErrCanceled)));
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> outcome;  // Guarded by mu; set once, when settled.
  };
  struct State {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Call>> inflight;  // Guarded by mu.
  };
  // Shared with the running tasks, which may outlive this object.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zolt::mirrorlane
