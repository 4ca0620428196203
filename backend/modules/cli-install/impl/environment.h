#pragma once
// The environment rules of managed packages: the expansion of a profile's
// `env` block, whose only placeholder is "{package_home}" (the package's data
// home <agent>/packages/data/<id>), and the environment of a package's child
// processes.
//
// Thread-safety: any thread; ChildEnvironment reads the process environment.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::cliinstall::impl {

// <agent>/packages/data/<id>.
std::filesystem::path PackageDataHome(const std::filesystem::path& agent_dir, std::string_view id);

// `env` with every "{package_home}" replaced by the data home; empty for an
// empty block. With `create`, a data home that a value names is created with
// its missing parents, owner-only (0700). Errors: "profile_env_invalid" (a key
// empty or holding "=" or NUL, a value holding NUL),
// "profile_env_placeholder_unknown" (a "{" or "}" left after the expansion),
// "package_data_home: <cause>".
Result<std::map<std::string, std::string>> ExpandEnvironment(const std::filesystem::path& agent_dir,
                                                              std::string_view id, bool create,
                                                              const std::map<std::string, std::string>& env);

// The process environment without secrets (keys, compared in upper case,
// equal to AUTHORIZATION or SSH_AUTH_SOCK or holding PASSWORD, SECRET, TOKEN,
// API_KEY, APIKEY, ACCESS_KEY, PRIVATE_KEY or CREDENTIAL), with the entries
// named by `profile_env` (ignoring case) replaced by its values in key order,
// through the managed_cli lane. A name the list still holds twice keeps its
// last value when a child starts (the process start removes the earlier).
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& profile_env);

// The same from an explicit base list instead of the process environment.
std::vector<std::string> ChildEnvironmentFrom(const std::vector<std::string>& base,
                                              const std::map<std::string, std::string>& profile_env);

}  // namespace zolt::cliinstall::impl
