#include "backend/primitives/sha256/sha256.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace zolt::sha256 {
namespace {

TEST(Sha256Hex, KnownVectors) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 16));
    EXPECT_EQ(Sha256Hex(c.input), c.digest);
    Sha256 streamed;
    streamed.Update(c.input);
    EXPECT_EQ(streamed.HexDigest(), c.digest);
  }
}

TEST(Sha256, PiecesHashAsTheWhole) {
  std::string whole;
  for (int i = 0; i < 5000; ++i) whole += static_cast<char>(i * 7 + i / 13);
  Sha256 streamed;
  std::size_t at = 0;
  // Pieces of uneven sizes, some empty, crossing the 64-byte block edges.
  for (std::size_t size = 0; at < whole.size(); size = (size * 5 + 3) % 200) {
    const std::size_t take = std::min(size, whole.size() - at);
    streamed.Update(std::string_view(whole).substr(at, take));
    at += take;
  }
  EXPECT_EQ(streamed.HexDigest(), Sha256Hex(whole));
}

TEST(Sha256, NothingFedIsTheEmptyDigest) {
  Sha256 streamed;
  EXPECT_EQ(streamed.HexDigest(), Sha256Hex(""));
}

}  // namespace
}  // namespace zolt::sha256
