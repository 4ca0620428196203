#pragma once
// The shell's own calls from the page (":pavix:<Name>"), answered like bound
// methods. Private to the dispatcher.

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/bindings/bindings.h"
#include "shell/runtime/runtime.h"

namespace zolt::shell::dispatcher {

// `name` is the whole name, prefix included. Never fails the message: an
// unknown name, a missing or undecodable argument and the frontend's error are
// the answer's error. Only the first argument is read.
bindings::CallOutcome SystemCall(std::string_view name, std::span<const nlohmann::json> args,
                                 const runtime::Context& ctx);

}  // namespace zolt::shell::dispatcher
