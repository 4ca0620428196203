#pragma once
// How a bound type describes itself to the registry: its type name and its
// methods, each a member function named once. Parameter and result types are
// read from the signature at compile time.
//
//   class DemoAPI {
//    public:
//     int Add(int a, int b);
//     Result<std::string> Open(std::string path);
//     static bindings::TypeDescription<DemoAPI> Describe() {
//       return {"DemoAPI", {bindings::Method<&DemoAPI::Add>("Add"), bindings::Method<&DemoAPI::Open>("Open")}};
//     }
//   };
//   bindings::BoundObject object = bindings::Bind(&demo);
//
// A method returns void, T, Result<void> or Result<T> (T encodes to JSON),
// standing for no result, a value, an error, or a value and an error. Each
// parameter decodes from JSON and has an empty (value-initialised) form.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/core/demangle.hpp>
#include <nlohmann/json.hpp>

#include "backend/primitives/bindingsafe/boundary.h"
#include "shell/bindings/bindings.h"

namespace zolt::shell::bindings {

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};
template <typename T>
struct IsTuple : std::false_type {};
template <typename... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};
template <typename A, typename B>
struct IsTuple<std::pair<A, B>> : std::true_type {};

}  // namespace detail

// The registry's notation for a parameter or result type.
template <typename T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, Error>) return "error";
  else if constexpr (std::is_same_v<T, nlohmann::json>) return "json.RawMessage";
  else if constexpr (detail::IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (detail::IsOptional<T>::value) return "*" + TypeName<typename T::value_type>();
  else if constexpr (detail::IsStringMap<T>::value) return "map[string]" + TypeName<typename T::mapped_type>();
  else return boost::core::demangle(typeid(T).name());
}

namespace detail {

template <typename F>
struct MemberFn;
template <typename C, typename R, typename... A>
struct MemberFn<R (C::*)(A...)> {
  using Class = C;
  using Return = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct MemberFn<R (C::*)(A...) const> : MemberFn<R (C::*)(A...)> {};

template <typename R>
std::vector<Parameter> Outputs() {
  static_assert(!IsTuple<R>::value, "a bound method has at most a value and an error result");
  if constexpr (std::is_void_v<R>) return {};
  else if constexpr (IsResult<R>::value) {
    using T = typename R::value_type;
    if constexpr (std::is_void_v<T>) return {{"error"}};
    else {
      static_assert(!IsTuple<T>::value, "a bound method has at most a value and an error result");
      return {{TypeName<T>()}, {"error"}};
    }
  } else {
    return {{TypeName<R>()}};
  }
}

template <typename Tuple, std::size_t... I>
std::vector<Parameter> Inputs(std::index_sequence<I...>) {
  return {Parameter{TypeName<std::tuple_element_t<I, Tuple>>()}...};
}

// Null leaves the empty value (an optional record stays none); anything else
// is read into `out`.
template <typename T>
void DecodeInto(const nlohmann::json& raw, T& out) {
  if (raw.is_null()) return;
  if constexpr (IsOptional<T>::value) {
    DecodeInto(raw, out.emplace());
  } else {
    raw.get_to(out);
  }
}

// Decodes each raw value into its slot.
template <typename Tuple, std::size_t... I>
Result<DecodedArgs> Decode([[maybe_unused]] std::span<const nlohmann::json> raw, std::index_sequence<I...>) {
  auto args = std::make_shared<Tuple>();
  try {
    (DecodeInto(raw[I], std::get<I>(*args)), ...);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()));
  }
  return DecodedArgs(std::move(args));
}

template <typename R>
CallOutcome Sort(bindingsafe::BoundAnswer answer) {
  CallOutcome outcome;
  if constexpr (std::is_void_v<R>) {
    return outcome;
  } else if constexpr (IsResult<R>::value) {
    if constexpr (!std::is_void_v<typename R::value_type>) outcome.value = std::move(answer.result);
    outcome.error = std::move(answer.error);
  } else {
    outcome.value = std::move(answer.result);
  }
  return outcome;
}

}  // namespace detail

