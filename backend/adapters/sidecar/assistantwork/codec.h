#pragma once
// The assistant-work records on the wire: a request written with the engine's
// keys and omission rules, a reply read from the engine's JSON.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

#include "backend/adapters/sidecar/assistantwork/contract.h"
#include "backend/contract/errors/result.h"

namespace zolt::sidecar::assistantwork {

// The request body. Members marked "left out" are left out when empty, zero,
// false or absent; `expected_profile` is never written. Fails on nothing a
// request can hold (text that is not UTF-8 is written with replacement
// characters).
[[nodiscard]] Result<std::string> EncodeControlRequest(const ControlRequest& request);

// The reply in `body`: one JSON object (no duplicate keys, nothing after it).
// Keys the contract does not name are ignored; a null or missing member
// leaves its field empty (absent where the field is optional). A member of
// the wrong type fails with "assistant reply: <path>: <what was expected>".
[[nodiscard]] Result<ControlReply> DecodeControlReply(std::string_view body);

}  // namespace zolt::sidecar::assistantwork
