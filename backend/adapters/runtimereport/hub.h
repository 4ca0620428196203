#pragma once
// Hub URLs as the program compares them: settings, the account, the engine's
// launch environment and operator variables all name a hub in slightly
// different spellings, and these functions make them comparable.
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zolt::runtimereport {

// The canonical form of a hub URL: surrounding white space and trailing "/"
// dropped, user information and fragment removed, scheme in lower case; path,
// query and the host's letter case stay. nullopt when the text is empty, does
// not parse, names no host, or uses a scheme other than http or https.
std::optional<std::string> NormalizeHubURL(std::string_view url);

// The lower-case host name of a hub URL without port (IPv6 brackets removed),
// or "" when NormalizeHubURL refuses the text.
std::string HubHost(std::string_view url);

}  // namespace zolt::runtimereport
