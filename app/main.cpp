// Entry of the desktop program.

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace {

constexpr std::string_view kUsage = "usage: zolt [--version]";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      fmt::print("zolt {}\n", ZOLT_VERSION);
      return 0;
    }
    fmt::print(stderr, "zolt: unknown flag {}\n{}\n", arg, kUsage);
    return 2;
  }
  fmt::print(stderr, "{}\n", kUsage);
  return 2;
}
