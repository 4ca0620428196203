#include "backend/primitives/netproxy/url.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "backend/primitives/netproxy/ip.h"

#include <fmt/format.h>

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

// The host a URL is judged by must be the host its printed text names.
void ExpectHostSurvivesPrinting(const URL& url) {
  const std::string printed = url.String();
  auto again = ParseURL(printed);
  ASSERT_TRUE(again.has_value()) << printed << ": " << again.error().Text();
  EXPECT_EQ(again->host, url.host) << printed;
  EXPECT_EQ(again->Hostname(), url.Hostname()) << printed;
  EXPECT_EQ(again->Port(), url.Port()) << printed;
  EXPECT_EQ(again->user, url.user) << printed;
  EXPECT_EQ(again->password, url.password) << printed;
  EXPECT_EQ(again->String(), printed);
}

TEST(URL, EscapesInAHostNeverChangeWhereItPoints) {
  const struct {
    const char* text;
    const char* error;  // nullptr: parses, to this host.
    const char* host;
  } cases[] = {
      {"http://evil.example%2F.corp/", "invalid URL escape \"%2F\" in host name", nullptr},
      {"http://a%40b/", "invalid URL escape \"%40\" in host name", nullptr},
      {"http://a%00b/", "invalid URL escape \"%00\" in host name", nullptr},
      {"http://a%0Ab/", "invalid URL escape \"%0A\" in host name", nullptr},
      {"http://a%7Fb/", "invalid URL escape \"%7F\" in host name", nullptr},
      {"http://a%3A80/", "invalid URL escape \"%3A\" in host name", nullptr},
      {"http://a%3Fb/", "invalid URL escape \"%3F\" in host name", nullptr},
      {"http://a%23b/", "invalid URL escape \"%23\" in host name", nullptr},
      {"http://a%20b/", "invalid URL escape \"%20\" in host name", nullptr},
      {"http://a%5Cb/", "invalid URL escape \"%5C\" in host name", nullptr},
      {"http://%5Bv6%5D/", "invalid URL escape \"%5B\" in host name", nullptr},
      {"http://a%2541/", "invalid URL escape \"%25\" in host name", nullptr},
      {"http://u@a%2Fb:8080/", "invalid URL escape \"%2F\" in host name", nullptr},
      {"http://ex%61mple.com/", nullptr, "example.com"},
      {"http://caf%C3%A9.example:81/", nullptr, "caf\xc3\xa9.example:81"},
      {"http://[fe80::1%25eth0]:8080/", nullptr, "[fe80::1%eth0]:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseURL(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(url.has_value()) << url->host;
      EXPECT_EQ(url.error().Text(), fmt::format("parse \"{}\": {}", c.text, c.error));
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    EXPECT_EQ(url->host, c.host);
    ExpectHostSurvivesPrinting(*url);
  }
}

TEST(URL, AnyParsedURLPrintsToTextNamingTheSameHost) {
  // Authorities built from the bytes that mean something to a URL, escapes of
  // them, and plain letters; whatever parses must print back to itself.
  const std::string_view pieces[] = {
      "a", "b.", "-", "1", ":", "80", "@", "[", "]", "::1", "%", "%2", "%25", "%2F", "%2f", "%40", "%3A",
      "%00", "%0D", "%7F", "%C3%A9", "%5B", "%5D", "%23", "%3F", "%5C", "%20", "%41", "!", "$", ";", "=",
      "~", "\"", "<", "\xc3\xa9", "\xff",
  };
  std::mt19937 random(62);  // Seeded: a failure names the text that broke it.
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 8);
  int parsed = 0;
  for (int round = 0; round < 20'000; ++round) {
    std::string text = round % 2 ? "http://" : "socks5h://";
    for (int n = length(random); n > 0; --n) text += pieces[piece(random)];
    text += round % 3 ? "/p%2Fq?x" : "";
    auto url = ParseURL(text);
    if (!url) continue;
    ++parsed;
    SCOPED_TRACE(text);
    ExpectHostSurvivesPrinting(*url);
    if (HasFailure()) break;
  }
  // The loop means nothing if hardly anything it built parsed.
  EXPECT_GT(parsed, 1000);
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

TEST(URL, ReadsAndWritesFormQueries) {
  const struct {
    const char* raw;
    std::vector<std::pair<std::string, std::string>> pairs;
    const char* error;  // Empty when the query parses.
  } cases[] = {
      {"a=1&b=x+y&c=%3A%2f", {{"a", "1"}, {"b", "x y"}, {"c", ":/"}}, ""},
      {"&flag&=v&", {{"flag", ""}, {"", "v"}}, ""},
      {"Access-Token=1", {{"Access-Token", "1"}}, ""},
      {"a=1;b=2", {}, "invalid semicolon separator in query"},
      {"a=%zz", {}, "invalid URL escape \"%zz\""},
      {"a%2=1", {}, "invalid URL escape \"%2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto parsed = ParseQuery(c.raw);
    if (*c.error != '\0') {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(*parsed, c.pairs);
  }
  EXPECT_EQ(QueryEscape("r:1 a/b~"), "r%3A1+a%2Fb~");
  EXPECT_EQ(PathUnescape("/a%5Cb+c").value_or(""), "/a\\b+c");
  EXPECT_FALSE(PathUnescape("/%4").has_value());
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
