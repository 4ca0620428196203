#include "backend/platform/singleinstance/singleinstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/applog/logger.h"
#include "backend/primitives/applog/plain.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/filelock/filelock.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sys/env.h"
#include "backend/primitives/sys/file.h"

namespace zolt::singleinstance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const Error ErrReceiverNotFound = errors::New("single-instance window not found");
const Error ErrHandOffTimedOut = errors::New("handoff timed out; delivery unconfirmed");

namespace {

constexpr std::uint32_t kPingMark = 0;
constexpr std::size_t kHeaderSize = 8;
constexpr int kBacklog = 16;

const applog::Logger& Log() {
  static const applog::Logger log = applog::Source("pavix").With({{"domain", "singleinstance"}});
  return log;
}

Error CallError(std::string_view call, int code) { return errors::Wrap(errors::Errno(code), call); }

// A socket address for the channel's socket. The directory may be too long for
// sun_path, so the name is reached through a descriptor of the directory.
struct SocketAddress {
  sys::UniqueFd directory;
  sockaddr_un address{};
  socklen_t length = 0;
};

Result<SocketAddress> AddressOf(const Channel& channel) {
  SocketAddress out;
  const int dir = ::open(channel.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail(errors::PathErrno("open", channel.directory.string(), errno));
  out.directory = sys::UniqueFd(dir);
  const std::string path = fmt::format("/proc/self/fd/{}/{}.sock", dir, channel.unique_id);
  if (path.size() >= sizeof(out.address.sun_path)) return Fail("single-instance socket name too long");
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path, path.c_str(), path.size() + 1);
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return out;
}

Result<sys::UniqueFd> NewSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(CallError("socket", errno));
  return sys::UniqueFd(fd);
}

// The effective uid of the process at the other end of `fd`.
Result<uid_t> PeerUid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return Fail(CallError("getsockopt SO_PEERCRED", errno));
  }
  return credentials.uid;
}

// Waits until `fd` is ready for `events`, the deadline passes (ErrIOTimeout) or
// `stop` (a context's done descriptor, or -1) becomes readable (ErrCanceled).
Result<void> WaitReady(int fd, short events, Clock::time_point deadline, int stop) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(errors::ErrIOTimeout);
    std::array<pollfd, 2> fds = {pollfd{fd, events, 0}, pollfd{stop, POLLIN, 0}};
    const int ready = ::poll(fds.data(), stop >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(CallError("poll", errno));
    }
    if (stop >= 0 && fds[1].revents != 0) return Fail(ctx::ErrCanceled);
    if (fds[0].revents != 0) return Ok();
  }
}

Result<void> WriteAll(int fd, std::string_view data, Clock::time_point deadline, int stop) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(CallError("write", errno));
    TRY(WaitReady(fd, POLLOUT, deadline, stop));
  }
  return Ok();
}

// Fills `buffer` whole. Errors: ErrIOTimeout, ctx::ErrCanceled, "unexpected
// EOF", the system's.
Result<void> ReadFull(int fd, std::span<char> buffer, Clock::time_point deadline, int stop) {
  while (!buffer.empty()) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      buffer = buffer.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Fail("unexpected EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(CallError("read", errno));
    TRY(WaitReady(fd, POLLIN, deadline, stop));
  }
  return Ok();
}

void PutU32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

std::uint32_t GetU32(const char* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

std::string Frame(std::uint32_t mark, std::string_view payload) {
  std::string out;
  PutU32(out, mark);
  PutU32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// Connects to the channel's socket and checks that its owner is this user.
Result<sys::UniqueFd> Connect(const Channel& channel) {
  SocketAddress address = TRY(AddressOf(channel));
  sys::UniqueFd fd = TRY(NewSocket());
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) break;
    const int code = errno;
    if (code == EINTR) continue;
    if (code == ENOENT || code == ECONNREFUSED) return Fail(ErrReceiverNotFound);
    return Fail(CallError("connect", code));
  }
  if (TRY(PeerUid(fd.get())) != ::geteuid()) return Fail("single-instance receiver belongs to another user");
  return fd;
}

