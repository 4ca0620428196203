#include "backend/primitives/ctx/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <vector>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::ctx {

const Error ErrCanceled = errors::New("context canceled");
const Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

struct Context::State {
  std::shared_ptr<State> parent;  // Keeps ancestors (and their values) alive.
  std::optional<Deadline> deadline;
  const void* key = nullptr;
  std::any value;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                            // Guarded by mu.
  std::optional<Error> err;                     // Guarded by mu.
  std::optional<Error> cause;                   // Guarded by mu.
  std::vector<std::weak_ptr<State>> children;   // Guarded by mu.
  std::size_t children_pruned_at = 8;           // Guarded by mu.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> after;  // Guarded by mu.
  int event_fd = -1;                            // Guarded by mu; created on first DoneFd.

  ~State() {
    if (event_fd >= 0) ::close(event_fd);
  }
};

namespace {

using State = Context::State;

void SignalFd(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(fd, &one, sizeof one);
}

// Ends `state` and everything below it. The first end wins.
void End(const std::shared_ptr<State>& state, const Error& err, const std::optional<Error>& cause) {
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> after;
  {
    std::lock_guard lock(state->mu);
    if (state->done) return;
    state->done = true;
    state->err = err;
    state->cause = cause ? cause : std::optional<Error>(err);
    children.swap(state->children);
    after.swap(state->after);
    if (state->event_fd >= 0) SignalFd(state->event_fd);
  }
  state->cv.notify_all();
  for (auto& [id, fn] : after) safego::Go("context-after-func", std::move(fn));
  for (const auto& weak : children) {
    if (auto child = weak.lock()) End(child, err, state->cause);
  }
}

// The process-wide deadline timer: one task that ends contexts whose deadline
// passed. Entries hold the context weakly, so a context dropped early costs
// only its entry until the deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: the timer task may still run at exit.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Deadline when, std::weak_ptr<State> state, std::optional<Error> cause) {
    std::lock_guard lock(mu_);
    const bool earliest = heap_.empty() || when < heap_.top().when;
    heap_.push(Entry{when, std::move(state), std::move(cause)});
    if (!started_) {
      started_ = true;
      safego::Go("context-deadlines", [this] { Run(); });
    } else if (earliest) {
      cv_.notify_one();
    }
  }

 private:
  struct Entry {
    Deadline when;
    std::weak_ptr<State> state;
    std::optional<Error> cause;
    bool operator>(const Entry& other) const { return when > other.when; }
  };

  [[noreturn]] void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const Deadline next = heap_.top().when;
      if (std::chrono::steady_clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      Entry entry = heap_.top();
      heap_.pop();
      lock.unlock();
      if (auto state = entry.state.lock()) End(state, ErrDeadlineExceeded, entry.cause);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;  // Guarded by mu_.
  bool started_ = false;                                                 // Guarded by mu_.
};

std::shared_ptr<State> Derive(const Context& parent) {
  auto child = std::make_shared<State>();
  const auto& p = parent.state();
  child->parent = p;
  child->deadline = p->deadline;
  std::optional<Error> err;
  std::optional<Error> cause;
  {
    std::lock_guard lock(p->mu);
    if (p->done) {
      err = p->err;
      cause = p->cause;
    } else {
      if (p->children.size() >= p->children_pruned_at) {
        std::erase_if(p->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        p->children_pruned_at = std::max<std::size_t>(8, p->children.size() * 2);
      }
      p->children.push_back(child);
    }
  }
  if (err) End(child, *err, cause);
  return child;
}

std::atomic<std::uint64_t> next_after_id{1};

}  // namespace

Context Context::Background() {
  // The process's one root: it never ends, so every background context can share it.
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Error> Context::Cause() const {
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Deadline> Context::GetDeadline() const { return state_->deadline; }

bool Context::WaitUntil(Deadline until) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, until, [&] { return state_->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitUntil(std::chrono::steady_clock::now() + timeout);
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

int Context::DoneFd() const {
  std::lock_guard lock(state_->mu);
  if (state_->event_fd < 0) {
    state_->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ZOLT_CHECK(state_->event_fd >= 0);
    if (state_->done) SignalFd(state_->event_fd);
  }
  return state_->event_fd;
}

const std::any* Context::Value(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key && key != nullptr) return &s->value;
  }
  return nullptr;
}

void Canceler::operator()() const { End(state_, ErrCanceled, std::nullopt); }

void Canceler::operator()(const Error& cause) const { End(state_, ErrCanceled, cause); }

Cancelable WithCancel(const Context& parent) {
  auto state = Derive(parent);
  return {Context(state), Canceler(state)};
}

Cancelable WithDeadline(const Context& parent, Deadline deadline, std::optional<Error> cause) {
  auto state = Derive(parent);
  if (!state->deadline || deadline < *state->deadline) {
    state->deadline = deadline;
    if (deadline <= std::chrono::steady_clock::now()) {
      End(state, ErrDeadlineExceeded, cause);
    } else {
      DeadlineTimer::Get().Add(deadline, state, std::move(cause));
    }
  }
  return {Context(state), Canceler(state)};
}

Cancelable WithTimeout(const Context& parent, std::chrono::nanoseconds timeout, std::optional<Error> cause) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout, std::move(cause));
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  ZOLT_CHECK(key != nullptr);
  auto state = Derive(parent);
  state->key = key;
  state->value = std::move(value);
  return Context(state);
}

std::function<bool()> AfterFunc(const Context& context, std::function<void()> fn) {
  const auto& state = context.state();
  const std::uint64_t id = next_after_id.fetch_add(1);
  {
    std::lock_guard lock(state->mu);
    if (!state->done) {
      state->after.emplace_back(id, std::move(fn));
      return [weak = std::weak_ptr<State>(state), id] {
        auto s = weak.lock();
        if (!s) return false;
        std::lock_guard lock(s->mu);
        return std::erase_if(s->after, [id](const auto& entry) { return entry.first == id; }) > 0;
      };
    }
  }
  safego::Go("context-after-func", std::move(fn));
  return [] { return false; };
}

std::function<void()> AfterDelay(std::chrono::nanoseconds delay, std::function<void()> fn) {
  Cancelable timer = WithTimeout(Context::Background(), delay);
  // The deadline is watched weakly: the waiting callback keeps its timer
  // alive until it runs or is stopped, also when the caller drops the stop.
  std::function<bool()> stop = AfterFunc(timer.context, [keep = timer.context, fn = std::move(fn)] { fn(); });
  return [stop = std::move(stop), cancel = std::move(timer.cancel)] {
    stop();    // First, or the cancellation itself would run `fn`.
    cancel();  // Lets go of the deadline.
  };
}

}  // namespace zolt::ctx
