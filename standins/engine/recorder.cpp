#include "standins/engine/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "standins/engine/agent_files.h"

namespace zolt::standin::engine {
namespace {

using nlohmann::ordered_json;

// Bodies and stdin need not be UTF-8; JSON text must be.
std::string Dump(const ordered_json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::filesystem::path Recorder::RunDir(const std::filesystem::path& agent_home, pid_t pid) {
  return agent_home / "standin-engine" / "runs" / std::to_string(pid);
}

Result<Recorder> Recorder::Open(const std::filesystem::path& agent_home, pid_t pid) {
  auto dir = RunDir(agent_home, pid);
  TRY(MakePrivateDirs(dir));
  const auto path = dir / "requests.jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errors::PathErrno("open", path.string(), errno));
  return Recorder(std::move(dir), fd);
}

Recorder::Recorder(Recorder&& other) noexcept
    : dir_(std::move(other.dir_)), requests_fd_(std::exchange(other.requests_fd_, -1)) {}

Recorder::~Recorder() {
  if (requests_fd_ >= 0) ::close(requests_fd_);
}

Result<void> Recorder::RecordLaunch(const std::vector<std::string>& argv, char** envp) {
  ordered_json env = ordered_json::array();
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) env.push_back(*e);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  const ordered_json launch = {{"pid", ::getpid()}, {"argv", argv}, {"cwd", ec ? "" : cwd.string()}, {"env", env}};
  return WriteFileAtomic(dir_ / "launch.json", Dump(launch) + "\n", 0600);
}

void Recorder::RecordRequest(const RequestRecord& request) {
  ordered_json headers = ordered_json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});
  const ordered_json line = {{"method", request.method},
                             {"target", request.target},
                             {"headers", headers},
                             {"body", request.body}};
  if (!WriteAll(requests_fd_, Dump(line) + "\n")) {
    fmt::print(stderr, "zolt gateway: recording a request failed: {}\n", errors::Errno(errno).Text());
  }
}

void Recorder::StartStdinPump() {
  const auto path = dir_ / "stdin";
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    fmt::print(stderr, "zolt gateway: recording standard input failed: {}\n",
               errors::PathErrno("open", path.string(), errno).Text());
    return;
  }
  // Detached: the pump may sit in read() for the life of the process, and the
  // process ends through _exit, so nothing waits for it.
  std::thread([out] {
    std::size_t total = 0;
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!WriteAll(out, std::string_view(buffer, static_cast<size_t>(n)))) break;
      total += static_cast<size_t>(n);
    }
    ::close(out);
    fmt::print("zolt gateway: standard input closed after {} bytes\n", total);
    std::fflush(stdout);
  }).detach();
}

}  // namespace zolt::standin::engine
