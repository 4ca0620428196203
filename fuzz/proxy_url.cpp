// The URL parser that proxy choice and redirects rely on: whatever parses, on
// its own or as a redirect target, must print to a text naming the same host
// and user.

#include <cstdio>
#include <cstdlib>

#include "backend/primitives/netproxy/url.h"
#include "fuzz/scratch.h"

namespace netproxy = zolt::netproxy;

namespace {

void CheckPrintsBack(const netproxy::URL& url) {
  const std::string printed = url.String();
  auto again = netproxy::ParseURL(printed);
  if (!again || again->host != url.host || again->user != url.user || again->password != url.password ||
      again->Hostname() != url.Hostname() || again->Port() != url.Port()) {
    std::fprintf(stderr, "URL does not survive printing: host \"%s\", printed \"%s\"\n", url.host.c_str(),
                 printed.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = zolt::fuzz::AsText(data, size);
  if (auto url = netproxy::ParseURL(text)) CheckPrintsBack(*url);
  static const netproxy::URL base = netproxy::ParseURL("https://a.example:8443/dir/page?q=1").value();
  if (auto resolved = base.ResolveReference(text)) CheckPrintsBack(*resolved);
  if (auto split = netproxy::SplitHostPort(text)) (void)netproxy::JoinHostPort(split->first, split->second);
  return 0;
}