template <typename T>
struct MethodSpec {
  std::string name;
  BoundMethod (*make)(T* object, BoundedMethodPath path);
  // The same method for an object this process does not have: it answers
  // `unavailable` as its error and the empty value of its result.
  BoundMethod (*make_unavailable)(BoundedMethodPath path, Error unavailable);
};

template <typename T>
struct TypeDescription {
  std::string type_name;
  std::vector<MethodSpec<T>> methods;
  std::string package = "bindings";
};

namespace detail {

// A method's parameters, results and argument decoding: what the registry
// lists, whether or not the object is there.
template <typename Args, typename R>
BoundMethod Shaped(BoundedMethodPath path) {
  constexpr std::size_t kCount = std::tuple_size_v<Args>;
  BoundMethod method;
  method.inputs = Inputs<Args>(std::make_index_sequence<kCount>{});
  method.outputs = Outputs<R>();
  method.decode = [](std::span<const nlohmann::json> raw) {
    return Decode<Args>(raw, std::make_index_sequence<kCount>{});
  };
  method.path = std::move(path);
  return method;
}

}  // namespace detail

// The description of the member function `M` under `name`.
template <auto M>
MethodSpec<typename detail::MemberFn<decltype(M)>::Class> Method(std::string name) {
  using Fn = detail::MemberFn<decltype(M)>;
  using C = typename Fn::Class;
  using Args = typename Fn::Args;
  using R = typename Fn::Return;
  return {std::move(name),
          [](C* object, BoundedMethodPath path) {
            // The guard's label is "Type.Method", as its log lines and errors say.
            std::string label = path.struct_name + "." + path.name;
            BoundMethod method = detail::Shaped<Args, R>(std::move(path));
            method.invoke = [object, label = std::move(label)](DecodedArgs& decoded) {
              Args& args = *static_cast<Args*>(decoded.get());
              return detail::Sort<R>(bindingsafe::Boundary(label, [&]() -> R {
                return std::apply([&](auto&... a) -> R { return (object->*M)(std::move(a)...); }, args);
              }));
            };
            return method;
          },
          [](BoundedMethodPath path, Error unavailable) {
            BoundMethod method = detail::Shaped<Args, R>(std::move(path));
            method.invoke = [unavailable = std::move(unavailable)](DecodedArgs&) {
              using Value = typename bindingsafe::detail::BodyShape<R>::Value;
              CallOutcome outcome;
              if constexpr (!std::is_void_v<Value>) outcome.value = bindingsafe::detail::EmptyValue<Value>();
              outcome.error = unavailable;
              return outcome;
            };
            return method;
          }};
}

// `object`'s description for the registry; the object must outlive it.
template <typename T>
BoundObject Bind(T* object) {
  BoundObject bound;
  if (object == nullptr) return bound;
  TypeDescription<T> description = T::Describe();
  bound.address = object;
  bound.package = std::move(description.package);
  bound.type_name = std::move(description.type_name);
  for (MethodSpec<T>& spec : description.methods) {
    bound.methods.push_back({std::move(spec.name), [object, make = spec.make](BoundedMethodPath path) {
                               return make(object, std::move(path));
                             }});
  }
  return bound;
}

// A stand-in for a T this process does not have, registered under T's name
// with T's methods, each answering `unavailable` as its error (whatever its
// results) and the empty value of its result. `handle` is the stand-in's
// identity in the registry: not null, and it must outlive the registration.
template <typename T>
BoundObject BindUnavailable(const void* handle, Error unavailable) {
  TypeDescription<T> description = T::Describe();
  BoundObject bound;
  bound.address = handle;
  bound.package = std::move(description.package);
  bound.type_name = std::move(description.type_name);
  for (MethodSpec<T>& spec : description.methods) {
    bound.methods.push_back({std::move(spec.name), [unavailable, make = spec.make_unavailable](BoundedMethodPath path) {
                               return make(std::move(path), unavailable);
                             }});
  }
  return bound;
}

}  // namespace zolt::shell::bindings
