#include "backend/adapters/mirrorlane/mirrorlane.h"

#include <gtest/gtest.h>

#include "backend/primitives/netproxy/transport.h"

namespace zolt::mirrorlane {
namespace {

struct OriginCase {
  std::string url;
  std::string want_error;  // Empty: accepted.
};

TEST(ProductionOriginTest, AcceptsOnlyCanonicalHTTPS443) {
  const std::vector<OriginCase> cases = {
      {"https://cdn.example/downloads", ""},
      {"https://cdn.example:443/downloads/", ""},
      {"http://cdn.example/downloads", "production origin must be HTTPS port 443"},
      {"https://cdn.example:8443/downloads", "production origin must be HTTPS port 443"},
      {"https://cdn.example/downloads?x=1", "origin contains forbidden URL components"},
      {"https://cdn.example/downloads#top", "origin contains forbidden URL components"},
      {"https://user@cdn.example/downloads", "origin contains forbidden URL components"},
      {"https://cdn.example//downloads", "origin path is not canonical"},
      {"https://cdn.example/a/%2e/downloads", "origin path is not canonical"},
      {"https://cdn.example/a/../downloads", "origin path is not canonical"},
  };
  for (const OriginCase& c : cases) {
    Result<Origin> origin = ProductionOrigin(c.url);
    if (c.want_error.empty()) {
      ASSERT_TRUE(origin.has_value()) << c.url << ": " << origin.error().Text();
      // The trailing "/" is gone: objects sit right below the path.
      Result<std::string> url = origin->ObjectURL("lane", {"x"});
      ASSERT_TRUE(url.has_value()) << url.error().Text();
      EXPECT_TRUE(url->ends_with("/downloads/lane/x")) << *url;
      EXPECT_FALSE(origin->AllowsHTTP());
    } else {
      ASSERT_FALSE(origin.has_value()) << c.url;
      EXPECT_EQ(origin.error().Text(), c.want_error) << c.url;
    }
  }
}

TEST(TestOriginsTest, OnlyLoopbackWithAPort) {
  const std::vector<OriginCase> cases = {
      {"http://127.0.0.1:8080/downloads/", ""},
      {"https://localhost:9/downloads", ""},
      {"http://[::1]:81", ""},
      {"http://10.0.0.1:8080/downloads", "test origin \"cn\": test origin must be loopback"},
      {"http://127.0.0.1/downloads", "test origin \"cn\": test origin must be loopback"},
      {"ftp://127.0.0.1:21/downloads", "test origin \"cn\": test origin scheme is invalid"},
      {"http://127.0.0.1:80/x?y", "test origin \"cn\": origin contains forbidden URL components"},
  };
  for (const OriginCase& c : cases) {
    Result<std::map<std::string, Origin>> origins = TestOrigins({{"cn", c.url}});
    if (c.want_error.empty()) {
      ASSERT_TRUE(origins.has_value()) << c.url << ": " << origins.error().Text();
      EXPECT_TRUE(origins->at("cn").AllowsHTTP());
    } else {
      ASSERT_FALSE(origins.has_value()) << c.url;
      EXPECT_EQ(origins.error().Text(), c.want_error) << c.url;
    }
  }
}

TEST(ObjectURLTest, EscapesSegmentsAndRefusesPathTricks) {
  const Origin origin = *ProductionOrigin("https://cdn.example/downloads/");
  struct Case {
    std::vector<std::string> segments;
    std::string want;  // URL, or the error text.
    bool ok;
  };
  const std::vector<Case> cases = {
      {{"metadata.json"}, "https://cdn.example/downloads/office-cli/metadata.json", true},
      {{"releases", "v1 b", "x+y"}, "https://cdn.example/downloads/office-cli/releases/v1%20b/x%2By", true},
      {{"releases", ".."}, "invalid mirror path segment \"..\"", false},
      {{"."}, "invalid mirror path segment \".\"", false},
      {{""}, "invalid mirror path segment \"\"", false},
      {{"a/b"}, "invalid mirror path segment \"a/b\"", false},
      {{"a\\b"}, "invalid mirror path segment \"a\\\\b\"", false},
      {{"a%2Fb"}, "pre-encoded mirror segment \"a%2Fb\"", false},
      {{"%2e%2E"}, "pre-encoded mirror segment \"%2e%2E\"", false},
      {{"100%25"}, "pre-encoded mirror segment \"100%25\"", false},
  };
  for (const Case& c : cases) {
    Result<std::string> url = origin.ObjectURL("office-cli", c.segments);
    if (c.ok) {
      ASSERT_TRUE(url.has_value()) << url.error().Text();
      EXPECT_EQ(*url, c.want);
    } else {
      ASSERT_FALSE(url.has_value()) << *url;
      EXPECT_EQ(url.error().Text(), c.want);
    }
  }
  EXPECT_EQ(origin.ObjectURL("..", {"x"}).error().Text(), "invalid mirror path segment \"..\"");
}

TEST(ValidateRequestURLTest, KeepsEveryRequestInsideTheOriginAndLane) {
  const Origin production = *ProductionOrigin("https://cdn.example/downloads");
  const Origin loopback = TestOrigins({{"cn", "http://127.0.0.1:8080/downloads"}})->at("cn");
  struct Case {
    const Origin* origin;
    std::string url;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {&production, "https://cdn.example/downloads/office-cli/metadata.json", ""},
      {&production, "https://cdn.example:443/downloads/office-cli", ""},
      {&production, "https://cdn.example/downloads/office-cli/x?y=1", "request URL contains forbidden components"},
      {&production, "https://u@cdn.example/downloads/office-cli/x", "request URL contains forbidden components"},
      {&production, "https://other.example/downloads/office-cli/x", "request escaped approved origin"},
      {&production, "http://cdn.example/downloads/office-cli/x", "request escaped approved origin"},
      {&production, "https://cdn.example:8443/downloads/office-cli/x", "request escaped approved origin"},
      {&production, "https://cdn.example/downloads/office-cli/%2e%2e/x", "request path contains dangerous encoding"},
      {&production, "https://cdn.example/downloads/office-cli//x", "request path is not canonical"},
      {&production, "https://cdn.example/downloads/office-cli/./x", "request path contains dot segment"},
      {&production, "https://cdn.example/downloads/office-cli/../lark-cli/x", "request path contains dot segment"},
      {&production, "https://cdn.example/downloads/office-cli/x/", "request path changes under canonicalization"},
      {&production, "https://cdn.example/downloads/lark-cli/metadata.json", "request escaped lane prefix"},
      {&production, "https://cdn.example/downloads/office-cli-2/x", "request escaped lane prefix"},
      {&loopback, "http://127.0.0.1:8080/downloads/office-cli/x", ""},
      {&loopback, "http://127.0.0.1:8081/downloads/office-cli/x", "request escaped approved origin"},
      {&loopback, "http://localhost:8080/downloads/office-cli/x", "request escaped approved origin"},
      {&loopback, "https://127.0.0.1:8080/downloads/office-cli/x", "request escaped approved origin"},
  };
  for (const Case& c : cases) {
    Result<void> ok = c.origin->ValidateRequestURL(c.url, "office-cli");
    if (c.want_error.empty()) {
      EXPECT_TRUE(ok.has_value()) << c.url << ": " << ok.error().Text();
    } else {
      ASSERT_FALSE(ok.has_value()) << c.url;
      EXPECT_EQ(ok.error().Text(), c.want_error) << c.url;
    }
  }
}

TEST(OriginTest, ZeroOriginFailsEveryOperation) {
  const Origin zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_TRUE(errors::Is(zero.ObjectURL("office-cli", {"metadata.json"}).error(), ErrZeroOrigin));
  EXPECT_TRUE(errors::Is(zero.ValidateRequestURL("https://x/downloads/office-cli", "office-cli").error(), ErrZeroOrigin));
}

// A round tripper that is not the standard transport.
class Other final : public netproxy::RoundTripper {
 public:
  Result<netproxy::Response> RoundTrip(netproxy::Request) override { return Fail("unused"); }
};

TEST(OwnerTransportTest, AddsTheHeaderLimitToStandardTransportsOnly) {
  auto standard = std::make_shared<netproxy::Transport>();
  standard->options().ca_file_for_test = "/x/ca.pem";
  auto owned = OwnerTransport(standard);
  ASSERT_NE(owned, standard);
  const auto* copy = dynamic_cast<const netproxy::Transport*>(owned.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->options().response_header_timeout, kResponseHeaderTimeout);
  EXPECT_EQ(copy->options().ca_file_for_test, "/x/ca.pem");
  EXPECT_EQ(standard->options().response_header_timeout, std::chrono::nanoseconds::zero());

  auto other = std::make_shared<Other>();
  EXPECT_EQ(OwnerTransport(other), other);

  auto shared = OwnerTransport();
  EXPECT_EQ(shared, OwnerTransport());
  const auto* program_wide = dynamic_cast<const netproxy::Transport*>(shared.get());
  ASSERT_NE(program_wide, nullptr);
  EXPECT_EQ(program_wide->options().response_header_timeout, kResponseHeaderTimeout);
}

}  // namespace
}  // namespace zolt::mirrorlane
