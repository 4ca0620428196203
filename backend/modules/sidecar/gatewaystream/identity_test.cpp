#include "backend/modules/sidecar/gatewaystream/identity.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zolt::sidecar::gatewaystream {
namespace {

TEST(ReadIdentity, KeepsTheFourMembersOfAValidObject) {
  struct Case {
    std::string text;
    bool ok;
    std::string stream_id = "";
    std::uint64_t generation = 0;
    std::uint64_t seq = 0;
    std::string event_id = "";
  };
  const std::vector<Case> cases = {
      {R"({"streamId":"S","generation":7,"seq":42,"eventId":"S:7:42","payload":{"seq":"inner"}})", true, "S", 7, 42,
       "S:7:42"},
      {" \n{\"seq\":18446744073709551615}\r\n", true, "", 0, 18446744073709551615u, ""},
      {R"({"streamId":null,"seq":null,"x":[1,-2.5e+3,true,false,null,"\"\\\/\b\f\n\r\t\u00e9"]})", true},
      {R"({"streamId":"a\u00e9\ud83d\ude00b","eventId":"\ud800x"})", true, "a\xc3\xa9\xf0\x9f\x98\x80" "b", 0, 0,
       "\xef\xbf\xbdx"},
      {"{\"streamId\":\"caf\xe9\"}", true, "caf\xe9"},  // Bytes that are not UTF-8 pass as they are.
      {R"({"seq":1,"seq":2})", true, "", 0, 2},
      {"{}", true},
      {"[1]", false},
      {R"("text")", false},
      {R"({"seq":"1"})", false},
      {R"({"seq":-1})", false},
      {R"({"seq":1.0})", false},
      {R"({"seq":1e2})", false},
      {R"({"seq":01})", false},
      {R"({"seq":18446744073709551616})", false},
      {R"({"streamId":5})", false},
      {R"({"generation":{}})", false},
      {R"({"a":1} trailing)", false},
      {R"({"a":1,})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":01})", false},
      {R"({"a":.5})", false},
      {R"({"a":"\x"})", false},
      {"{\"a\":\"line\nfeed\"}", false},
      {R"({"a":tru})", false},
      {R"({"a":"open)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Identity> got = ReadIdentity(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->stream_id, c.stream_id);
    EXPECT_EQ(got->generation, c.generation);
    EXPECT_EQ(got->seq, c.seq);
    EXPECT_EQ(got->event_id, c.event_id);
  }
}

TEST(ReadIdentity, RefusesNestingBeyondItsBound) {
  const auto nested = [](int depth) { return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
  EXPECT_TRUE(ReadIdentity(nested(900)).has_value());
  EXPECT_FALSE(ReadIdentity(nested(5000)).has_value());
}

}  // namespace
}  // namespace zolt::sidecar::gatewaystream
