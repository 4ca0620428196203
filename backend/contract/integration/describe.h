#pragma once
// Describing a record for the codec (codec.h). Include only from the .cpp that
// defines a record's Descriptor(): it brings nlohmann-json.
//
//   const RecordDescriptor& SessionTargetRequest::Descriptor() {
//     static const RecordDescriptor d{"SessionTargetRequest", {
//         Field<&SessionTargetRequest::session_id>("session_id"),
//         Field<&SessionTargetRequest::request_id>("request_id", kOmitEmpty),
//     }};
//     return d;
//   }

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/contract/integration/codec.h"

namespace zolt::integration::describe {

enum Omit { kAlwaysWritten, kOmitEmpty };

// "cannot decode <where>: expected <what>, got <kind>"
Error TypeMismatch(const Where& where, std::string_view expected, const Json& got);
// Adds a member known not to be in `object` yet.
void AppendMember(Json& object, std::string_view key, Json value);

template <typename T>
concept Described = requires { { T::Descriptor() } -> std::same_as<const RecordDescriptor&>; };

// How one member type is read, written, tested for empty and list-filled.
template <typename T>
struct Codec;

template <>
struct Codec<std::string> {
  static void Encode(const std::string& v, Json& out) { out = v; }
  static Result<void> Decode(const Json& in, std::string& v, const Where& where) {
    if (!in.is_string()) return Fail(TypeMismatch(where, "a text", in));
    v = in.get_ref<const std::string&>();
    return Ok();
  }
  static bool Empty(const std::string& v) { return v.empty(); }
  static void FillLists(std::string&) {}
};

template <>
struct Codec<bool> {
  static void Encode(bool v, Json& out) { out = v; }
  static Result<void> Decode(const Json& in, bool& v, const Where& where) {
    if (!in.is_boolean()) return Fail(TypeMismatch(where, "a boolean", in));
    v = in.get<bool>();
    return Ok();
  }
  static bool Empty(bool v) { return !v; }
  static void FillLists(bool&) {}
};

template <>
struct Codec<std::int64_t> {
  static void Encode(std::int64_t v, Json& out) { out = v; }
  static Result<void> Decode(const Json& in, std::int64_t& v, const Where& where) {
    if (in.is_number_integer() && !in.is_number_unsigned()) {
      v = in.get<std::int64_t>();
      return Ok();
    }
    if (in.is_number_unsigned() && in.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      v = std::int64_t(in.get<std::uint64_t>());
      return Ok();
    }
    return Fail(TypeMismatch(where, "a 64-bit integer", in));
  }
  static bool Empty(std::int64_t v) { return v == 0; }
  static void FillLists(std::int64_t&) {}
};

template <>
struct Codec<std::uint64_t> {
  static void Encode(std::uint64_t v, Json& out) { out = v; }
  static Result<void> Decode(const Json& in, std::uint64_t& v, const Where& where) {
    if (!in.is_number_unsigned()) return Fail(TypeMismatch(where, "an unsigned integer", in));
    v = in.get<std::uint64_t>();
    return Ok();
  }
  static bool Empty(std::uint64_t v) { return v == 0; }
  static void FillLists(std::uint64_t&) {}
};

template <>
struct Codec<double> {
  static void Encode(double v, Json& out) { out = v; }
  static Result<void> Decode(const Json& in, double& v, const Where& where) {
    if (!in.is_number()) return Fail(TypeMismatch(where, "a number", in));
    v = in.get<double>();
    return Ok();
  }
  static bool Empty(double v) { return v == 0; }
  static void FillLists(double&) {}
};

template <>
struct Codec<JsonValue> {
  static void Encode(const JsonValue& v, Json& out) { out = v.Get(); }
  static Result<void> Decode(const Json& in, JsonValue& v, const Where&) {
    v = JsonValue(in);
    return Ok();
  }
  static bool Empty(const JsonValue& v) { return v.IsNull(); }
  static void FillLists(JsonValue&) {}
};

template <>
struct Codec<JsonObject> {
  static void Encode(const JsonObject& v, Json& out) { out = v.Get(); }
  static Result<void> Decode(const Json& in, JsonObject& v, const Where& where) {
    if (!in.is_object()) return Fail(TypeMismatch(where, "an object", in));
    v = JsonObject(in);
    return Ok();
  }
  static bool Empty(const JsonObject& v) { return v.IsEmpty(); }
  static void FillLists(JsonObject&) {}
};

template <>
struct Codec<PatchText> {
  static void Encode(const PatchText& v, Json& out) {
    if (v.value) out = *v.value;
  }
  static Result<void> Decode(const Json& in, PatchText& v, const Where& where) {
    if (!in.is_string()) return Fail(TypeMismatch(where, "a text or null", in));
    v.set = true;
    v.value = in.get_ref<const std::string&>();
    return Ok();
  }
  static bool Empty(const PatchText& v) { return !v.set; }
  static void FillLists(PatchText&) {}
};

template <Described R>
struct Codec<R> {
  static void Encode(const R& v, Json& out) { EncodeRecord(R::Descriptor(), &v, out); }
  static Result<void> Decode(const Json& in, R& v, const Where&) { return DecodeRecord(R::Descriptor(), &v, in); }
  static bool Empty(const R&) { return false; }
  static void FillLists(R& v) { FillListsRecord(R::Descriptor(), &v); }
};

template <typename T>
struct Codec<std::vector<T>> {
  static void Encode(const std::vector<T>& v, Json& out) {
    out = Json::array();
    for (const T& item : v) {
      Json element;
      Codec<T>::Encode(item, element);
      out.push_back(std::move(element));
    }
  }
  static Result<void> Decode(const Json& in, std::vector<T>& v, const Where& where) {
    if (!in.is_array()) return Fail(TypeMismatch(where, "a list", in));
    v.clear();
    v.reserve(in.size());
    for (const Json& element : in) {
      T item{};
      TRY(DecodeElement(element, item, where));
      v.push_back(std::move(item));
    }
    return Ok();
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static void FillLists(std::vector<T>& v) {
    for (T& item : v) Codec<T>::FillLists(item);
  }

 private:
  // A null element is the element's empty value.
  static Result<void> DecodeElement(const Json& in, T& item, const Where& where) {
    if (in.is_null()) return Ok();
    return Codec<T>::Decode(in, item, where);
  }
};

template <typename T>
inline constexpr bool kIsVector = false;
template <typename T>
inline constexpr bool kIsVector<std::vector<T>> = true;

template <typename T>
struct Codec<std::optional<T>> {
  static void Encode(const std::optional<T>& v, Json& out) {
    if (v) Codec<T>::Encode(*v, out);
  }
  static Result<void> Decode(const Json& in, std::optional<T>& v, const Where& where) {
    T value{};
    TRY(Codec<T>::Decode(in, value, where));
    v = std::move(value);
    return Ok();
  }
  // A present value is written even when it is false, 0 or an empty text:
  // only its absence leaves an optional member out. A list is left out when
  // absent or empty.
  static bool Empty(const std::optional<T>& v) {
    if constexpr (kIsVector<T>) return !v || v->empty();
    return !v.has_value();
  }
  static void FillLists(std::optional<T>& v) {
    if constexpr (kIsVector<T>) {
      if (!v) v.emplace();
    }
    if (v) Codec<T>::FillLists(*v);
  }
};

template <typename>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

template <typename T>
inline constexpr bool kNullable = false;
template <typename T>
inline constexpr bool kNullable<std::optional<T>> = true;
template <>
inline constexpr bool kNullable<JsonValue> = true;
template <>
inline constexpr bool kNullable<JsonObject> = true;
template <>
inline constexpr bool kNullable<PatchText> = true;

// One member of a record. A null member, or an absent one, leaves the field
// at its empty value (absent for optionals). A PatchText member is left out
// whenever it is not set, whatever `omit`.
template <auto Member>
FieldDescriptor Field(std::string_view key, Omit omit = kAlwaysWritten) {
  using R = typename MemberOf<decltype(Member)>::Record;
  using T = typename MemberOf<decltype(Member)>::Type;
  FieldDescriptor field;
  field.key = key;
  field.omit_empty = omit == kOmitEmpty;
  field.nullable = kNullable<T>;
  field.encode = [](const void* record, const FieldDescriptor& f, Json& object) {
    const T& value = static_cast<const R*>(record)->*Member;
    if constexpr (std::is_same_v<T, PatchText>) {
      if (!value.set) return;
    } else {
      if (f.omit_empty && Codec<T>::Empty(value)) return;
    }
    Json out;
    Codec<T>::Encode(value, out);
    AppendMember(object, f.key, std::move(out));
  };
  field.decode = [](void* record, const Json& value, const Where& where) -> Result<void> {
    T& target = static_cast<R*>(record)->*Member;
    if constexpr (std::is_same_v<T, PatchText>) {
      if (value.is_null()) {
        target = PatchText{.set = true, .value = std::nullopt};
        return Ok();
      }
    } else if constexpr (std::is_same_v<T, JsonValue>) {
      // Free JSON keeps its null.
    } else if (value.is_null()) {
      return Ok();
    }
    return Codec<T>::Decode(value, target, where);
  };
  field.fill_lists = [](void* record) { Codec<T>::FillLists(static_cast<R*>(record)->*Member); };
  return field;
}

}  // namespace zolt::integration::describe
