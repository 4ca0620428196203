#pragma once
// Recognises the header line that the standard-output capture writes before the
// output of each launch, so a reader can cut the capture file into launches.

#include <string_view>

namespace zolt::applog {

// True when `line`, less one trailing carriage return, is exactly
//   YYYY/MM/DD HH:MM:SS --- pid <digits>: stdout of this launch ---
// Pure; any thread.
bool IsStdoutLaunchHeader(std::string_view line);

}  // namespace zolt::applog
