#pragma once
// A reply queue of one slot: the requester waits on it, the reporter puts one
// value into it and never waits. A value put after the first is dropped.
//
// Thread-safety: any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "backend/primitives/ctx/context.h"

namespace zolt::sessionmcp::pagebridge {

template <typename T>
class ReplySlot : public std::enable_shared_from_this<ReplySlot<T>> {
 public:
  void Put(T value) {
    const std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(value);
    cv_.notify_all();
  }

  // The reply, or nullopt when `call` ended or `timeout` passed first (the
  // caller tells the two apart by call.Done()).
  std::optional<T> Wait(const ctx::Context& call, std::chrono::nanoseconds timeout) {
    std::weak_ptr<ReplySlot> weak = this->weak_from_this();
    const std::function<bool()> stop = ctx::AfterFunc(call, [weak] {
      if (auto self = weak.lock()) {
        const std::lock_guard lock(self->mu_);
        self->cv_.notify_all();
      }
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value() || call.Done(); });
    std::optional<T> out = value_;
    lock.unlock();
    stop();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;  // Guarded by mu_.
};

}  // namespace zolt::sessionmcp::pagebridge
