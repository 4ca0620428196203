#pragma once
// A lock guard that fails loudly on misuse: locking it twice or unlocking it
// when it is not held panics on the thread that did it, instead of deadlocking
// or unlocking someone else's critical section.

#include <string>

#include "backend/contract/errors/panic.h"

namespace zolt::bindingsafe {

// One holding of `L` (anything with lock() and unlock()). Releases on
// destruction when still held, so an early exit or a panic never leaks the
// lock. Belongs to the thread that holds the lock; not safe for concurrent use.
template <typename L>
class Held {
 public:
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { Release(); }

  // Takes the lock again after Unlock. Panics when it is already held.
  void Lock() {
    if (held_) throw Panic(std::string("bindingsafe: Lock of a Held lock that is already held (self-deadlock)"));
    lock_.lock();
    held_ = true;
  }

  // Drops the lock early, before slow work. Panics when it is not held.
  void Unlock() {
    if (!held_) throw Panic(std::string("bindingsafe: Unlock of a Held lock that is not held"));
    held_ = false;
    lock_.unlock();
  }

  // Drops the lock when held; otherwise does nothing.
  void Release() {
    if (!held_) return;
    held_ = false;
    lock_.unlock();
  }

 private:
  template <typename M>
  friend Held<M> Hold(M& lock);

  explicit Held(L& lock) : lock_(lock), held_(true) {}

  L& lock_;
  bool held_;
};

// Locks `lock` and returns its holding. Blocks until the lock is taken.
template <typename L>
[[nodiscard]] Held<L> Hold(L& lock) {
  lock.lock();
  return Held<L>(lock);
}

}  // namespace zolt::bindingsafe
