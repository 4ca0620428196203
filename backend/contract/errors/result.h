#pragma once
// Result<T>: a value or an Error. Propagate with TRY, add context with TRY_CTX.

#include <expected>
#include <utility>

#include <fmt/format.h>

#include "backend/contract/errors/error.h"

namespace zolt {

// A value or an Error that the caller must look at: dropping one is a
// compile error in the tests' build. Where a failure truly does not matter,
// write `(void)` and one line saying why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// `return Fail(err);` in a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error(std::move(message))); }

// The success value of Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace zolt

// Evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value.
#define TRY(expr)                                                        \
  ({                                                                     \
    auto&& zolt_try_ = (expr);                                           \
    if (!zolt_try_.has_value()) [[unlikely]]                             \
      return ::std::unexpected<::zolt::Error>(std::move(zolt_try_).error()); \
    std::move(zolt_try_).value();                                        \
  })

// As TRY, wrapping the error as "<formatted context>: <cause>".
#define TRY_CTX(expr, ...)                                                          \
  ({                                                                                \
    auto&& zolt_try_ = (expr);                                                      \
    if (!zolt_try_.has_value()) [[unlikely]]                                        \
      return ::std::unexpected<::zolt::Error>(                                      \
          ::zolt::errors::Wrap(std::move(zolt_try_).error(), ::fmt::format(__VA_ARGS__))); \
    std::move(zolt_try_).value();                                                   \
  })
