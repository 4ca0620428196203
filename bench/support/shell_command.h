#pragma once
// A shell command as a benchmark's baseline (curl(1) piped into a checksum
// tool, ...): its time in nanoseconds; a failing command ends the benchmark
// with `failure`.

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/support/interleaved.h"

namespace zolt::bench {

inline double TimeShell(benchmark::State& state, const std::string& command, const char* failure) {
  int rc = 0;
  const double ns = TimeNs([&] { rc = std::system(command.c_str()); });
  if (rc != 0) state.SkipWithError(failure);
  return ns;
}

}  // namespace zolt::bench
