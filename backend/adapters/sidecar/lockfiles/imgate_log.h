#pragma once
// What the engine said about its IM module gate, read from the engine log:
// the gate state and generation it armed or applied, whether it runs unarmed,
// and whether it started an IM channel. Only whole lines matching the
// anchored patterns count, and a spawn separator starts the reading over, so
// an earlier engine's words (or an echo of them) never speak for this one.
// Pure file reads; a Follower belongs to one task.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zolt::sidecar::lockfiles {

inline constexpr std::int64_t kIMGateLogWindow = 16 * 1024 * 1024;

struct IMGateKernelLog {
  std::string state{};  // "", "on" or "off".
  std::uint64_t generation = 0;
  bool unarmed = false;
  bool started = false;

  // Folds one line (its newline may be attached).
  void Fold(std::string_view line);
};

// The fold of the last 16 MiB of the log (the first, partial line dropped
// when the log is longer); empty when the log cannot be read.
IMGateKernelLog ReadIMGateKernelLog(const std::filesystem::path& log_path);

// Whether a spawn separator line ends exactly at `offset` of the open file.
bool SpawnSeparatorEndsAt(int fd, std::int64_t offset);

// Follows one child's output across passes, from its spawn offset on.
class IMGateChildOutput {
 public:
  // Reads what was appended since the last pass (at most 16 MiB) and folds
  // every complete line; returns the bytes read, a trailing partial line
  // included. Nothing without a child, or when another child is followed.
  std::int64_t Follow(const std::shared_ptr<const void>& child, std::int64_t spawn_offset,
                      const std::filesystem::path& log_path);

  const std::shared_ptr<const void>& child() const { return child_; }
  const IMGateKernelLog& reading() const { return reading_; }

 private:
  std::int64_t ReadAppended(const std::filesystem::path& log_path);

  std::shared_ptr<const void> child_{};
  IMGateKernelLog reading_{};
  std::int64_t offset_ = 0;
  bool have_info_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace zolt::sidecar::lockfiles
