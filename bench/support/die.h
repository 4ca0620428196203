#pragma once
// Ends a benchmark whose fixture could not be set up: a figure measured
// without it would mean nothing.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zolt::bench {

// Writes "<program>: <what>" to standard error and aborts.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zolt::bench
