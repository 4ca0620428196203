// The raw bytes of JSON members and elements, over texts the decoder has
// accepted.

#include "backend/modules/sidecar/oneshot/raw_json.h"

#include <string>

#include <gtest/gtest.h>

namespace zolt::sidecar::oneshot {
namespace {

TEST(RawJSON, MembersAndElementsKeepTheirBytes) {
  const struct {
    const char* name;
    std::string object;
    std::string key;
    std::string member;  // "<none>" when absent.
  } members[] = {
      {"nested with tricky strings", R"( { "a" : {"s":"}]\"{[", "n": 1.50} , "b":2 } )", "a",
       R"({"s":"}]\"{[", "n": 1.50})"},
      {"scalar last", R"({"a":[1,2],"b": true })", "b", "true"},
      {"the last of repeated keys", R"({"r":1,"r":[ 2 ]})", "r", "[ 2 ]"},
      {"absent", R"({"a":"b"})", "b", "<none>"},
      {"a key inside a string", R"({"x":"\"b\":1","b":null})", "b", "null"},
      {"not an object", R"([{"a":1}])", "a", "<none>"},
  };
  for (const auto& c : members) {
    SCOPED_TRACE(c.name);
    const auto member = RawMember(c.object, c.key);
    EXPECT_EQ(member ? std::string(*member) : "<none>", c.member);
  }

  const auto elements = RawElements(R"([ {"a": [1, "]"]} ,"x\"y", 2.50e1,null, [] ])");
  ASSERT_TRUE(elements.has_value());
  ASSERT_EQ(elements->size(), 5u);
  EXPECT_EQ((*elements)[0], R"({"a": [1, "]"]})");
  EXPECT_EQ((*elements)[1], R"("x\"y")");
  EXPECT_EQ((*elements)[2], "2.50e1");
  EXPECT_EQ((*elements)[3], "null");
  EXPECT_EQ((*elements)[4], "[]");
  EXPECT_TRUE(RawElements("[]")->empty());
  EXPECT_FALSE(RawElements(R"({"a":1})").has_value());
}

}  // namespace
}  // namespace zolt::sidecar::oneshot
