#pragma once
// Appending an always-allowed host to the user's egress list.

#include <filesystem>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::egress {

// Adds the canonical form of `host` to "allowedDomains" of the "egressPolicy"
// node of the settings file at `settings_path` (created when missing), unless
// an entry of the same canonical form is there; "enabled" is not touched. Runs
// under the process-wide config lock and the settings transaction. A file it
// cannot understand is left as it is, with an error starting "egresspolicy: ".
// The caller drops the allow-list cache afterwards. Blocks on disk I/O.
Result<void> AppendAllowedDomain(const std::filesystem::path& settings_path, std::string_view host);

}  // namespace zolt::egress
