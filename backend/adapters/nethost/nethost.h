#pragma once
// Guards for fetches of URLs that come from outside (brand assets, avatars,
// archives, web sources, widget assets, generated images): they keep such
// fetches away from the machine itself and from private and special
// networks. A host check, a dial function that checks (and can pin) every
// address it connects to, and a redirect check that re-checks every hop.
//
// No shared state; every function may run on any number of threads at once.

#include <functional>
#include <optional>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/netproxy/dial.h"
#include "backend/primitives/netproxy/http.h"
#include "backend/primitives/netproxy/ip.h"

namespace zolt::nethost {

// Refuses a host name (no port) by returning an error.
using HostGuard = std::function<Result<void>(std::string_view host)>;

// "target host is not a public address (SSRF guard)"
extern const Error ErrNotPublic;
// "redirect target must stay on the approved origin"
extern const Error ErrOriginLeft;
// "redirect would downgrade the request scheme"
extern const Error ErrDowngrade;
// "redirect target must not contain credentials"
extern const Error ErrRedirectCredentials;

// Whether an address must not be contacted: loopback, unspecified, "this
// network", private, link-local, multicast, shared (carrier-grade NAT), IETF
// protocol assignments, IPv6 site-local, benchmarking (198.18.0.0/15),
// reserved (240.0.0.0/4, broadcast), and NAT64 (64:ff9b::/96) or 6to4
// (2002::/16) addresses that carry a blocked IPv4 address. IPv4-mapped IPv6
// addresses are judged as IPv4; an absent address is blocked.
bool IsBlockedIP(const std::optional<netproxy::IP>& ip);

// The standard guard: "url host is empty" for blank text; ErrNotPublic for
// localhost names and blocked literals (without a lookup) and for names with
// any blocked address; "could not resolve host" when the lookup fails or is
// empty. Blocks on the lookup.
[[nodiscard]] Result<void> AssertPublicHost(std::string_view host);
// The same guard over the given lookup.
HostGuard PublicHostGuard(netproxy::LookupFunc lookup);

// A dial function that runs `guard` on the host before dialling and, with
// `pin`, resolves the host itself (through `lookup`, the system's when empty),
// refuses an answer with any blocked address and dials the first address of
// the answer, so the connection goes to an address that passed the test.
netproxy::DialFunc GuardedDialContext(netproxy::DialFunc dialer, HostGuard guard, bool pin,
                                      netproxy::LookupFunc lookup = {});

struct RedirectPolicyOptions {
  bool PinOrigin = false;     // Every redirect stays on the first request's host.
  bool StripReferer = false;  // Redirected requests carry no Referer.
};

// The redirect check of a client: at most `maximum` requests per chain (the
// first included; "too many redirects"), http and https only and never from
// https down to http (ErrDowngrade), no user information in the target
// (ErrRedirectCredentials), the origin pin (ErrOriginLeft), then `guard` on
// the target's host.
netproxy::CheckRedirectFunc GuardedRedirectPolicyWithOptions(int maximum, HostGuard guard,
                                                             RedirectPolicyOptions options);
netproxy::CheckRedirectFunc GuardedRedirectPolicy(int maximum, HostGuard guard);

}  // namespace zolt::nethost
