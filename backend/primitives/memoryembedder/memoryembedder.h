#pragma once
// Names of memory embedding providers in the engine's vocabulary: "auto",
// "local", "hash", "gemini", "openai", "vertex", "hub". Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zolt::memoryembedder {

// The vocabulary name for `name` (trimmed, lower-cased, exact match), or
// nullopt when it is not one, including any name with a non-ASCII byte.
std::optional<std::string> KernelName(std::string_view name);

}  // namespace zolt::memoryembedder
