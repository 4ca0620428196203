// Version tokens found in any text, and their order: the input is two texts
// split at the first NUL; the order must be antisymmetric and reflexive.

#include <cstdio>
#include <cstdlib>

#include "backend/primitives/semver/semver.h"
#include "fuzz/scratch.h"

namespace semver = zolt::semver;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = zolt::fuzz::AsText(data, size);
  const std::size_t nul = text.find('\0');
  const std::string_view a = text.substr(0, nul);
  const std::string_view b = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  (void)semver::ParseToken(a);
  const int ab = semver::Compare(a, b);
  if (ab != -semver::Compare(b, a) || semver::Compare(a, a) != 0) {
    std::fprintf(stderr, "order not antisymmetric or not reflexive\n");
    std::abort();
  }
  return 0;
}
