#pragma once
// Test helpers: the stand-in as a child process with its output captured, and
// a tiny HTTP client for its gateway. Test code only; failures of the helpers
// themselves are panics.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zolt::standin::engine::testing {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
  std::filesystem::path program{};
  std::vector<std::string> args{};
  std::vector<std::string> env{};  // The whole environment, "NAME=value".
  std::filesystem::path cwd{};     // Empty: the test's own.
  bool stdin_pipe = false;       // Else standard input is /dev/null.
};

// A running child; killed and reaped on destruction if still running.
// Thread-safety: one test thread; the output is drained on a thread of its own.
class ChildProcess {
 public:
  explicit ChildProcess(const SpawnOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard output and error together contain `text`. False when
  // the time runs out or the output ends without it.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = 30s);
  std::string Output() const;
  // Waits until every writer of the output pipe has closed it.
  bool WaitForOutputEnd(std::chrono::milliseconds timeout = 30s);
  // The exit code (128 + signal for a signalled child), or none when the child
  // is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 30s);
  void Signal(int signal);
  void WriteStdin(std::string_view data);
  void CloseStdin();
  // The inode of the output pipe, to recognise who else holds it.
  ino_t output_pipe_inode() const { return output_inode_; }

 private:
  void Drain(int fd);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  ino_t output_inode_ = 0;
  std::optional<int> exit_code_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;        // Guarded by mu_.
  bool output_ended_ = false;  // Guarded by mu_.
  std::thread drain_;
};

// The stand-in's environment for a test: PATH, HOME and ZOLT_AGENT_DIR of the
// home, the test switch (unless `test_switch` is false), sanitizer options,
// then `extra`.
std::vector<std::string> StandinEnv(const std::filesystem::path& home, const std::filesystem::path& agent_home,
                                    std::vector<std::string> extra = {}, bool test_switch = true);

// A loopback port that was free a moment ago.
std::uint16_t FreeLoopbackPort();
// Whether this machine can listen on ::1.
bool Ipv6LoopbackAvailable();

enum class HttpFailure { kNone, kRefused, kTimeout, kOther };

struct HttpResult {
  HttpFailure failure = HttpFailure::kNone;
  std::string error{};
  int status = 0;
  std::string body{};
  Headers headers{};
};

// One request to `base` ("http://127.0.0.1:9700", "http://[::1]:9700") on a
// fresh connection, all within `timeout`.
HttpResult HttpCall(std::string_view base, std::string_view method, std::string_view target,
                    const Headers& headers = {}, std::string body = {}, std::chrono::milliseconds timeout = 5s);

}  // namespace zolt::standin::engine::testing
