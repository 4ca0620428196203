#pragma once
// The interrupt of the managed package mode: SIGINT (Ctrl-C), taken through
// a signalfd on the task "managed-package-signal" rather than by a handler,
// so that it only ends a context. Other signals keep their default actions.
//
//   auto interrupt = TRY(InterruptWatch::Start());
//   ... work under interrupt->context() ...
//   if (interrupt->Interrupted()) return 130;
//
// SIGINT must be blocked in every thread for the watch to see it; Start blocks
// it in the calling thread, so the program blocks it before it starts other
// threads (BlockInterrupt). Children start with an empty signal mask.
//
// Thread-safety: any thread.

#include <memory>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"

namespace zolt::cliinstall::impl {

// Blocks SIGINT in the calling thread (and so in the threads it starts later).
void BlockInterrupt();

class InterruptWatch {
 public:
  // Blocks SIGINT here and starts watching it. Errors: "signalfd: <errno>",
  // "eventfd: <errno>".
  static Result<std::unique_ptr<InterruptWatch>> Start();
  // Stops watching and waits for the task to end.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Ends (canceled) at the first SIGINT after Start.
  const ctx::Context& context() const;
  bool Interrupted() const;

  struct State;

 private:
  explicit InterruptWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zolt::cliinstall::impl
