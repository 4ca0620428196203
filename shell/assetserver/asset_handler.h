#pragma once
// The handler that serves the embedded frontend's files from memory.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include "backend/contract/errors/result.h"
#include "backend/primitives/applog/logger.h"
#include "shell/assetserver/http.h"

namespace zolt::assetserver {

// A read-only tree of files in memory: slash-separated relative path
// ("assets/app.js") to content. Directories are the paths' prefixes.
using Files = std::map<std::string, std::string>;

// The directory of `files` that holds `name`: "." when it is at the root;
// otherwise, of every path whose text ends with `name`, the directory part
// (with its trailing "/") of the shortest, the first in walk order among
// equally short ones. Error: "<name>: file does not exist" (matching
// errors::ErrNotExist) when no path matches.
[[nodiscard]] Result<std::string> FindPathToFile(const Files& files, std::string_view name);

// The file handler over `files` re-rooted at the directory that holds
// "index.html" (every GET ends as not found without files). Error: "no
// `index.html` could be found in your Assets fs.FS". GET (any case) serves
// a file with ranges (206/416, "Accept-Ranges: bytes"), a content type from
// GetMimetype and "Content-Length"; a directory path serves its index.html; a
// missing file is 404 with no body; a directory without its trailing slash or
// a file with one is 500 with the reason; other methods are 405. Logs with
// the prefix "[AssetHandler] " (Debug and Error).
[[nodiscard]] Result<Handler> NewAssetHandler(const std::optional<Files>& files, applog::Logger logger);

// Serves `content` as `name` for `request`: byte ranges and the conditional
// headers a file without modification time or entity tag can answer
// (If-Match, If-Range), "Accept-Ranges", "Content-Length".
void ServeContent(ResponseWriter& w, const Request& request, std::string_view content);

}  // namespace zolt::assetserver
