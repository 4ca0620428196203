#pragma once
// Counting the entries of a provider credential file (`auth.yaml` or its JSON
// form), so the stores that accept or write one can hold it to its entry
// budget. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::authyaml {

// The base name of an instance key ("<base>.instances.<instance>", both
// names non-empty): the text before the first ".instances.". nullopt for a
// plain key.
std::optional<std::string_view> SplitInstanceKey(std::string_view key);

// The number of distinct base names among `keys` (a plain key is its own base
// name) plus the number of instance keys.
std::size_t KeyCount(const std::vector<std::string>& keys);

// The entry count of a credential file: KeyCount of its top-level keys plus the
// keys of every entry's "instances" object. A file that is not an object of
// objects, or whose "instances" is not an object, is a decoding error. An
// empty YAML document counts 0; empty JSON is an error.
[[nodiscard]] Result<std::size_t> EntryCountYAML(std::string_view bytes);
[[nodiscard]] Result<std::size_t> EntryCountJSON(std::string_view bytes);

}  // namespace zolt::authyaml