// Sends one request and waits for its one-byte answer.
Result<void> Exchange(const Channel& channel, std::uint32_t mark, std::string_view payload,
                      Clock::time_point deadline) {
  sys::UniqueFd fd = TRY(Connect(channel));
  TRY(WriteAll(fd.get(), Frame(mark, payload), deadline, -1));
  char answer = 0;
  TRY(ReadFull(fd.get(), {&answer, 1}, deadline, -1));
  return Ok();
}

}  // namespace

// What the two tasks share with the Receiver: the one-slot queue between the
// receiver and the processor, and the objects the Receiver releases.
struct Receiver::State {
  SingleInstanceLock lock_option;
  Options options;
  Channel channel;
  ctx::Cancelable stop = ctx::WithCancel(ctx::Context::Background());
  sys::UniqueFd listener;
  filelock::Lock instance_lock;

  std::mutex mu;
  std::condition_variable changed;
  std::optional<SecondInstanceData> slot;  // Guarded by mu.
  int running_tasks = 0;                   // Guarded by mu.
};

namespace {

// Puts `data` into the slot, waiting while it is taken. False when stopped.
bool Put(Receiver::State& shared, SecondInstanceData data) {
  std::unique_lock guard(shared.mu);
  shared.changed.wait(guard, [&] { return !shared.slot.has_value() || shared.stop.context.Done(); });
  if (shared.stop.context.Done()) return false;
  shared.slot = std::move(data);
  shared.changed.notify_all();
  return true;
}

// Handles one connection: reads one request, acts on it, answers.
void Serve(Receiver::State& shared, sys::UniqueFd connection) {
  const int stop = shared.stop.context.DoneFd();
  auto peer = PeerUid(connection.get());
  if (!peer) {
    Log().Warn("single-instance connection refused", {{"err", peer.error()}});
    return;
  }
  if (*peer != ::geteuid()) {
    Log().Warn("single-instance connection refused: peer is another user", {{"peer_uid", *peer}});
    return;
  }
  const auto deadline = Clock::now() + shared.options.read_timeout;
  std::array<char, kHeaderSize> header{};
  if (auto read = ReadFull(connection.get(), header, deadline, stop); !read) {
    if (!errors::Is(read.error(), ctx::ErrCanceled)) {
      Log().Warn("single-instance request dropped", {{"err", read.error()}});
    }
    return;
  }
  const std::uint32_t mark = GetU32(header.data());
  const std::uint32_t length = GetU32(header.data() + 4);
  if (length > shared.options.max_payload) {
    Log().Warn("single-instance request dropped: payload too large", {{"bytes", length}});
    return;
  }
  std::string payload(length, '\0');
  if (auto read = ReadFull(connection.get(), payload, deadline, stop); !read) {
    if (!errors::Is(read.error(), ctx::ErrCanceled)) {
      Log().Warn("single-instance request dropped", {{"err", read.error()}});
    }
    return;
  }
  if (mark == kHandOffMark) {
    auto data = DecodeSecondInstanceData(payload);
    if (!data) {
      Log().Warn("single-instance hand-off dropped: payload is not second-instance data", {{"err", data.error()}});
    } else if (!Put(shared, std::move(*data))) {
      return;
    }
  }
  if (auto answered = WriteAll(connection.get(), std::string_view("\0", 1), deadline, stop); !answered) {
    Log().Warn("single-instance answer failed", {{"err", answered.error()}});
  }
}

// Counts a task out when it ends, also by a panic, so the Receiver's
// destructor never waits for a task that is gone.
struct TaskEnded {
  Receiver::State& shared;
  ~TaskEnded() {
    const std::lock_guard guard(shared.mu);
    --shared.running_tasks;
    shared.changed.notify_all();
  }
};

void ReceiveLoop(Receiver::State& shared) {
  const int stop = shared.stop.context.DoneFd();
  for (;;) {
    std::array<pollfd, 2> fds = {pollfd{shared.listener.get(), POLLIN, 0}, pollfd{stop, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Log().Error("single-instance receiver stopped", {{"err", CallError("poll", errno)}});
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(shared.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      Log().Error("single-instance receiver stopped", {{"err", CallError("accept", errno)}});
      return;
    }
    Serve(shared, sys::UniqueFd(fd));
  }
}

void ProcessLoop(Receiver::State& shared) {
  for (;;) {
    SecondInstanceData data;
    {
      std::unique_lock guard(shared.mu);
      shared.changed.wait(guard, [&] { return shared.slot.has_value() || shared.stop.context.Done(); });
      if (shared.stop.context.Done()) return;
      data = std::move(*shared.slot);
      shared.slot.reset();
      shared.changed.notify_all();
    }
    if (shared.lock_option.on_second_instance_launch) shared.lock_option.on_second_instance_launch(std::move(data));
  }
}

// Removes the socket file, if any.
Result<void> RemoveSocket(const Channel& channel) {
  if (::unlink(channel.SocketPath().c_str()) != 0 && errno != ENOENT) {
    return Fail(errors::PathErrno("remove", channel.SocketPath().string(), errno));
  }
  return Ok();
}

Result<sys::UniqueFd> Listen(const Channel& channel) {
  TRY(RemoveSocket(channel));
  SocketAddress address = TRY(AddressOf(channel));
  sys::UniqueFd fd = TRY(NewSocket());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
    return Fail(CallError("bind", errno));
  }
  const std::string name = channel.unique_id + ".sock";
  if (::fchmodat(address.directory.get(), name.c_str(), 0600, 0) != 0) {
    return Fail(errors::PathErrno("chmod", channel.SocketPath().string(), errno));
  }
  if (::listen(fd.get(), kBacklog) != 0) return Fail(CallError("listen", errno));
  return fd;
}

Result<std::string> WorkingDirectory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return Fail(errors::Errno(ec.value()));
  return cwd.string();
}

}  // namespace

