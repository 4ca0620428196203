// The relay's checks as pure functions: what is refused, with which error,
// and what passes in which form.

#include "backend/modules/sidecar/relay/filters.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/modules/sidecar/relay/config.h"
#include "backend/modules/sidecar/relay/relay_errors.h"
#include "backend/modules/sidecar/relay/scope_fence.h"

namespace zolt::sidecar::relay {
namespace {

using namespace std::chrono_literals;

constexpr HeaderLimits kDefaultLimits{.max_count = 64, .max_bytes = 32768};

// The text of the error, or "" on success.
template <typename T>
std::string ErrText(const Result<T>& result) {
  return result ? "" : result.error().Text();
}

TEST(RelayFilters, MethodsAreTrimmedAndUpperCasedAndOnlySevenPass) {
  const struct {
    const char* given;
    const char* sent;  // Null: refused.
  } cases[] = {
      {"GET", "GET"},   {" get\t", "GET"},     {"Put", "PUT"},       {"head", "HEAD"},   {"POST", "POST"},
      {"patch", "PATCH"}, {"DELETE", "DELETE"}, {"options", "OPTIONS"}, {"TRACE", nullptr}, {"CONNECT", nullptr},
      {"", nullptr},     {"G ET", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto method = NormalizeRelayMethod(c.given);
    if (c.sent == nullptr) {
      ASSERT_FALSE(method.has_value());
      EXPECT_TRUE(method.error().SameAs(ErrRelayRequestInvalid));
    } else {
      ASSERT_TRUE(method.has_value());
      EXPECT_EQ(*method, c.sent);
    }
  }
}

TEST(RelayFilters, PathsBelowApiPassOnlyWithoutEscapesTricksOrEmptySegments) {
  const struct {
    const char* name;
    std::string path;
    std::optional<std::string> escaped;  // None: refused.
    const char* query = "";
  } cases[] = {
      {"api alone", "/api", "/api"},
      {"api with slash", "/api/", "/api/"},
      {"nested", "/api/sessions/s1/commands", "/api/sessions/s1/commands"},
      {"query kept", "/api/x?limit=2&after=%2F", "/api/x", "limit=2&after=%2F"},
      {"escape kept", "/api/a%20b", "/api/a%20b"},
      {"bare space escaped", "/api/a b", "/api/a%20b"},
      {"8192 bytes", "/api/" + std::string(8187, 'a'), "/api/" + std::string(8187, 'a')},
      {"8192 bytes with the query", "/api/x?" + std::string(8185, 'a'), "/api/x", nullptr},
      {"8193 bytes", "/api/" + std::string(8188, 'a'), std::nullopt},
      {"8193 bytes with the query", "/api/x?" + std::string(8186, 'a'), std::nullopt},
      {"only the letters", "/apix", std::nullopt},
      {"other root", "/healthz", std::nullopt},
      {"dot dot", "/api/../x", std::nullopt},
      {"escaped dot dot", "/api/%2e%2E/x", std::nullopt},
      {"dot", "/api/./x", std::nullopt},
      {"trailing dot dot", "/api/x/..", std::nullopt},
      {"double escape", "/api/%252F", std::nullopt},
      {"escaped slash makes an empty segment", "/api/%2F", std::nullopt},
      {"empty segment", "/api//x", std::nullopt},
      {"leading double slash", "//api/x", std::nullopt},
      {"fragment", "/api/x#top", std::nullopt},
      {"bad escape", "/api/%zz", std::nullopt},
      {"escaped NUL", "/api/a%00", std::nullopt},
      {"escaped control", "/api/a%1f", std::nullopt},
      {"escaped DEL", "/api/a%7F", std::nullopt},
      {"backslash", "/api/a\\b", std::nullopt},
      {"escaped backslash", "/api/a%5Cb", std::nullopt},
      {"raw control", "/api/a\nb", std::nullopt},
      {"absolute URL", "http://127.0.0.1/api/x", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto valid = ValidateRelayPath(c.path);
    if (!c.escaped) {
      ASSERT_FALSE(valid.has_value()) << valid->escaped_path;
      EXPECT_TRUE(valid.error().SameAs(ErrRelayRequestInvalid)) << valid.error().Text();
    } else {
      ASSERT_TRUE(valid.has_value()) << valid.error().Text();
      EXPECT_EQ(valid->escaped_path, *c.escaped);
      EXPECT_EQ(valid->raw_query, c.query == nullptr ? c.path.substr(7) : c.query);
    }
  }
}

TEST(RelayFilters, CallerHeadersAreCanonicalAndCredentialOrHopByHopNamesRefuseTheRequest) {
  std::vector<std::string> many(65, "v");
  const struct {
    const char* name;
    HeaderMap given;
    const char* error;  // "" when accepted.
    std::vector<std::pair<std::string, std::string>> sent = {};
  } cases[] = {
      {"plain", {{"accept", {"application/json"}}, {" x-request-id ", {"a", "b"}}}, "",
       {{"Accept", "application/json"}, {"X-Request-Id", "a"}, {"X-Request-Id", "b"}}},
      {"tab and high bytes in a value", {{"X-Note", {"a\tb \xc3\xa9"}}}, "", {{"X-Note", "a\tb \xc3\xa9"}}},
      {"empty value", {{"X-Empty", {""}}}, "", {{"X-Empty", ""}}},
      {"Cookie", {{"Cookie", {"a=b"}}}, "gateway relay request is invalid"},
      {"cookie in any case", {{"cOoKiE", {"a=b"}}}, "gateway relay request is invalid"},
      {"caller Authorization", {{"authorization", {"Bearer mine"}}}, "gateway relay request is invalid"},
      {"Proxy-Authorization", {{"Proxy-Authorization", {"x"}}}, "gateway relay request is invalid"},
      {"Host", {{"Host", {"evil"}}}, "gateway relay request is invalid"},
      {"Connection", {{"Connection", {"close"}}}, "gateway relay request is invalid"},
      {"Content-Length", {{"Content-Length", {"3"}}}, "gateway relay request is invalid"},
      {"Transfer-Encoding", {{"Transfer-Encoding", {"chunked"}}}, "gateway relay request is invalid"},
      {"TE", {{"te", {"trailers"}}}, "gateway relay request is invalid"},
      {"Upgrade", {{"Upgrade", {"websocket"}}}, "gateway relay request is invalid"},
      {"Keep-Alive", {{"Keep-Alive", {"1"}}}, "gateway relay request is invalid"},
      {"Trailer", {{"Trailer", {"X"}}}, "gateway relay request is invalid"},
      {"Proxy-Connection", {{"Proxy-Connection", {"x"}}}, "gateway relay request is invalid"},
      {"name with a space", {{"X Bad", {"v"}}}, "gateway relay request is invalid"},
      {"name with a colon", {{"X:Bad", {"v"}}}, "gateway relay request is invalid"},
      {"blank name", {{"  ", {"v"}}}, "gateway relay request is invalid"},
      {"value with a line break", {{"X-Inject", {"a\r\nHost: evil"}}}, "gateway relay request is invalid"},
      {"value with DEL", {{"X-Del", {"a\x7f"}}}, "gateway relay request is invalid"},
      {"64 values", {{"X-Many", std::vector<std::string>(64, "v")}}, ""},
      {"65 values", {{"X-Many", many}}, "gateway relay headers are too large"},
      {"65 values over two names",
       {{"X-A", std::vector<std::string>(33, "v")}, {"X-B", std::vector<std::string>(32, "v")}},
       "gateway relay headers are too large"},
      {"name and value bytes over 32 KiB", {{"X-Big", {std::string(32768 - 5 + 1, 'v')}}},
       "gateway relay headers are too large"},
      {"name and value bytes at 32 KiB", {{"X-Big", {std::string(32768 - 5, 'v')}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copied = CopyRequestHeaders(c.given, kDefaultLimits);
    EXPECT_EQ(ErrText(copied), c.error);
    if (copied && !c.sent.empty()) {
      // Names come in no fixed order; each name's values keep theirs.
      auto sent = copied->entries();
      std::stable_sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      EXPECT_EQ(sent, c.sent);
    }
  }

  HeaderMap names;
  for (int i = 0; i < 65; ++i) names["X-N" + std::to_string(i)] = {};
  EXPECT_EQ(ErrText(CopyRequestHeaders(names, kDefaultLimits)), "gateway relay headers are too large");
}

TEST(RelayFilters, AnswerHeadersLoseHopByHopCookiesCredentialsAndWhatConnectionNames) {
  auto headers = [](std::vector<std::pair<std::string, std::string>> entries) {
    netproxy::Headers out;
    for (auto& [name, value] : entries) out.Add(name, value);
    return out;
  };
  const struct {
    const char* name;
    netproxy::Headers given;
    const char* error;
    HeaderMap kept = {};
  } cases[] = {
      {"Set-Cookie dropped in any case, others kept in order",
       headers({{"Content-Type", "application/json"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"},
                {"x-trace", "1"}, {"X-Trace", "2"}, {"Content-Length", "2"}}),
       "",
       {{"Content-Type", {"application/json"}}, {"X-Trace", {"1", "2"}}, {"Content-Length", {"2"}}}},
      {"Connection and the headers it names",
       headers({{"Connection", "x-secret, Keep-Alive"}, {"Connection", "X-Other"}, {"X-Secret", "s"},
                {"X-Other", "o"}, {"Keep-Alive", "timeout=5"}, {"X-Kept", "k"}}),
       "",
       {{"X-Kept", {"k"}}}},
      {"hop-by-hop and credentials",
       headers({{"TE", "t"}, {"Trailer", "t"}, {"Upgrade", "u"}, {"Proxy-Connection", "p"},
                {"Transfer-Encoding", "chunked"}, {"Proxy-Authenticate", "Basic"}, {"Authorization", "Bearer x"},
                {"Date", "today"}}),
       "",
       {{"Date", {"today"}}}},
      {"empty Connection entry", headers({{"Connection", "close, ,x"}}), "gateway relay response is invalid"},
      {"Connection entry not a token", headers({{"Connection", "a b"}}), "gateway relay response is invalid"},
      {"bad name", headers({{"X Bad", "v"}}), "gateway relay response is invalid"},
      {"control byte in a value", headers({{"X-A", std::string("a\x01", 2)}}), "gateway relay response is invalid"},
      {"65 values", headers(std::vector<std::pair<std::string, std::string>>(65, {"X-Many", "v"})),
       "gateway relay headers are too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = CopyResponseHeaders(c.given, kDefaultLimits);
    EXPECT_EQ(ErrText(kept), c.error);
    if (kept) {
      EXPECT_EQ(*kept, c.kept);
    }
  }
}

// A body in memory that hands out at most `chunk` bytes a read and counts the reads.
class MemoryBody final : public netproxy::Body {
 public:
  MemoryBody(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(std::span<char> out) override {
    ++reads;
    const std::size_t n = std::min({out.size(), chunk_, data_.size() - at_});
    std::copy_n(data_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }
  void Close() override {}
  int reads = 0;

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

TEST(RelayFilters, AnswerBodiesAreReadToTheirDeclaredLengthOrTheLimitPlusOne) {
  constexpr std::int64_t kLimit = 100;
  const struct {
    const char* name;
    std::string data;
    std::int64_t declared;
    const char* error;
    std::string body;
    bool reads_nothing = false;
  } cases[] = {
      {"declared one byte over the limit", std::string(101, 'x'), 101, "gateway relay response body is too large", "",
       true},
      {"declared at the limit", std::string(100, 'x'), 100, "", std::string(100, 'x')},
      {"declared shorter than sent", "abcdef", 3, "", "abc"},
      {"declared longer than sent", "abc", 5, "unexpected EOF", ""},
      {"declared zero", "", 0, "", "", true},
      {"undeclared at the limit", std::string(100, 'x'), -1, "", std::string(100, 'x')},
      {"undeclared one byte over", std::string(101, 'x'), -1, "gateway relay response body is too large", ""},
      {"undeclared far over", std::string(100000, 'x'), -1, "gateway relay response body is too large", ""},
      {"undeclared empty", "", -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBody body(c.data, 7);
    const auto read = ReadGatewayRelayBody(body, c.declared, kLimit);
    EXPECT_EQ(ErrText(read), c.error);
    if (read) {
      EXPECT_EQ(*read, c.body);
    }
    if (c.reads_nothing) {
      EXPECT_EQ(body.reads, 0);
    }
  }
}

TEST(RelayFilters, OnlyPlainLoopbackOriginsAreTrusted) {
  const struct {
    const char* base;
    const char* host;  // Null: refused.
  } cases[] = {
      {"http://127.0.0.1:9700", "127.0.0.1:9700"},
      {" http://127.0.0.1:9700/ ", "127.0.0.1:9700"},
      {"http://localhost:9700/", "localhost:9700"},
      {"https://LocalHost:1", "LocalHost:1"},
      {"http://127.8.9.10:80", "127.8.9.10:80"},
      {"http://[::1]:9700", "[::1]:9700"},
      {"http://127.0.0.1:9700/api", nullptr},
      {"http://127.0.0.1:9700?x=1", nullptr},
      {"http://127.0.0.1:9700#f", nullptr},
      {"http://user:pw@127.0.0.1:9700", nullptr},
      {"http://10.0.0.1:9700", nullptr},
      {"http://example.com:9700", nullptr},
      {"http://localhost.example.com", nullptr},
      {"ftp://127.0.0.1:9700", nullptr},
      {"ws://127.0.0.1:9700", nullptr},
      {"127.0.0.1:9700", nullptr},
      {"http://", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const auto base = ValidateLoopbackBase(c.base);
    if (c.host == nullptr) {
      ASSERT_FALSE(base.has_value()) << base->String();
      EXPECT_TRUE(base.error().SameAs(ErrEndpointNotTrustedLoopback));
    } else {
      ASSERT_TRUE(base.has_value()) << base.error().Text();
      EXPECT_EQ(base->host, c.host);
      EXPECT_EQ(base->path, "");
    }
  }
}

TEST(RelayConfig, LimitsTakeDefaultsWhenNotPositiveAndCapsWhenAbove) {
  const struct {
    const char* name;
    GatewayHTTPRelayConfig given;
    GatewayHTTPRelayConfig want;
  } cases[] = {
      {"zero", {},
       {.max_request_bytes = 4194304, .max_response_bytes = 16777216, .max_header_count = 64,
        .max_header_bytes = 32768, .request_timeout = 120s, .endpoint_ttl = 250ms, .ready_timeout = 8s}},
      {"negative",
       {.max_request_bytes = -1, .max_response_bytes = -1, .max_header_count = -1, .max_header_bytes = -1,
        .request_timeout = -1s, .endpoint_ttl = -1s, .ready_timeout = -1s},
       {.max_request_bytes = 4194304, .max_response_bytes = 16777216, .max_header_count = 64,
        .max_header_bytes = 32768, .request_timeout = 120s, .endpoint_ttl = 250ms, .ready_timeout = 8s}},
      {"above the caps",
       {.max_request_bytes = 16777217, .max_response_bytes = 67108865, .max_header_count = 129,
        .max_header_bytes = 65537, .request_timeout = 301s, .endpoint_ttl = 6s, .ready_timeout = 9s},
       {.max_request_bytes = 16777216, .max_response_bytes = 67108864, .max_header_count = 128,
        .max_header_bytes = 65536, .request_timeout = 300s, .endpoint_ttl = 5s, .ready_timeout = 8s}},
      {"within",
       {.max_request_bytes = 10, .max_response_bytes = 20, .max_header_count = 3, .max_header_bytes = 40,
        .request_timeout = 20s, .endpoint_ttl = 2s, .ready_timeout = 1s},
       {.max_request_bytes = 10, .max_response_bytes = 20, .max_header_count = 3, .max_header_bytes = 40,
        .request_timeout = 20s, .endpoint_ttl = 2s, .ready_timeout = 1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GatewayHTTPRelayConfig got = NormalizeGatewayHTTPRelayConfig(c.given);
    EXPECT_EQ(got.max_request_bytes, c.want.max_request_bytes);
    EXPECT_EQ(got.max_response_bytes, c.want.max_response_bytes);
    EXPECT_EQ(got.max_header_count, c.want.max_header_count);
    EXPECT_EQ(got.max_header_bytes, c.want.max_header_bytes);
    EXPECT_EQ(got.request_timeout, c.want.request_timeout);
    EXPECT_EQ(got.endpoint_ttl, c.want.endpoint_ttl);
    EXPECT_EQ(got.ready_timeout, c.want.ready_timeout);
    EXPECT_EQ(got.clock, &clock::System());
  }
}

TEST(OperationScopeFence, AContextWithoutAFenceIsCurrentAndAFenceDecidesForItsDescendants) {
  const ctx::Context plain = ctx::Context::Background();
  EXPECT_TRUE(OperationScopeFenceCurrent(plain));

  static const char kOtherKey = 0;
  EXPECT_TRUE(OperationScopeFenceCurrent(ctx::WithValue(plain, &kOtherKey, std::string("not a fence"))));
  EXPECT_TRUE(OperationScopeFenceCurrent(WithOperationScopeFence(plain, nullptr)));

  bool current = true;
  const ctx::Context fenced = WithOperationScopeFence(plain, [&] { return current; });
  const ctx::Context below = ctx::WithCancel(fenced).context;
  EXPECT_TRUE(OperationScopeFenceCurrent(below));
  current = false;
  EXPECT_FALSE(OperationScopeFenceCurrent(fenced));
  EXPECT_FALSE(OperationScopeFenceCurrent(below));
  EXPECT_TRUE(OperationScopeFenceCurrent(WithOperationScopeFence(below, [] { return true; })));
}

}  // namespace
}  // namespace zolt::sidecar::relay
