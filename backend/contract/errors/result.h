#pragma once
// Result<T>: a value or an Error. Propagate with TRY, add context with TRY_CTX.

#include <expected>
#include <utility>

#include <fmt/format.h>

#include "backend/contract/errors/error.h"

namespace zolt {

template <typename T>
using Result = std::expected<T, Error>;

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