std::string EncodeSecondInstanceData(const SecondInstanceData& data) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["Args"] = nlohmann::ordered_json::array();
  for (const std::string& arg : data.args) json["Args"].push_back(arg);
  json["WorkingDirectory"] = data.working_directory;
  // Arguments are bytes on Linux; a byte that is not UTF-8 becomes U+FFFD.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<SecondInstanceData> DecodeSecondInstanceData(std::string_view text) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return Fail("second-instance data: not JSON");
  if (!json.is_object()) return Fail("second-instance data: not an object");
  SecondInstanceData data;
  if (const auto args = json.find("Args"); args != json.end() && !args->is_null()) {
    if (!args->is_array()) return Fail("second-instance data: Args is not a list");
    for (const auto& arg : *args) {
      if (!arg.is_string()) return Fail("second-instance data: Args holds a non-text");
      data.args.push_back(arg.get<std::string>());
    }
  }
  if (const auto cwd = json.find("WorkingDirectory"); cwd != json.end() && !cwd->is_null()) {
    if (!cwd->is_string()) return Fail("second-instance data: WorkingDirectory is not text");
    data.working_directory = cwd->get<std::string>();
  }
  return data;
}

Result<fs::path> ChannelDirectory(const fs::path& agent_home) {
  const std::string runtime = sys::EnvOr("XDG_RUNTIME_DIR", "");
  if (runtime.empty()) return filelock::CanonicalDirectory(fs::absolute(agent_home));
  const fs::path dir = fs::path(runtime) / "zolt";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(errors::PathErrno("mkdir", dir.string(), errno));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathErrno("open", dir.string(), errno));
  sys::File handle(sys::UniqueFd(fd), dir.string());
  const struct ::stat info = TRY(handle.Stat());
  if (info.st_uid != ::geteuid()) return Fail(fmt::format("{} belongs to another user", dir.string()));
  if ((info.st_mode & 07777) != 0700) TRY(handle.Chmod(0700));
  return filelock::CanonicalDirectory(dir);
}

