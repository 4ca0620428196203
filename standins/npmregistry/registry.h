#pragma once
// The registry's answers: packuments and tarballs from a directory of
// `<name>-<version>.tgz` files, each package's manifest read from its
// `package/package.json`. The directory is read again for every request, so
// a test may add packages while the stand-in runs.

#include <filesystem>
#include <string>
#include <string_view>

namespace zolt::standin::npmregistry {

struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body{};
};

// The answer to `method` `target` for a registry at `origin`
// ("http://127.0.0.1:<port>") serving the tarballs in `root`:
// GET /<name> and /@scope%2f<name> (also /@scope/<name>) give the packument,
// GET /-/tarballs/<file> the tarball; publishing is refused; anything else 404.
Answer Handle(const std::filesystem::path& root, std::string_view origin, std::string_view method,
              std::string_view target);

}  // namespace zolt::standin::npmregistry
