#include "backend/primitives/applog/launch_header.h"

namespace zolt::applog {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when `text` starts with `layout`, where each '9' in the layout stands
// for one digit and every other character for itself.
bool ConsumeLayout(std::string_view& text, std::string_view layout) {
  if (text.size() < layout.size()) return false;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == '9' ? !IsDigit(text[i]) : text[i] != layout[i]) return false;
  }
  text.remove_prefix(layout.size());
  return true;
}

}  // namespace

bool IsStdoutLaunchHeader(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!ConsumeLayout(line, "9999/99/99 99:99:99 --- pid ")) return false;
  std::size_t digits = 0;
  while (digits < line.size() && IsDigit(line[digits])) ++digits;
  if (digits == 0) return false;
  line.remove_prefix(digits);
  return line == ": stdout of this launch ---";
}

}  // namespace zolt::applog
