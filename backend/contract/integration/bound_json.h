#pragma once
// Records as the JSON values of bound methods: a bound method can take a
// request record and return a result record (the binding registry reads
// parameters with from_json and writes results with to_json, found by
// argument-dependent lookup). Both go through the record codec, so the page's
// request is read as strictly as any record (unknown members dropped, types
// checked) and results are written as the record describes them.
//
//   Result<Empty> DeleteSession(const SessionTargetRequest& request);   // bindable as is
//
// Include in the .cpp that describes the bound type. Any thread.

#include <concepts>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/contract/integration/codec.h"

namespace zolt::integration {

// The refusal of a request record, thrown where the registry expects the JSON
// reader's exceptions; its text is the codec's error.
class RecordRefused final : public nlohmann::json::exception {
 public:
  explicit RecordRefused(const std::string& text) : nlohmann::json::exception(0, text.c_str()) {}
};

namespace bound {
void Write(const RecordDescriptor& descriptor, const void* record, nlohmann::json& out);
// Throws RecordRefused when `in` does not decode as the record.
void Read(const RecordDescriptor& descriptor, void* record, const nlohmann::json& in);
}  // namespace bound

template <typename R>
  requires requires {
    { R::Descriptor() } -> std::same_as<const RecordDescriptor&>;
  }
void to_json(nlohmann::json& out, const R& record) {
  bound::Write(R::Descriptor(), &record, out);
}

template <typename R>
  requires requires {
    { R::Descriptor() } -> std::same_as<const RecordDescriptor&>;
  }
void from_json(const nlohmann::json& in, R& record) {
  bound::Read(R::Descriptor(), &record, in);
}

}  // namespace zolt::integration
