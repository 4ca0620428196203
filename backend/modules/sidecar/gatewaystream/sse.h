#pragma once
// The server-sent events reader of the bridge: a buffered line reader with a
// bound on the bytes kept per line, and the block reader over it. Internal to
// the bridge; one thread at a time.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::sidecar::gatewaystream {

// "EOF": the input ended where a line or block could end.
extern const Error ErrEOF;

// Reads lines from a source of bytes through a buffer of its own.
class LineReader {
 public:
  // `read` fills the span and returns how many bytes it wrote; 0 is the end.
  using ReadFunc = std::function<Result<std::size_t>(std::span<char>)>;
  explicit LineReader(ReadFunc read, std::size_t buffer_bytes = 64 * 1024);

  struct Line {
    std::string text{};    // Up to and including the line feed, when kept.
    bool oversized = false;
    std::optional<Error> err{};  // ErrEOF at the end; `text` holds a last line without line feed.
  };
  // One line. Every byte counts towards `bound`, the line feed too; past it
  // the kept bytes are dropped and the rest of the line is read and discarded.
  Line ReadLine(std::size_t bound);

 private:
  ReadFunc read_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct Block {
  std::string event{};  // "message" when none was named.
  std::string id{};
  std::string data{};   // Data lines joined with line feeds.
  bool oversized = false;
};

// "gatewaystream: oversized SSE block never terminated"
extern const Error ErrBlockNeverTerminated;

// The next block that has data, or an oversized one (then with the name and
// id read before the oversized line and no data). `on_line` runs after every
// line read. Errors: ErrEOF, ErrBlockNeverTerminated, or the source's error.
Result<Block> ReadSSE(LineReader& reader, std::size_t bound, const std::function<void()>& on_line);

}  // namespace zolt::sidecar::gatewaystream
