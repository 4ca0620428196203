#pragma once
// Named background tasks and the process-wide panic report path. Every task of
// the program starts through Go, which contains the task's panics: a panic that
// escapes the task is logged with the task's name and handed to the panic
// handler, and only that task ends. Other recovery points hand what they catch
// to the same handler through ReportPanic.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/contract/errors/error.h"

namespace zolt::safego {

// Receives a caught panic: its value (the error itself, not its text) and the
// stack as text. May run on several threads at once and must return normally.
using PanicHandler = std::function<void(const Error& value, std::string_view stack)>;

// Runs `fn` on a new detached thread named `name` (its first 15 bytes, as the
// system shows thread names) and returns at once. No handle or completion
// signal: callers that need one build it into `fn`. A panic escaping `fn` is
// caught on that thread, logged as
//   [safego] background task "<name>" recovered from panic: <value>
// and passed to ReportPanic; the process goes on. `fn` is destroyed on the task
// after that step. Any thread. Throws std::system_error when the system refuses
// a new thread, which is a panic of the caller.
void Go(std::string name, std::function<void()> fn);

// Named tasks their owner waits for before it goes away. Go starts one as
// the function above does, unless the group is closed; Close refuses new
// ones and returns once none runs. Thread-safety: any thread; Close never
// from one of the group's own tasks.
class TaskGroup {
 public:
  // False, with `fn` not run, once the group is closed.
  bool Go(std::string name, std::function<void()> fn);
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;  // Guarded by mu_.
  int running_ = 0;      // Guarded by mu_: started tasks not yet ended.
};

// Hands a caught panic to the installed handler, on the calling thread; without
// one, logs "[safego] unhandled background panic: <value>", a line break and
// the stack. Any thread.
void ReportPanic(const Error& value, std::string_view stack);

// Installs `handler` in place of any earlier one; an empty handler empties the
// slot. A report racing with the installation reaches either the old or the new
// handler, never both. Any thread.
void SetPanicHandler(PanicHandler handler);

}  // namespace zolt::safego
