#include "backend/platform/cdp/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/applog/logger.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sysproc/command.h"
#include "backend/primitives/sysproc/pidfd.h"
#include "backend/primitives/sysproc/procfs.h"

namespace zolt::cdp {

using nlohmann::json;

const Error ErrBrowserClosed = errors::New("cdp: the browser has closed");

namespace {

constexpr auto kCloseWait = std::chrono::seconds(10);
constexpr auto kCloseCommandWait = std::chrono::seconds(5);

}  // namespace

struct Browser::State {
  applog::Logger log = applog::For("cdp");
  sysproc::Cmd cmd;
  std::vector<std::string> argv;
  pid_t pid = 0;
  std::int64_t created = 0;  // Start time of the browser process (procfs).

  // Our end of the browser's command channel: a socket, so that a write after
  // the browser died fails with EPIPE instead of raising SIGPIPE.
  std::mutex write_mu;
  sys::UniqueFd commands;  // Guarded by write_mu.
  sys::UniqueFd answers;   // Read by the reader task only.

  std::mutex mu;
  std::condition_variable cv;
  std::int64_t next_id = 1;                                            // Guarded by mu.
  std::map<std::int64_t, std::pair<std::string, AnswerHandler>> pending;  // Guarded by mu.
  bool ended = false;                                                  // Guarded by mu.
  bool reader_done = false;                                            // Guarded by mu.

  // Held by the reader task while it runs handlers, so Unsubscribe can wait
  // for a running handler.
  std::recursive_mutex handlers_mu;
  int next_handler = 1;                                // Guarded by handlers_mu.
  std::vector<std::pair<int, EventHandler>> handlers;  // Guarded by handlers_mu.

  std::mutex close_mu;
  std::optional<Result<void>> close_result;  // Guarded by close_mu.

  std::int64_t Send(std::string_view method, const json& params, std::string_view session_id, AnswerHandler done);
  void Forget(std::int64_t id);
  void Read();
  void Dispatch(const json& message);
  void KillGroupLeftovers();
};

std::int64_t Browser::State::Send(std::string_view method, const json& params, std::string_view session_id,
                                  AnswerHandler done) {
  // The write lock spans numbering and writing, so commands leave in the
  // order of their ids.
  std::unique_lock write_lock(write_mu);
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu);
    if (!ended && commands.valid()) {
      id = next_id++;
      pending.emplace(id, std::pair{std::string(method), std::move(done)});
    }
  }
  if (id == 0) {
    write_lock.unlock();
    if (done) done(Fail(ErrBrowserClosed));
    return 0;
  }
  json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  text.push_back('\0');
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(commands.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  write_lock.unlock();
  if (sent < text.size()) {
    AnswerHandler handler;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(id);
      if (it != pending.end()) {
        handler = std::move(it->second.second);
        pending.erase(it);
      }
    }
    if (handler) handler(Fail(ErrBrowserClosed));
  }
  return id;
}

void Browser::State::Forget(std::int64_t id) {
  std::lock_guard lock(mu);
  pending.erase(id);
}

void Browser::State::Dispatch(const json& message) {
  if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
    std::string method;
    AnswerHandler handler;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(id->get<std::int64_t>());
      if (it == pending.end()) return;  // Its caller gave up waiting.
      method = std::move(it->second.first);
      handler = std::move(it->second.second);
      pending.erase(it);
    }
    if (!handler) return;
    if (auto err = message.find("error"); err != message.end() && err->is_object()) {
      handler(Fail(fmt::format("{}: {} ({})", method, err->value("message", ""), err->value("code", 0))));
      return;
    }
    auto result = message.find("result");
    handler(result != message.end() ? *result : json::object());
    return;
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return;
  static const json kEmpty = json::object();
  auto params = message.find("params");
  const Event event{method->get<std::string>(), params != message.end() ? *params : kEmpty,
                    message.value("sessionId", "")};
  std::lock_guard lock(handlers_mu);
  // By index: a handler may subscribe or unsubscribe while this runs.
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    EventHandler handler = handlers[i].second;
    handler(event);
  }
}

void Browser::State::Read() {
  std::string buffer;
  std::size_t scanned = 0;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(answers.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find('\0', scanned)) != std::string::npos; scanned = start = end + 1) {
      json message = json::parse(std::string_view(buffer).substr(start, end - start), nullptr, false);
      if (message.is_discarded()) {
        log.Error("unreadable message from the browser", {{"bytes", end - start}});
        continue;
      }
      Dispatch(message);
    }
    buffer.erase(0, start);
    scanned = buffer.size();
  }
  std::map<std::int64_t, std::pair<std::string, AnswerHandler>> left;
  {
    std::lock_guard lock(mu);
    ended = true;
    left.swap(pending);
  }
  for (auto& [id, entry] : left) {
    if (entry.second) entry.second(Fail(ErrBrowserClosed));
  }
  std::lock_guard lock(mu);
  reader_done = true;
  cv.notify_all();
}

