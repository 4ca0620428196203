#pragma once
// What version of Chromium a binary is, from its `--version` output
// ("Chromium 120.0.6099.224 built on Debian 12.4, running on Debian 12.5").
#include <string>
#include "backend/contract/errors/result.h"

namespace zolt::cdp {

struct BrowserVersion {
  std::string text;  // "120.0.6099.224"
  int major = 0;     // 120
};

// Runs `<binary> --version` and reads its answer. Errors: the start or exit
// error of the run ("fork/exec <binary>: ...", "exit status <n>"), or
// "unrecognised browser version output <quoted output>". Blocks for the run.
[[nodiscard]] Result<BrowserVersion> ProbeVersion(const std::string& binary);

}  // namespace zolt::cdp
