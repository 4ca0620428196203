#pragma once
// Panics are for bugs: a broken invariant throws a Panic, which carries the
// stack of the place that threw it. Only the named-task starter, the binding
// guard and the few recovery points catch them; nothing else uses exceptions
// for control flow.

#include <exception>
#include <string>
#include <vector>

#include "backend/contract/errors/error.h"

namespace zolt {

class Panic : public std::exception {
 public:
  // Captures the current stack.
  explicit Panic(Error value);
  explicit Panic(std::string message) : Panic(Error(std::move(message))) {}

  const Error& value() const { return value_; }
  // The stack of the throw site as text (symbolized on demand: slow).
  std::string stack() const;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Error value_;
  std::string text_;
  std::vector<const void*> frames_;
};

// The current stack as text, one frame a line.
std::string CurrentStack();

// What a caught exception amounts to as a panic: its value and a stack (the
// throw point's for a Panic, else the catcher's). Call inside a catch block.
struct CaughtPanic {
  Error value;
  std::string stack;
};
CaughtPanic CatchCurrent();

}  // namespace zolt

// Throws a Panic when `cond` is false: for broken invariants only.
#define ZOLT_CHECK(cond)                                                                     \
  do {                                                                                       \
    if (!(cond)) [[unlikely]]                                                                \
      throw ::zolt::Panic(std::string("check failed: " #cond " at ") + __FILE__ + ":" +      \
                          std::to_string(__LINE__));                                         \
  } while (false)
