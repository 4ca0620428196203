#include "backend/adapters/nethost/nethost.h"

#include <algorithm>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/netproxy/url.h"

namespace zolt::nethost {
namespace {

using netproxy::IP;

struct Range {
  IP prefix;
  int bits;  // IPv4 prefixes count IPv4 bits.
};

IP V6(std::initializer_list<std::uint8_t> head) {
  std::array<std::uint8_t, 16> bytes{};
  std::ranges::copy(head, bytes.begin());
  return IP::V6(bytes);
}

// Built once, then only read.
const std::vector<Range>& BlockedRanges() {
  static const auto* ranges = new std::vector<Range>{
      {IP::V4(127, 0, 0, 0), 8},      // loopback
      {V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 128},
      {V6({}), 128},                  // unspecified ::
      {IP::V4(0, 0, 0, 0), 8},        // this network (0.0.0.0 included)
      {IP::V4(10, 0, 0, 0), 8},       // private
      {IP::V4(172, 16, 0, 0), 12},
      {IP::V4(192, 168, 0, 0), 16},
      {V6({0xfc}), 7},
      {IP::V4(169, 254, 0, 0), 16},   // link-local unicast
      {V6({0xfe, 0x80}), 10},
      {IP::V4(224, 0, 0, 0), 4},      // multicast, link-local multicast within it
      {V6({0xff}), 8},
      {IP::V4(100, 64, 0, 0), 10},    // shared address space
      {IP::V4(192, 0, 0, 0), 24},     // IETF protocol assignments
      {V6({0xfe, 0xc0}), 10},         // site-local
      {IP::V4(198, 18, 0, 0), 15},    // benchmarking
      {IP::V4(240, 0, 0, 0), 4},      // reserved, broadcast within it
  };
  return *ranges;
}

// The IPv4 address a NAT64 or 6to4 address carries.
std::optional<IP> EmbeddedV4(const IP& ip) {
  const auto& b = ip.bytes();
  if (ip.InPrefix(V6({0x00, 0x64, 0xff, 0x9b}), 96)) return IP::V4(b[12], b[13], b[14], b[15]);
  if (ip.InPrefix(V6({0x20, 0x02}), 16)) return IP::V4(b[2], b[3], b[4], b[5]);
  return std::nullopt;
}

// The addresses `lookup` gives for `host`, refused when there are none or any is blocked.
Result<std::vector<IP>> PublicAddresses(const netproxy::LookupFunc& lookup, const ctx::Context& context,
                                        std::string_view host) {
  auto addresses = lookup(context, host);
  if (!addresses || addresses->empty()) return Fail("could not resolve host");
  if (std::ranges::any_of(*addresses, [](const IP& ip) { return IsBlockedIP(ip); })) return Fail(ErrNotPublic);
  return addresses;
}

Result<void> CheckPublicHost(std::string_view host_text, const netproxy::LookupFunc& lookup) {
  const std::string host(ascii::TrimSpace(host_text));
  if (host.empty()) return Fail("url host is empty");
  const std::string lower = ascii::Lower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return Fail(ErrNotPublic);
  if (auto ip = netproxy::ParseIP(host)) {
    if (IsBlockedIP(ip)) return Fail(ErrNotPublic);
    return Ok();
  }
  TRY(PublicAddresses(lookup, ctx::Context::Background(), host));
  return Ok();
}

}  // namespace

const Error ErrNotPublic = errors::New("target host is not a public address (SSRF guard)");
const Error ErrOriginLeft = errors::New("redirect target must stay on the approved origin");
const Error ErrDowngrade = errors::New("redirect would downgrade the request scheme");
const Error ErrRedirectCredentials = errors::New("redirect target must not contain credentials");

bool IsBlockedIP(const std::optional<IP>& ip) {
  if (!ip) return true;
  if (std::ranges::any_of(BlockedRanges(), [&](const Range& r) { return ip->InPrefix(r.prefix, r.bits); })) {
    return true;
  }
  if (auto v4 = EmbeddedV4(*ip)) return IsBlockedIP(*v4);
  return false;
}

Result<void> AssertPublicHost(std::string_view host) { return CheckPublicHost(host, netproxy::SystemLookup()); }

HostGuard PublicHostGuard(netproxy::LookupFunc lookup) {
  return [lookup = std::move(lookup)](std::string_view host) { return CheckPublicHost(host, lookup); };
}

netproxy::DialFunc GuardedDialContext(netproxy::DialFunc dialer, HostGuard guard, bool pin,
                                      netproxy::LookupFunc lookup) {
  if (!lookup) lookup = netproxy::SystemLookup();
  return [dialer = std::move(dialer), guard = std::move(guard), pin, lookup = std::move(lookup)](
             const ctx::Context& context, std::string_view network,
             std::string_view address) -> Result<sys::UniqueFd> {
    const auto [host, port] = TRY(netproxy::SplitHostPort(address));
    TRY(guard(host));
    if (!pin) return dialer(context, network, address);
    const std::vector<IP> addresses = TRY(PublicAddresses(lookup, context, host));
    return dialer(context, network, netproxy::JoinHostPort(addresses.front().String(), port));
  };
}

netproxy::CheckRedirectFunc GuardedRedirectPolicyWithOptions(int maximum, HostGuard guard,
                                                             RedirectPolicyOptions options) {
  return [maximum, guard = std::move(guard), options](netproxy::Request& next,
                                                      std::span<const netproxy::Request> via) -> Result<void> {
    if (options.StripReferer) next.header.Del("Referer");
    if (static_cast<int>(via.size()) >= maximum) return Fail("too many redirects");
    const std::string scheme = ascii::Lower(next.url.scheme);
    if (scheme != "http" && scheme != "https") return Fail(ErrDowngrade);
    if (!via.empty() && ascii::Lower(via.front().url.scheme) == "https" && scheme != "https") return Fail(ErrDowngrade);
    if (next.url.user) return Fail(ErrRedirectCredentials);
    if (options.PinOrigin) {
      const std::string first = via.empty() ? "" : ascii::Lower(via.front().url.Hostname());
      if (first.empty() || first != ascii::Lower(next.url.Hostname())) return Fail(ErrOriginLeft);
    }
    return guard(next.url.Hostname());
  };
}

netproxy::CheckRedirectFunc GuardedRedirectPolicy(int maximum, HostGuard guard) {
  return GuardedRedirectPolicyWithOptions(maximum, std::move(guard), {});
}

}  // namespace zolt::nethost