fs::path Channel::InstanceLockPath() const { return directory / (unique_id + ".instance"); }
fs::path Channel::LaunchLockPath() const { return directory / (unique_id + ".launch"); }
fs::path Channel::SocketPath() const { return directory / (unique_id + ".sock"); }

bool LockHeld(const Channel& channel) {
  const int fd = ::open(channel.InstanceLockPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const sys::UniqueFd file(fd);
  struct flock query = {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 1;
  if (::fcntl(file.get(), F_OFD_GETLK, &query) != 0) return false;
  return query.l_type != F_UNLCK;
}

bool Answers(const Channel& channel, std::chrono::milliseconds timeout) {
  return Exchange(channel, kPingMark, {}, Clock::now() + timeout).has_value();
}

Result<void> SendHandOff(const Channel& channel, const SecondInstanceData& data,
                         std::chrono::milliseconds timeout) {
  auto sent = Exchange(channel, kHandOffMark, EncodeSecondInstanceData(data), Clock::now() + timeout);
  if (!sent && errors::Is(sent.error(), errors::ErrIOTimeout)) return Fail(ErrHandOffTimedOut);
  return sent;
}

Receiver::Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

Receiver::~Receiver() {
  state_->stop.cancel();
  {
    std::unique_lock guard(state_->mu);
    state_->changed.notify_all();
    state_->changed.wait(guard, [&] { return state_->running_tasks == 0; });
  }
  // The socket goes while the lock is still held, so it cannot be a newer
  // holder's socket.
  if (auto removed = RemoveSocket(state_->channel); !removed) {
    Log().Warn("single-instance socket not removed", {{"err", removed.error()}});
  }
  (void)state_->listener.Close();  // Nothing listens any more; a close error changes nothing.
  if (auto closed = state_->instance_lock.Close(); !closed) {
    Log().Warn("single-instance lock release failed", {{"err", closed.error()}});
  }
}

SetupResult SetupSingleInstance(const fs::path& directory, const SingleInstanceLock& lock,
                          const std::vector<std::string>& args, const Options& options) {
  const Channel channel{directory, lock.unique_id};
  auto held = filelock::TryAcquire(ctx::Context::Background(), channel.InstanceLockPath());
  if (!held && errors::Is(held.error(), filelock::ErrHeld)) {
    auto cwd = WorkingDirectory();
    if (!cwd) {
      applog::Plain(fmt::format("Failed to get working directory: {}", cwd.error().Text()));
      return {};
    }
    auto sent = SendHandOff(channel, {args, *cwd}, options.hand_off_timeout);
    if (!sent && errors::Is(sent.error(), ErrReceiverNotFound)) return {};
    if (!sent) Log().Warn("single-instance hand-off unconfirmed", {{"err", sent.error()}});
    return {.outcome = SetupOutcome::kHandedOff, .receiver = nullptr};
  }
  if (!held) {
    Log().Warn("single-instance channel not set up", {{"err", held.error()}});
    return {};
  }
  auto listener = Listen(channel);
  if (!listener) {
    // Holding the lock without a receiver would make every later launch wait
    // out its whole resolution for nothing.
    Log().Warn("single-instance channel not set up", {{"err", listener.error()}});
    return {};
  }
  auto state = std::make_shared<Receiver::State>();
  state->lock_option = lock;
  state->options = options;
  state->listener = std::move(*listener);
  state->channel = channel;
  state->instance_lock = std::move(*held);
  state->running_tasks = 2;
  auto receiver = std::make_unique<Receiver>(state);
  safego::Go("single-instance-receiver", [state] {
    const TaskEnded ended{*state};
    ReceiveLoop(*state);
  });
  safego::Go("single-instance-processor", [state] {
    const TaskEnded ended{*state};
    ProcessLoop(*state);
  });
  return {.outcome = SetupOutcome::kReceiving, .receiver = std::move(receiver)};
}

}  // namespace zolt::singleinstance
