#include "standins/engine/standin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "backend/contract/errors/panic.h"

namespace zolt::standin::engine::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool PollFor(int fd, std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    ZOLT_CHECK(errno == EINTR);
  }
}

}  // namespace

ChildProcess::ChildProcess(const SpawnOptions& options) {
  int out[2];
  ZOLT_CHECK(::pipe2(out, O_CLOEXEC) == 0);
  struct stat st {};
  ZOLT_CHECK(::fstat(out[0], &st) == 0);
  output_inode_ = st.st_ino;
  int in[2] = {-1, -1};
  if (options.stdin_pipe) ZOLT_CHECK(::pipe2(in, O_CLOEXEC) == 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> argv_text{options.program.string()};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = options.env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ZOLT_CHECK(rc == 0);
  ::close(out[1]);
  if (options.stdin_pipe) {
    ::close(in[0]);
    stdin_fd_ = in[1];
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  ZOLT_CHECK(pidfd_ >= 0);
  drain_ = std::thread([this, fd = out[0]] { Drain(fd); });
}

ChildProcess::~ChildProcess() {
  if (!exit_code_) {
    ::kill(pid_, SIGKILL);
    Wait(60s);
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // A grandchild may still hold the output pipe; the test that made one
  // kills it, and nothing else keeps the pipe open.
  drain_.join();
  ::close(pidfd_);
}

void ChildProcess::Drain(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      output_ended_ = true;
      cv_.notify_all();
      break;
    }
    output_.append(buffer, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos || output_ended_; }) &&
         output_.find(text) != std::string::npos;
}

bool ChildProcess::WaitForOutputEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return output_ended_; });
}

std::string ChildProcess::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  if (!PollFor(pidfd_, timeout)) return std::nullopt;
  int status = 0;
  ZOLT_CHECK(::waitpid(pid_, &status, 0) == pid_);
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

void ChildProcess::Signal(int signal) {
  if (!exit_code_) ::kill(pid_, signal);
}

void ChildProcess::WriteStdin(std::string_view data) {
  ZOLT_CHECK(stdin_fd_ >= 0);
  while (!data.empty()) {
    const ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    ZOLT_CHECK(n > 0);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void ChildProcess::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::vector<std::string> StandinEnv(const std::filesystem::path& home, const std::filesystem::path& agent_home,
                                    std::vector<std::string> extra, bool test_switch) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                  "ZOLT_AGENT_DIR=" + agent_home.string()};
  if (test_switch) env.emplace_back("ZOLT_STANDIN_TEST=1");
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::uint16_t FreeLoopbackPort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool Ipv6LoopbackAvailable() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  return !ec;
}

HttpResult HttpCall(std::string_view base, std::string_view method, std::string_view target, const Headers& headers,
                    std::string body, std::chrono::milliseconds timeout) {
  HttpResult result;
  std::string_view rest = base;
  ZOLT_CHECK(rest.starts_with("http://"));
  rest.remove_prefix(7);
  std::string host;
  std::string port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    host = std::string(rest.substr(1, close - 1));
    port = std::string(rest.substr(close + 2));
  } else {
    const auto colon = rest.rfind(':');
    host = std::string(rest.substr(0, colon));
    port = std::string(rest.substr(colon + 1));
  }
  while (!port.empty() && port.back() == '/') port.pop_back();

  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::string_body> request(http::string_to_verb(method), std::string(target), 11);
  request.set(http::field::host, host + ":" + port);
  for (const auto& [name, value] : headers) request.set(name, value);
  if (!body.empty() || method == "PUT" || method == "POST") {
    request.body() = std::move(body);
    request.prepare_payload();
  }
  request.keep_alive(false);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  beast::error_code failure;

  const tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(port)));
  stream.expires_after(timeout);
  stream.async_connect(endpoint, [&](beast::error_code ec) {
    if (ec) {
      failure = ec;
      return;
    }
    http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        failure = ec;
        return;
      }
      http::async_read(stream, buffer, response, [&](beast::error_code ec, std::size_t) { failure = ec; });
    });
  });
  ioc.run();
  if (failure) {
    result.error = failure.message();
    result.failure = failure == asio::error::connection_refused ? HttpFailure::kRefused
                     : failure == beast::error::timeout         ? HttpFailure::kTimeout
                                                                : HttpFailure::kOther;
    return result;
  }
  result.status = static_cast<int>(response.result_int());
  result.body = response.body();
  for (const auto& field : response) {
    result.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return result;
}

}  // namespace zolt::standin::engine::testing
