#include "backend/adapters/sidecar/lockfiles/imgate_log.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "backend/primitives/datafile/datafile.h"

namespace zolt::sidecar::lockfiles {
namespace {

constexpr std::string_view kSeparatorPrefix = "--- sidecar spawn at unix=";
constexpr std::size_t kLineBuffer = 4096;

struct Patterns {
  RE2 applied{R"(^zolt gateway: channels: im module gate (?:armed|applied) gen=(\d+) state=(on|off)\s*$)"};
  RE2 unarmed{R"(^zolt gateway: channels: im module gate unarmed\s*$)"};
  RE2 ansi{R"(\x1b\[[0-9;]*[a-zA-Z])"};
  RE2 channel{R"(^(?:\S+\s+)?[A-Z]+\s+channels: started channel=[a-z])"};
};

const Patterns& Compiled() {
  static const Patterns patterns;
  return patterns;
}

bool IsSeparator(std::string_view line) { return line.size() > 25 && line.starts_with(kSeparatorPrefix); }

std::string_view TrimSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

// Calls `fold` for every line of [start, end) of the file; the last line
// also without a newline when `partial_last` is set. Returns the offset after
// the last folded line.
template <typename Fold>
std::int64_t FoldRange(int fd, std::int64_t start, std::int64_t end, bool partial_last, Fold&& fold) {
  std::string line;
  std::vector<char> buffer(kLineBuffer);
  std::int64_t pos = start;
  std::int64_t folded_to = start;
  while (pos < end) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), end - pos));
    const ssize_t n = ::pread(fd, buffer.data(), want, pos);
    if (n <= 0) break;
    const char* chunk = buffer.data();
    const auto size = static_cast<std::size_t>(n);
    std::size_t start = 0;
    while (start < size) {
      const void* newline = std::memchr(chunk + start, '\n', size - start);
      if (newline == nullptr) {
        line.append(chunk + start, size - start);
        break;
      }
      const auto line_end = static_cast<std::size_t>(static_cast<const char*>(newline) - chunk) + 1;
      line.append(chunk + start, line_end - start);
      fold(std::string_view(line));
      folded_to = pos + static_cast<std::int64_t>(line_end);
      line.clear();
      start = line_end;
    }
    pos += n;
  }
  if (partial_last && !line.empty()) fold(std::string_view(line));
  return folded_to;
}

}  // namespace

void IMGateKernelLog::Fold(std::string_view raw) {
  std::string_view line = raw;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (IsSeparator(line)) {
    *this = {};
    return;
  }
  const Patterns& p = Compiled();
  if (line.find("im module gate") != std::string_view::npos) {
    std::string gen_text;
    std::string state_text;
    if (RE2::FullMatch(line, p.applied, &gen_text, &state_text)) {
      std::uint64_t gen = 0;
      const auto [end, ec] = std::from_chars(gen_text.data(), gen_text.data() + gen_text.size(), gen);
      if (ec != std::errc() || end != gen_text.data() + gen_text.size()) return;
      state = state_text;
      generation = gen;
      return;
    }
    if (RE2::FullMatch(line, p.unarmed)) unarmed = true;
    return;
  }
  if (started || line.find("started") == std::string_view::npos) return;
  std::string plain(line);
  RE2::GlobalReplace(&plain, p.ansi, "");
  if (RE2::PartialMatch(TrimSpace(plain), p.channel)) started = true;
}

IMGateKernelLog ReadIMGateKernelLog(const std::filesystem::path& log_path) {
  IMGateKernelLog reading;
  auto file = datafile::Open(log_path);
  if (!file) return reading;
  auto info = file->Stat();
  if (!info) return reading;
  const std::int64_t size = info->st_size;
  std::int64_t start = 0;
  bool drop_first = false;
  if (size > kIMGateLogWindow) {
    start = size - kIMGateLogWindow;
    drop_first = true;
  }
  FoldRange(file->fd(), start, size, true, [&](std::string_view line) {
    if (drop_first) {
      drop_first = false;
      return;
    }
    reading.Fold(line);
  });
  return reading;
}

bool SpawnSeparatorEndsAt(int fd, std::int64_t offset) {
  if (offset <= 0) return false;
  const std::int64_t window_start = offset > 128 ? offset - 128 : 0;
  std::string window(static_cast<std::size_t>(offset - window_start), '\0');
  if (::pread(fd, window.data(), window.size(), window_start) != static_cast<ssize_t>(window.size())) return false;
  if (window.back() != '\n') return false;
  const std::string_view body(window.data(), window.size() - 1);
  const auto previous = body.rfind('\n');
  std::string_view line;
  if (previous == std::string_view::npos) {
    if (window_start != 0) return false;
    line = body;
  } else {
    line = body.substr(previous + 1);
  }
  return IsSeparator(line);
}

std::int64_t IMGateChildOutput::Follow(const std::shared_ptr<const void>& child, std::int64_t spawn_offset,
                                       const std::filesystem::path& log_path) {
  if (!child) return 0;
  if (child_ && child_ != child) return 0;
  if (!child_) {
    child_ = child;
    offset_ = spawn_offset;
  }
  return ReadAppended(log_path);
}

std::int64_t IMGateChildOutput::ReadAppended(const std::filesystem::path& log_path) {
  auto file = datafile::Open(log_path);
  if (!file) return 0;
  auto info = file->Stat();
  if (!info) return 0;
  const std::int64_t size = info->st_size;
  if (have_info_) {
    if (info->st_dev != dev_ || info->st_ino != ino_ || size < offset_) offset_ = 0;
  } else if (!SpawnSeparatorEndsAt(file->fd(), offset_)) {
    offset_ = 0;
  }
  have_info_ = true;
  dev_ = info->st_dev;
  ino_ = info->st_ino;
  const std::int64_t end = std::min(size, offset_ + kIMGateLogWindow);
  if (end <= offset_) return 0;
  const std::int64_t start = offset_;
  const std::int64_t folded_to = FoldRange(file->fd(), start, end, false, [&](std::string_view line) { reading_.Fold(line); });
  offset_ = folded_to;
  // A whole window without a newline still moves on, or the follower would
  // read the same bytes forever.
  if (folded_to == start && end - start == kIMGateLogWindow) offset_ = end;
  return end - start;
}

}  // namespace zolt::sidecar::lockfiles
