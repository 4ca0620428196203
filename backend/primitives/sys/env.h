#pragma once
// Reads of the process environment. Thread-safety: any thread, as long as no
// thread changes the environment meanwhile.

#include <string>
#include <string_view>

namespace zolt::sys {

// The value of the environment variable `name` when it is set and non-empty
// (untrimmed), else `fallback`.
std::string EnvOr(const char* name, std::string_view fallback);

}  // namespace zolt::sys
