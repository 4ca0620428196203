#include "backend/modules/brandasset/sniff.h"

#include <gtest/gtest.h>

namespace zolt::brandasset {
namespace {

using namespace std::string_literals;

TEST(SniffBrandAssetMime, Table) {
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  const struct {
    const char* name;
    std::string body;
    const char* declared;
    std::optional<std::string> want;
  } cases[] = {
      {"png served as bytes", png, "application/octet-stream", "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0rest"s, "", "image/jpeg"},
      {"gif87", "GIF87a...", "text/plain", "image/gif"},
      {"gif89", "GIF89a...", "", "image/gif"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "", "image/webp"},
      {"riff that is not webp", "RIFF\x10\0\0\0WAVEfmt "s, "image/webp", std::nullopt},
      {"icon", "\0\0\1\0\1\0"s, "", "image/x-icon"},
      {"cursor", "\0\0\2\0\1\0"s, "", "image/x-icon"},
      {"bmp", "BM\x36\0\0\0"s, "", "image/bmp"},
      {"bytes take precedence over the declared svg", png, "image/svg+xml", "image/png"},
      {"svg as text/plain", "<svg xmlns='http://www.w3.org/2000/svg'></svg>", "text/plain", std::nullopt},
      {"svg as svg", "<svg></svg>", "image/svg+xml", "image/svg+xml"},
      {"svg with charset, declaration and comments",
       "\xEF\xBB\xBF  <?xml version=\"1.0\"?>\n<!-- one\nline two -->\n<!-- two -->"
       "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\">\n<SVG\nviewBox='0 0 1 1'/>",
       " Image/SVG+XML ; charset=utf-8", "image/svg+xml"},
      {"svg element not first", "<html><svg></svg></html>", "image/svg+xml", std::nullopt},
      {"svg prefix of a longer name", "<svgx></svgx>", "image/svg+xml", std::nullopt},
      {"unclosed comment", "<!-- <svg>", "image/svg+xml", std::nullopt},
      {"text declared as png", "hello", "image/png", std::nullopt},
      {"empty declared type", "hello", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SniffBrandAssetMime(c.body, c.declared), c.want) << c.name;
  }
}

TEST(SniffBrandAssetMime, OnlyTheFirst512BytesAreSniffed) {
  const std::string late_png = std::string(512, ' ') + "\x89PNG\r\n\x1a\n";
  EXPECT_EQ(SniffBrandAssetMime(late_png, "application/octet-stream"), std::nullopt);
}

}  // namespace
}  // namespace zolt::brandasset
