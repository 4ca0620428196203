#pragma once
// The binding guard. Every bound method runs its body through Boundary, which
// turns what the body produced into the answer the dispatcher sends to the
// page, such that the page always gets an answer it can decode:
//   - a panic becomes empty results plus, when the method has an error result,
//     a PanicError; it is logged and reported on every occurrence;
//   - non-finite numbers are sent as 0; the call succeeds;
//   - a result the JSON encoder refuses becomes empty results plus, when the
//     method has an error result, an UnencodableResultError.
// Refused and non-finite results are logged on every call and reported through
// safego::ReportPanic once per method and kind for the life of the process.
//
// Included only by the bound APIs' .cpp files, which encode JSON anyway.

#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/contract/errors/result.h"
#include "backend/primitives/bindingsafe/bindingsafe.h"

namespace zolt::bindingsafe {

// What the dispatcher sends back for one call: `result` and the error text.
struct BoundAnswer {
  nlohmann::json result;       // null for a method without results.
  std::optional<Error> error;  // Set only for methods with an error result.
};

namespace detail {

// Inside a catch block: logs and reports the panic in flight; returns its value.
Error RecoverBindingPanic(std::string_view label);
// Inside a catch block around a result's encoding: logs the refusal, reports it
// once per label, and returns the UnencodableResultError.
Error RefuseUnencodable(std::string_view label);
// Sets every non-finite number in `result` to 0; logs a count above 0 and
// reports it once per label.
void SanitizeNonFinite(std::string_view label, nlohmann::json& result);

// The results a body's return type stands for: an optional error result and
// the value sent as `result` (void: none).
template <typename R>
struct BodyShape {
  using Value = R;
  static constexpr bool kErrorResult = false;
};
template <typename T>
struct BodyShape<Result<T>> {
  using Value = T;
  static constexpr bool kErrorResult = true;
};

// The encoding of T's empty value: the value-initialised T, whose collections
// are empty, numbers 0, texts empty and pointers null; a type with an encoding
// of its own gives that encoding of its zero value. null when T has no default
// value or that value does not encode.
template <typename T>
nlohmann::json EmptyValue() {
  if constexpr (std::is_void_v<T> || !std::is_default_constructible_v<T>) {
    return nullptr;
  } else {
    try {
      return nlohmann::json(T{});
    } catch (...) {
      // Only a type's own encoder can throw here; the empty answer is null then.
      return nullptr;
    }
  }
}

template <typename T, bool kErrorResult>
void Encode(std::string_view label, T&& value, BoundAnswer& answer) {
  using Value = std::remove_cvref_t<T>;
  try {
    answer.result = nlohmann::json(std::forward<T>(value));
  } catch (...) {
    Error refused = RefuseUnencodable(label);
    answer.result = EmptyValue<Value>();
    if constexpr (kErrorResult) answer.error = std::move(refused);
    return;
  }
  SanitizeNonFinite(label, answer.result);
}

}  // namespace detail

// Runs a bound method's `body` on the calling thread and returns the answer for
// the page. `label` is "Type.Method". `body` returns void, Result<void>, T or
// Result<T>, where T encodes to JSON (an adl to_json); the Result forms are the
// methods with an error result. A body that fails is left as it is: the page
// gets its error and the empty value of T. Never lets a panic out of `body` or
// of T's encoding escape; any thread.
template <typename Fn>
BoundAnswer Boundary(std::string_view label, Fn&& body) {
  using R = std::remove_cvref_t<std::invoke_result_t<Fn&>>;
  using Shape = detail::BodyShape<R>;
  using T = typename Shape::Value;

  BoundAnswer answer;
  // Called inside the catch block of a panic escaping `body`.
  const auto contain = [&] {
    Error value = detail::RecoverBindingPanic(label);
    answer.result = detail::EmptyValue<T>();
    if constexpr (Shape::kErrorResult) answer.error = errors::Make<PanicError>(std::string(label), std::move(value));
  };

  if constexpr (std::is_void_v<R>) {
    try {
      std::invoke(body);
    } catch (...) {
      contain();
    }
    return answer;
  } else {
    std::optional<R> outcome;
    try {
      outcome.emplace(std::invoke(body));
    } catch (...) {
      contain();
      return answer;
    }
    if constexpr (Shape::kErrorResult) {
      if (!outcome->has_value()) {
        answer.error = std::move(*outcome).error();
        answer.result = detail::EmptyValue<T>();
        return answer;
      }
      if constexpr (!std::is_void_v<T>) {
        detail::Encode<T, true>(label, std::move(**outcome), answer);
      }
    } else {
      detail::Encode<R, false>(label, std::move(*outcome), answer);
    }
    return answer;
  }
}

// Runs `body` (returning Result<R>) under the binding guard labelled `label`
// for a member that hands its Result to a caller rather than to the page: a
// panic becomes the guard's PanicError; otherwise the body's own result.
template <typename R, typename Fn>
Result<R> Guarded(std::string_view label, Fn&& body) {
  std::optional<Result<R>> out;
  BoundAnswer answer = Boundary(label, [&]() -> Result<void> {
    out.emplace(body());
    return Ok();
  });
  if (!out) return Fail(std::move(*answer.error));
  return std::move(*out);
}

}  // namespace zolt::bindingsafe
