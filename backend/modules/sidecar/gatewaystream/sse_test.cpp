#include "backend/modules/sidecar/gatewaystream/sse.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zolt::sidecar::gatewaystream {
namespace {

// A reader over `text` that hands out at most `step` bytes per read.
LineReader Over(const std::string& text, std::size_t step = 7) {
  auto at = std::make_shared<std::size_t>(0);
  return LineReader(
      [text, at, step](std::span<char> out) -> Result<std::size_t> {
        const std::size_t n = std::min({step, out.size(), text.size() - *at});
        std::memcpy(out.data(), text.data() + *at, n);
        *at += n;
        return n;
      },
      16);
}

struct Read {
  std::vector<Block> blocks;
  std::string error;
  int lines = 0;
};

Read ReadAll(const std::string& text, std::size_t bound) {
  LineReader reader = Over(text);
  Read out;
  for (;;) {
    auto block = ReadSSE(reader, bound, [&out] { ++out.lines; });
    if (!block) {
      out.error = block.error().Text();
      return out;
    }
    out.blocks.push_back(*block);
  }
}

TEST(ReadSSE, ReadsTheGrammar) {
  struct Case {
    std::string name;
    std::string input;
    std::size_t bound;
    std::vector<std::string> want;  // event|id|data|oversized of each block
    std::string error;
  };
  const auto show = [](const Block& b) {
    return b.event + "|" + b.id + "|" + b.data + "|" + (b.oversized ? "big" : "");
  };
  const std::vector<Case> cases = {
      {"two data lines, CRLF, comment and unknown fields",
       ": hi\r\nevent: stream_event\r\nid: S:1:2\r\nretry: 5\r\nfoo\r\ndata: {\"a\":1}\r\ndata:x\r\n\r\n", 1 << 20,
       {"stream_event|S:1:2|{\"a\":1}\nx|"}, "EOF"},
      {"a block without data is dropped, the next one gets the defaults",
       "event: stream_hello\nid: 1\n\ndata: d\n\n", 1 << 20, {"message||d|"}, "EOF"},
      {"last line without a line feed still counts", "event: e\ndata: tail", 1 << 20, {"e||tail|"}, "EOF"},
      {"line exactly at the bound is kept", "data: 12345\n\n", 12, {"message||12345|"}, "EOF"},
      {"one byte more is oversized; name and id before it stay",
       "event: e\nid: S:1:9\ndata: 1234567890\nmore\n\ndata: ok\n\n", 16, {"e|S:1:9||big", "message||ok|"},
       "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read got = ReadAll(c.input, c.bound);
    std::vector<std::string> blocks;
    for (const Block& b : got.blocks) blocks.push_back(show(b));
    EXPECT_EQ(blocks, c.want);
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(ReadSSE, AnOversizedBlockMustEnd) {
  std::string input = "data: " + std::string(40, 'x') + "\n";
  for (int i = 0; i < 256; ++i) input += "data: y\n";
  EXPECT_EQ(ReadAll(input + "\n", 16).blocks.size(), 1u);
  EXPECT_EQ(ReadAll(input + "data: z\n\n", 16).error, "gatewaystream: oversized SSE block never terminated");
}

TEST(ReadSSE, CallsBackForEveryLine) {
  EXPECT_EQ(ReadAll(": a\n: b\ndata: c\n\n", 1 << 20).lines, 5);  // Four lines, then the end.
}

}  // namespace
}  // namespace zolt::sidecar::gatewaystream