// Chromium's helper processes stay in its process group. A member is one
// whose group is the browser's and that started no earlier than the browser,
// so a later process given the same number is left alone.
void Browser::State::KillGroupLeftovers() {
  auto all = sysproc::ListProcesses();
  if (!all) {
    log.Error("list processes to end the browser's group", {{"error", all.error()}});
    return;
  }
  std::vector<sysproc::PidFd> killed;
  for (const sysproc::ProcStat& stat : *all) {
    if (stat.pgrp != pid || stat.Created() < created || stat.Exited()) continue;
    auto handle = sysproc::PidFd::Open(stat.pid);
    if (!handle) continue;
    auto again = sysproc::ReadProcStat(stat.pid);
    if (!again || again->start_ticks != stat.start_ticks) continue;
    (void)handle->Signal(SIGKILL);  // ESRCH: it ended by itself meanwhile.
    killed.push_back(std::move(*handle));
  }
  // A killed process lives on until it has taken the signal; Close promises
  // that none is left.
  const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  for (const sysproc::PidFd& handle : killed) {
    auto exited = handle.WaitUntil(deadline);
    if (!exited || !*exited) log.Error("a browser process outlived its kill", {{"pid", handle.pid()}});
  }
}

Browser::Browser(std::shared_ptr<State> state) : state_(std::move(state)) {}

Browser::~Browser() { (void)Close(); }

Result<std::unique_ptr<Browser>> Browser::Launch(const LaunchOptions& options) {
  auto state = std::make_shared<State>();
  TRY_CTX(sys::MkdirAll(options.profile_dir, 0700), "create the browser profile {}", options.profile_dir.string());
  TRY_CTX(sys::ChmodNoFollow(options.profile_dir, 0700), "create the browser profile {}",
          options.profile_dir.string());

  int command_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, command_pair) != 0) {
    return Fail(errors::Wrap(errors::Errno(errno), "socketpair"));
  }
  sys::UniqueFd ours(command_pair[0]), theirs_in(command_pair[1]);
  // The browser only writes to its end; a half-closed socket tells it nothing
  // more will come once we close ours.
  int answer_pipe[2];
  if (::pipe2(answer_pipe, O_CLOEXEC) != 0) return Fail(errors::Wrap(errors::Errno(errno), "pipe2"));
  sys::UniqueFd answers(answer_pipe[0]), theirs_out(answer_pipe[1]);

  std::vector<std::string> argv = {options.binary,
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + options.profile_dir.string(),
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update"};
  // Chromium refuses to run its sandbox as root.
  if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
  if (options.headless) argv.emplace_back("--headless=new");
  if (!options.app_url.empty()) argv.push_back("--app=" + options.app_url);
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());

  state->cmd = sysproc::Command(options.binary, {});
  state->cmd.args = argv;
  state->cmd.creation_flags = sysproc::kCreateNewProcessGroup;
  state->cmd.extra_files = {theirs_in.get(), theirs_out.get()};
  TRY(state->cmd.Start());
  state->pid = state->cmd.Pid();
  if (auto stat = sysproc::ReadProcStat(state->pid)) state->created = stat->Created();
  state->argv = std::move(argv);
  state->commands = std::move(ours);
  state->answers = std::move(answers);
  safego::Go("cdp reader", [state] { state->Read(); });
  state->log.Debug("browser started", {{"pid", state->pid}});
  return std::unique_ptr<Browser>(new Browser(std::move(state)));
}

Result<json> Browser::Call(std::string_view method, const json& params, std::string_view session_id,
                           std::chrono::milliseconds timeout) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<json>> answer;
  };
  auto slot = std::make_shared<Slot>();
  const std::int64_t id = state_->Send(method, params, session_id, [slot](Result<json> answer) {
    std::lock_guard lock(slot->mu);
    slot->answer = std::move(answer);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, timeout, [&] { return slot->answer.has_value(); })) {
    lock.unlock();
    state_->Forget(id);
    return Fail(errors::Wrap(errors::ErrIOTimeout, method));
  }
  return std::move(*slot->answer);
}

void Browser::Send(std::string_view method, const json& params, std::string_view session_id, AnswerHandler done) {
  (void)state_->Send(method, params, session_id, std::move(done));
}

int Browser::Subscribe(EventHandler handler) {
  std::lock_guard lock(state_->handlers_mu);
  const int id = state_->next_handler++;
  state_->handlers.emplace_back(id, std::move(handler));
  return id;
}

void Browser::Unsubscribe(int id) {
  std::lock_guard lock(state_->handlers_mu);
  std::erase_if(state_->handlers, [id](const auto& entry) { return entry.first == id; });
}

Result<void> Browser::Close() {
  State& s = *state_;
  std::lock_guard close_lock(s.close_mu);
  if (s.close_result) return *s.close_result;
  // A graceful close lets the browser flush its profile; its answer may not
  // come before the pipe ends, which is as good.
  (void)Call("Browser.close", json::object(), {}, kCloseCommandWait);
  {
    std::lock_guard lock(s.write_mu);
    (void)s.commands.Close();
  }
  Result<void> result = Ok();
  auto handle = sysproc::OsProcessHandle(s.cmd);
  if (handle) {
    auto exited = handle->WaitUntil(std::chrono::steady_clock::now() + kCloseWait);
    if (!exited || !*exited) {
      s.log.Warn("browser did not close in time; killing it", {{"pid", s.pid}});
      (void)handle->Signal(SIGKILL);
    }
  }
  s.KillGroupLeftovers();
  if (auto waited = s.cmd.Wait(); !waited) result = Fail(waited.error());
  s.KillGroupLeftovers();
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.reader_done; });
  }
  s.close_result = result;
  return result;
}

int Browser::Pid() const { return state_->pid; }

const std::vector<std::string>& Browser::Argv() const { return state_->argv; }

}  // namespace zolt::cdp
