#include "backend/modules/sidecar/gatewaystream/sse.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace zolt::sidecar::gatewaystream {

const Error ErrEOF = errors::New("EOF");
const Error ErrBlockNeverTerminated = errors::New("gatewaystream: oversized SSE block never terminated");

namespace {

// Lines an oversized block may still hold before the reader gives up on it.
constexpr std::size_t kSkipLineLimit = 256;

std::string_view Chomp(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(ReadFunc read, std::size_t buffer_bytes) : read_(std::move(read)), buffer_(buffer_bytes) {}

LineReader::Line LineReader::ReadLine(std::size_t bound) {
  Line line;
  std::size_t count = 0;
  for (;;) {
    if (begin_ == end_) {
      auto n = read_(std::span<char>(buffer_.data(), buffer_.size()));
      if (!n) {
        line.err = n.error();
        return line;
      }
      if (*n == 0) {
        line.err = ErrEOF;
        return line;
      }
      begin_ = 0;
      end_ = *n;
    }
    const char* start = buffer_.data() + begin_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - start) + 1 : end_ - begin_;
    count += take;
    if (!line.oversized && count > bound) {
      line.oversized = true;
      line.text.clear();
      line.text.shrink_to_fit();
    }
    if (!line.oversized) line.text.append(start, take);
    begin_ += take;
    if (lf != nullptr) return line;
  }
}

Result<Block> ReadSSE(LineReader& reader, std::size_t bound, const std::function<void()>& on_line) {
  Block block;
  std::vector<std::string> data;
  bool has_data = false;
  const auto finish = [&]() -> Block {
    if (block.event.empty()) block.event = "message";
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i > 0) block.data += '\n';
      block.data += data[i];
    }
    return std::move(block);
  };
  const auto interpret = [&](std::string_view line) {
    if (line.starts_with(':')) return;
    const auto colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
      data.emplace_back(value);
      has_data = true;
    } else if (field == "event") {
      block.event = std::string(value);
    } else if (field == "id") {
      block.id = std::string(value);
    }
  };
  for (;;) {
    LineReader::Line line = reader.ReadLine(bound);
    if (on_line) on_line();
    if (line.oversized && !line.err) {
      // Skip to the end of the block; keep the name and id read before.
      std::size_t skipped = 0;
      for (;;) {
        LineReader::Line next = reader.ReadLine(bound);
        if (on_line) on_line();
        if (next.err) return Fail(*next.err);
        const bool blank = !next.oversized && Chomp(next.text).empty();
        if (blank) break;
        if (!next.oversized && skipped >= kSkipLineLimit) return Fail(ErrBlockNeverTerminated);
        ++skipped;
      }
      Block out;
      out.event = block.event.empty() ? "message" : block.event;
      out.id = block.id;
      out.oversized = true;
      return out;
    }
    if (line.err) {
      if (!line.oversized && !line.text.empty()) interpret(Chomp(line.text));
      if (has_data) return finish();
      return Fail(*line.err);
    }
    const std::string_view text = Chomp(line.text);
    if (text.empty()) {
      if (has_data) return finish();
      block = Block{};
      data.clear();
      continue;
    }
    interpret(text);
  }
}

}  // namespace zolt::sidecar::gatewaystream
