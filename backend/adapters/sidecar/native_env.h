#pragma once
// The environment filter of every engine run the native host may govern:
// drops, keeping the order, each entry whose name (upper-cased) begins with
// "DYLD_", "LD_" or "ZOLT_NATIVE_HOST_" or is one of the loader and
// interpreter hooks ("ENV", "BASH_ENV", "NODE_OPTIONS", "NODE_PATH",
// "PERL5LIB", "PERL5OPT", "RUBYLIB", "RUBYOPT", "PYTHONHOME", "PYTHONPATH",
// "GCONV_PATH", "GLIBC_TUNABLES"). An entry with an empty name stays.

#include <string>
#include <vector>

namespace zolt::sidecar {

std::vector<std::string> SanitizeNativeLoaderEnv(const std::vector<std::string>& env);

}  // namespace zolt::sidecar
