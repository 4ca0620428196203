#pragma once
// What the stand-in received, kept for tests while the test switch is on:
// under `<agent home>/standin-engine/runs/<pid>/` (0700, files 0600)
//   launch.json     {"pid", "argv", "cwd", "env" (list of "NAME=value")}
//   stdin           the bytes read from standard input, appended as they come
//   stdin_tty       "true" or "false": whether standard input was a terminal
//                   (command lines other than the gateway's and --version)
//   requests.jsonl  one object per request: "method", "target", "headers"
//                   (list of [name, value]), "body"
// The recordings may hold secrets the desktop passes to the engine; they exist
// only in test agent homes and are owner-only.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::standin::engine {

// Writes all of `data` to `fd`, retrying short and interrupted writes; false
// on any other failure.
bool WriteAll(int fd, std::string_view data);

struct RequestRecord {
  std::string method{};
  std::string target{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

// Thread-safety: RecordRequest on one thread; the stdin pump writes only its
// own file.
class Recorder {
 public:
  static Result<Recorder> Open(const std::filesystem::path& agent_home, pid_t pid);
  Recorder(Recorder&& other) noexcept;
  Recorder& operator=(Recorder&&) = delete;
  Recorder(const Recorder&) = delete;
  ~Recorder();  // Closes the request log.

  static std::filesystem::path RunDir(const std::filesystem::path& agent_home, pid_t pid);
  const std::filesystem::path& dir() const { return dir_; }

  Result<void> RecordLaunch(const std::vector<std::string>& argv, char** envp);
  // Appends one request; a failure is reported on standard error.
  void RecordRequest(const RequestRecord& request);
  // Copies standard input into `stdin` on a thread of its own until end of
  // input, then prints "zolt gateway: standard input closed after <n> bytes".
  void StartStdinPump();

 private:
  Recorder(std::filesystem::path dir, int requests_fd) : dir_(std::move(dir)), requests_fd_(requests_fd) {}
  std::filesystem::path dir_;
  int requests_fd_;
};

}  // namespace zolt::standin::engine
