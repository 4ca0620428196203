#include "backend/primitives/netproxy/url.h"

#include <gtest/gtest.h>

#include "backend/primitives/netproxy/ip.h"

namespace zolt::netproxy {
namespace {

TEST(URL, ParsesAndPrintsBack) {
  const struct {
    const char* text;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* printed;
  } cases[] = {
      {"HTTP://Example.com:8080/a?b#c", "http", "Example.com:8080", "Example.com", "8080",
       "http://Example.com:8080/a?b#c"},
      {"http://[::1]:9700", "http", "[::1]:9700", "::1", "9700", "http://[::1]:9700"},
      {"http://[::1]", "http", "[::1]", "::1", "", "http://[::1]"},
      {"socks5://u%40x:p%3Aw@10.0.0.9", "socks5", "10.0.0.9", "10.0.0.9", "", "socks5://u%40x:p%3Aw@10.0.0.9"},
      {"http://:8080", "http", ":8080", "", "8080", "http://:8080"},
      {"localhost:3128", "localhost", "", "", "", "localhost:3128"},
      {"/relative/path", "", "", "", "", "/relative/path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseURL(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->Hostname(), c.hostname);
    EXPECT_EQ(url->Port(), c.port);
    EXPECT_EQ(url->String(), c.printed);
  }
  auto creds = ParseURL("socks5h://alice:s%20cret@127.0.0.1:1080");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->user, "alice");
  EXPECT_EQ(creds->password, "s cret");
}

TEST(URL, RefusesMalformedText) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://host:80a/", "parse \"http://host:80a/\": invalid port \":80a\" after host"},
      {"http://ho st/", "parse \"http://ho st/\": invalid character \" \" in host name"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"127.0.0.1:7890", "parse \"127.0.0.1:7890\": first path segment in URL cannot contain colon"},
      {"http://a\nb/", "parse \"http://a\nb/\": invalid control character in URL"},
      {"http://u%zz@h/", "parse \"http://u%zz@h/\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseURL(c.text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().Text(), c.error);
  }
}

TEST(URL, ResolvesRedirectTargets) {
  auto base = ParseURL("https://a.example/dir/page?q=1");
  ASSERT_TRUE(base);
  const struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"other", "https://a.example/dir/other"},
      {"../up", "https://a.example/up"},
      {"/abs?x=2", "https://a.example/abs?x=2"},
      {"//b.example/p", "https://b.example/p"},
      {"http://c.example:81/", "http://c.example:81/"},
      {"?only", "https://a.example/dir/page?only"},
      {"", "https://a.example/dir/page?q=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto resolved = base->ResolveReference(c.ref);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->String(), c.want);
  }
}

TEST(URL, SplitsAndJoinsHostPort) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
  auto split = SplitHostPort("[fe80::1%eth0]:443");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "fe80::1%eth0");
  EXPECT_EQ(split->second, "443");
  EXPECT_FALSE(SplitHostPort("example.com"));
  EXPECT_FALSE(SplitHostPort("::1:80"));
}

TEST(IP, ParsesFormsAndRanges) {
  auto mapped = ParseIP("::ffff:10.0.0.1");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->Is4());
  EXPECT_EQ(mapped->String(), "10.0.0.1");
  EXPECT_EQ(*mapped, *ParseIP("10.0.0.1"));
  EXPECT_TRUE(ParseIP("127.9.9.9")->IsLoopback());
  EXPECT_TRUE(ParseIP("::ffff:127.0.0.1")->IsLoopback());
  EXPECT_TRUE(ParseIP("::1")->IsLoopback());
  EXPECT_FALSE(ParseIP("::2")->IsLoopback());
  EXPECT_EQ(ParseIP("fe80::1%eth0")->String(), "fe80::1%eth0");
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "example.com", "[::1]", "1.2.3.4%x"}) {
    EXPECT_FALSE(ParseIP(bad)) << bad;
  }
  auto net = ParseCIDR("10.0.0.0/8");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->Contains(*ParseIP("10.1.2.3")));
  EXPECT_FALSE(net->Contains(*ParseIP("11.0.0.1")));
  EXPECT_FALSE(net->Contains(*ParseIP("::a01:203")));
  auto v6 = ParseCIDR("fc00::/7");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->Contains(*ParseIP("fd12::1")));
  EXPECT_FALSE(ParseCIDR("10.0.0.0/33"));
}

}  // namespace
}  // namespace zolt::netproxy
