// The strict JSON decoder on any bytes; what it accepts must encode, and the
// encoding must decode to a document that encodes to the same bytes.

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "backend/primitives/canonjson/decode.h"
#include "backend/primitives/canonjson/encode.h"
#include "fuzz/scratch.h"

namespace canonjson = zolt::canonjson;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = zolt::fuzz::AsText(data, size);
  for (const bool keep : {false, true}) {
    const canonjson::DecodeOptions options{.keep_number_literals = keep};
    auto first = canonjson::DecodeStrict(text, options);
    if (!first) continue;
    auto encoded = canonjson::Encode(*first);
    if (!encoded) {
      std::fprintf(stderr, "decoded value does not encode: %s\n", encoded.error().Text().c_str());
      std::abort();
    }
    auto second = canonjson::DecodeStrict(*encoded, options);
    if (!second) {
      std::fprintf(stderr, "encoding does not decode: %s\n", second.error().Text().c_str());
      std::abort();
    }
    if (canonjson::Encode(*second).value() != *encoded) {
      std::fprintf(stderr, "decode, encode, decode is not stable: %s\n", encoded->c_str());
      std::abort();
    }
    (void)canonjson::Encode(*first, {.key_order = canonjson::KeyOrder::kSorted, .indent = canonjson::Indent{}});
  }
  return 0;
}
