#include "backend/primitives/sys/random.h"

#include <sys/random.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

namespace zolt::sys {
namespace {

// Empty means RandomBytes.
std::atomic<std::shared_ptr<const RandomSource>> random_slot;

std::string LowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace

Result<void> RandomBytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::Wrap(errors::Errno(errno), "getrandom"));
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

Result<std::string> RandomHex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  const std::shared_ptr<const RandomSource> source = random_slot.load();
  TRY(source ? (*source)(bytes) : RandomBytes(bytes));
  return LowerHex(bytes);
}

void SetRandomSourceForTest(RandomSource source) {
  random_slot.store(source ? std::make_shared<const RandomSource>(std::move(source)) : nullptr);
}

}  // namespace zolt::sys
