#pragma once
// A start-up gate against a browser left behind by a previous instance. When
// that instance has just exited, the Chromium processes it launched on this
// profile can still be running for a moment; a window started now would meet
// them in the same profile. The gate finds those processes (browser processes
// whose launching host has exited, and their renderers and helpers) and waits
// for them to go, within one budget that all checks of this process share. It
// never fails the start: every problem is logged and the window is created
// anyway.
//
//   orphangate::Gate gate({.profile_dir = profile});
//   gate.Await();  // right before the main window is created
//
// A Gate belongs to the start-up task; it is not shared between threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::orphangate {

struct Options {
  // The --user-data-dir this launch gives the browser. Empty: no check.
  std::filesystem::path profile_dir{};
  // The executable name of the browser's processes as /proc reports it.
  std::string runtime_image{"chromium"};
  // Shared by every Await of one Gate.
  std::chrono::milliseconds budget{std::chrono::seconds(10)};
  std::chrono::milliseconds poll{std::chrono::milliseconds(250)};
};

// One left-behind browser process: its pid and the value of its "--type"
// switch ("browser" without one).
struct RuntimeProcess {
  std::uint32_t pid = 0;
  std::string kind;
};

// One row of the process table as the gate needs it.
struct ProcessRow {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::int64_t created = 0;  // Nanoseconds since boot.
  bool exited = false;       // A zombie not yet reaped.
  std::string image;
};

class Gate {
 public:
  explicit Gate(Options options);

  // Blocks until the left-behind processes of the profile are gone or the
  // remaining budget is spent; never sleeps past that deadline. Once the
  // budget is spent, later calls log that and return at once.
  void Await();

  std::chrono::milliseconds RemainingForTest() const { return remaining_; }

 private:
  Options options_;
  std::chrono::milliseconds remaining_;
};

// The left-behind processes of `profile_dir` in `table`, sorted by pid.
// `command_line` gives a pid's arguments (empty when they cannot be read).
std::vector<RuntimeProcess> Orphans(std::string_view runtime_image, const std::filesystem::path& profile_dir,
                                    const std::vector<ProcessRow>& table,
                                    std::vector<std::string> (*command_line)(std::uint32_t pid));

// Whether the user data directory `dir` is `folder` or lies below it; quotes
// were trimmed before, a trailing "/" on either is ignored.
bool Within(std::string_view dir, std::string_view folder);

}  // namespace zolt::orphangate
