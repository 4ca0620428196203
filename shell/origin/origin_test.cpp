#include "shell/origin/origin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolt::shell::origin {
namespace {

TEST(OriginValidator, AllowsWhatTheTableSays) {
  const struct {
    const char* name;
    const char* extra;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"start origin exact", "", "http://zolt.localhost", true},
      {"empty list beyond the start origin", "", "https://example.com", false},
      {"empty origin", "*", "", false},
      {"case differs", "", "http://Zolt.localhost", false},
      {"port differs from an entry without port", "", "http://zolt.localhost:8080", false},
      {"exact extra entry", "https://app.example.com", "https://app.example.com", true},
      {"wildcard host, one label", "https://*.example.com", "https://a.example.com", true},
      {"wildcard host, two labels", "https://*.example.com", "https://a.b.example.com", true},
      {"wildcard host, bare domain", "https://*.example.com", "https://example.com", false},
      {"wildcard host, scheme mismatch", "https://*.example.com", "http://a.example.com", false},
      {"wildcard port", "http://localhost:*", "http://localhost:5173", true},
      {"wildcard port needs a port", "http://localhost:*", "http://localhost", false},
      {"wildcard port, other host", "http://localhost:*", "http://localhost.evil:1", false},
      {"star allows any non-empty origin", "*", "ftp://anything", true},
      {"dot only matches a dot", "https://a.b*", "https://aXb.c", false},
      {"question mark only matches itself", "https://a?b*", "https://ab.c", false},
      {"question mark matching itself", "https://a?b*", "https://a?b.c", true},
      {"spaces and one trailing slash trimmed", "  https://x.test/ ", "https://x.test", true},
      {"two trailing slashes keep one", "https://x.test//", "https://x.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OriginValidator validator("http://zolt.localhost/index.html", c.extra);
    EXPECT_EQ(validator.IsOriginAllowed(c.origin), c.allowed);
  }
}

TEST(OriginValidator, ParsesTheAllowedList) {
  const OriginValidator validator("http://zolt.localhost:9/", " https://a.test/ ,, / ,   ,https://b.test//");
  EXPECT_EQ(validator.allowed_origins(),
            (std::vector<std::string>{"http://zolt.localhost:9", "https://a.test", "https://b.test/"}));
}

TEST(GetOriginFromURL, KeepsSchemeHostAndPortOnly) {
  const struct {
    const char* url;
    const char* origin;  // Null: fails with `error`.
    const char* error;
  } cases[] = {
      {"http://zolt.localhost/a/b?c#d", "http://zolt.localhost", nullptr},
      {"HTTPS://Example.com:8443/x", "https://Example.com:8443", nullptr},
      {"", nullptr, "empty URL"},
      {"file:///tmp/page.html", nullptr, "URL missing scheme or host"},
      {"null", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Result<std::string> origin = GetOriginFromURL(c.url);
    if (c.origin != nullptr) {
      ASSERT_TRUE(origin) << origin.error().Text();
      EXPECT_EQ(*origin, c.origin);
    } else {
      ASSERT_FALSE(origin) << *origin;
      if (c.error != nullptr) {
        EXPECT_EQ(origin.error().Text(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace zolt::shell::origin
