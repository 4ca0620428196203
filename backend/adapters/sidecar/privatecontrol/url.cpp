#include "backend/adapters/sidecar/privatecontrol/url.h"

#include "backend/primitives/netproxy/ip.h"
#include "backend/primitives/netproxy/url.h"

namespace zolt::sidecar::privatecontrol {

const Error ErrInvalidEndpoint("invalid managed kernel endpoint");
const Error ErrNotNumericLoopback("private control requires a numeric loopback managed kernel");

Result<std::string> PrivateControlURL(std::string_view endpoint, std::string_view route) {
  auto parsed = netproxy::ParseURL(endpoint);
  if (!parsed) return Fail(ErrInvalidEndpoint);
  netproxy::URL url = std::move(*parsed);
  if (url.scheme == "ws") url.scheme = "http";
  if (url.scheme != "http" || url.user || !url.opaque.empty()) return Fail(ErrNotNumericLoopback);
  const auto ip = netproxy::ParseIP(url.Hostname());
  if (!ip || !ip->IsLoopback()) return Fail(ErrNotNumericLoopback);
  url.path = std::string(route);
  url.raw_query.clear();
  url.force_query = false;
  url.fragment.clear();
  return url.String();
}

}  // namespace zolt::sidecar::privatecontrol
