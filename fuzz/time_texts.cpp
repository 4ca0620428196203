// The date-time and duration texts: what parses must print to a text that
// parses to the same instant, zone and duration.

#include <cstdio>
#include <cstdlib>

#include "backend/primitives/timetext/timetext.h"
#include "fuzz/scratch.h"

namespace timetext = zolt::timetext;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = zolt::fuzz::AsText(data, size);
  if (auto parsed = timetext::ParseRFC3339(text)) {
    const std::string printed = timetext::FormatRFC3339(parsed->time, timetext::Precision::kTrimmed, parsed->offset);
    auto again = timetext::ParseRFC3339(printed);
    if (!again || again->time != parsed->time || again->offset != parsed->offset) {
      std::fprintf(stderr, "date-time does not survive printing: %s\n", printed.c_str());
      std::abort();
    }
  }
  if (auto duration = timetext::ParseDuration(text)) {
    const std::string printed = timetext::FormatDuration(*duration);
    auto again = timetext::ParseDuration(printed);
    if (!again || *again != *duration) {
      std::fprintf(stderr, "duration does not survive printing: %s\n", printed.c_str());
      std::abort();
    }
  }
  return 0;
}
