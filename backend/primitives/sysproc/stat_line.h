#pragma once
// Parsing of one /proc/<pid>/stat line. Header-only and free of allocation so
// the tree keeper, a tiny program of its own, shares it with the library.

#include <cstddef>
#include <cstdint>

namespace zolt::sysproc {

// The fields of /proc/<pid>/stat that identify a process and place it in the
// process tree.
struct StatLine {
  int pid = 0;
  char state = 0;                // R, S, D, T, t, Z, X, ...
  int ppid = 0;
  int pgrp = 0;
  int session = 0;
  std::uint64_t start_ticks = 0;  // Start time in clock ticks since boot.
};

// Parses the text of /proc/<pid>/stat. The command name in parentheses may
// hold blanks and parentheses itself, so the fields are counted from the last
// ')'. False when the text does not have that form.
inline bool ParseStatLine(const char* text, std::size_t size, StatLine& out) {
  std::size_t close = size;
  for (std::size_t i = size; i > 0; --i) {
    if (text[i - 1] == ')') {
      close = i - 1;
      break;
    }
  }
  if (close == size) return false;
  auto number = [&](std::size_t& pos, std::uint64_t& value, bool& negative) {
    negative = false;
    if (pos < size && text[pos] == '-') {
      negative = true;
      ++pos;
    }
    if (pos >= size || text[pos] < '0' || text[pos] > '9') return false;
    value = 0;
    while (pos < size && text[pos] >= '0' && text[pos] <= '9') value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
    return true;
  };
  // The pid before " (".
  std::size_t pos = 0;
  std::uint64_t value = 0;
  bool negative = false;
  if (!number(pos, value, negative) || negative) return false;
  out.pid = static_cast<int>(value);
  pos = close + 1;
  if (pos + 2 >= size || text[pos] != ' ') return false;
  out.state = text[pos + 1];
  pos += 2;
  // Fields 4 (ppid) to 22 (starttime), counted as in proc(5).
  for (int field = 4; field <= 22; ++field) {
    if (pos >= size || text[pos] != ' ') return false;
    ++pos;
    if (!number(pos, value, negative)) return false;
    const int signed_value = negative ? -static_cast<int>(value) : static_cast<int>(value);
    switch (field) {
      case 4: out.ppid = signed_value; break;
      case 5: out.pgrp = signed_value; break;
      case 6: out.session = signed_value; break;
      case 22: out.start_ticks = value; break;
      default: break;
    }
  }
  return true;
}

}  // namespace zolt::sysproc
