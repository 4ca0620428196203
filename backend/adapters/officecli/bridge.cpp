#include "backend/adapters/officecli/bridge.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <set>

#include <nlohmann/json.hpp>

#include "backend/primitives/safego/safego.h"

namespace zolt::officecli {

const Error ErrBridgeNoCandidate = errors::New("officecli bridge: no managed OfficeCLI installed");
const Error ErrBridgeQuiesced = errors::New("officecli bridge: managed OfficeCLI is being updated");
const Error ErrBridgeNoAnswer = errors::New("officecli bridge: no answer in time");

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kStartCallLimit{30};
constexpr std::string_view kDefaultInitParams =
    R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"zolt-desktop-officecli-bridge","version":"1"}})";

const Error& ErrChildExitedBeforeAnswer() {
  static const Error err = errors::New("officecli bridge: child exited before answering");  // One identity.
  return err;
}
const Error& ErrChildExited() {
  static const Error err = errors::New("officecli bridge: child exited");  // One identity.
  return err;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Scan { kDone, kIncomplete, kInvalid };

// Finds the end of the JSON value starting at `pos` (no leading blanks).
// Containers and strings are matched structurally; a scalar ends at the first
// blank or delimiter, and is incomplete at the end of the text unless `eof`.
Scan ScanValue(std::string_view s, size_t pos, size_t* end, bool eof) {
  if (pos >= s.size()) return Scan::kIncomplete;
  const char first = s[pos];
  if (first == '"') {
    for (size_t i = pos + 1; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        *end = i + 1;
        return Scan::kDone;
      }
    }
    return Scan::kIncomplete;
  }
  if (first == '{' || first == '[') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = pos; i < s.size(); ++i) {
      const char c = s[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          *end = i + 1;
          return Scan::kDone;
        }
      }
    }
    return Scan::kIncomplete;
  }
  size_t i = pos;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '+' || s[i] == '.')) {
    ++i;
  }
  if (i == pos) return Scan::kInvalid;
  if (i == s.size() && !eof) return Scan::kIncomplete;
  *end = i;
  return Scan::kDone;
}

// `raw` without blanks outside strings, so a message stays one line.
std::string Compact(std::string_view raw) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < raw.size()) {
        out.push_back(raw[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (!IsBlank(c)) {
      out.push_back(c);
      in_string = c == '"';
    }
  }
  return out;
}

// One JSON-RPC message; ids and payloads stay raw JSON text as written.
struct Envelope {
  std::string jsonrpc;
  std::string id;
  std::string method;
  std::string params;
  std::string result;
  std::string error;
};

Result<std::string> StringMember(std::string_view raw) {
  if (raw == "null") return std::string();
  if (raw.empty() || raw.front() != '"') return Fail("json: cannot unmarshal into a string");
  return nlohmann::json::parse(raw).get<std::string>();
}

Result<Envelope> DecodeEnvelope(std::string_view text) {
  if (!nlohmann::json::accept(text)) return Fail("invalid character in JSON text");
  size_t pos = 0;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  if (pos >= text.size() || text[pos] != '{') return Fail("json: cannot unmarshal non-object into an envelope");
  ++pos;
  Envelope env;
  while (true) {
    while (IsBlank(text[pos])) ++pos;
    if (text[pos] == '}') break;
    size_t key_end = 0;
    ScanValue(text, pos, &key_end, true);
    const std::string key = nlohmann::json::parse(text.substr(pos, key_end - pos)).get<std::string>();
    pos = key_end;
    while (IsBlank(text[pos]) || text[pos] == ':') ++pos;
    size_t value_end = 0;
    ScanValue(text, pos, &value_end, true);
    const std::string raw = Compact(text.substr(pos, value_end - pos));
    pos = value_end;
    if (key == "jsonrpc") {
      env.jsonrpc = TRY(StringMember(raw));
    } else if (key == "method") {
      env.method = TRY(StringMember(raw));
    } else if (key == "id") {
      env.id = raw;
    } else if (key == "params") {
      env.params = raw;
    } else if (key == "result") {
      env.result = raw;
    } else if (key == "error") {
      env.error = raw;
    }
    while (IsBlank(text[pos]) || text[pos] == ',') ++pos;
  }
  return env;
}

std::string EncodeEnvelope(const Envelope& env) {
  std::string out = "{\"jsonrpc\":" + nlohmann::json(env.jsonrpc).dump();
  if (!env.id.empty()) out += ",\"id\":" + env.id;
  if (!env.method.empty()) out += ",\"method\":" + nlohmann::json(env.method).dump();
  if (!env.params.empty()) out += ",\"params\":" + env.params;
  if (!env.result.empty()) out += ",\"result\":" + env.result;
  if (!env.error.empty()) out += ",\"error\":" + env.error;
  return out + "}";
}

std::string Refusal(const std::string& id, int code, std::string_view message) {
  Envelope env;
  env.jsonrpc = "2.0";
  env.id = id;
  env.error = "{\"code\":" + std::to_string(code) + ",\"message\":" + nlohmann::json(message).dump() + "}";
  return EncodeEnvelope(env);
}

Error Wrapped(std::string_view prefix, const Error& cause) {
  return errors::WrapText(std::string(prefix) + cause.Text(), cause);
}

// Writes all of `data` to a pipe; a reader that went away is an EPIPE error,
// never a SIGPIPE that would end the program.
Result<void> WriteAllNoSignal(int fd, std::string_view data) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  int failure = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (failure == EPIPE) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &none) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (failure != 0) return Fail(errors::Wrap(errors::Errno(failure), "write |1"));
  return Ok();
}

}  // namespace

// One running OfficeCLI child. Shared by the bridge, the calls waiting on it
// and its background tasks.
struct MCPBridge::Child {
  struct Slot {
    std::optional<std::string> response;
  };

  BridgeProcess proc;
  std::mutex write_mu;  // Serialises writes to the child's input and its closing.
  std::atomic<int64_t> next_id{0};
  std::mutex mu;  // Guards pending and the setting of gone.
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<Slot>> pending;
  std::string init_response;
  std::set<std::string> tools;
  ctx::Cancelable gone = ctx::WithCancel(ctx::Context::Background());
  std::once_flag stop_once;

  void MarkGone() {
    std::lock_guard lock(mu);
    gone.cancel();
    cv.notify_all();
  }

  void StopOnce() {
    std::call_once(stop_once, [this] {
      if (proc.Stop) proc.Stop();
      {
        std::lock_guard lock(write_mu);
        proc.Stdin = sys::UniqueFd();
      }
      MarkGone();
    });
  }

  Result<void> Send(Envelope env) {
    if (env.jsonrpc.empty()) env.jsonrpc = "2.0";
    const std::string line = EncodeEnvelope(env) + "\n";
    std::lock_guard lock(write_mu);
    if (gone.context.Done() || !proc.Stdin.valid()) return Fail(ErrChildExited());
    return WriteAllNoSignal(proc.Stdin.get(), line);
  }

  Result<std::string> Call(const ctx::Context& context, std::chrono::nanoseconds limit, Envelope env) {
    const std::string id = "b" + std::to_string(++next_id);
    env.id = nlohmann::json(id).dump();
    auto slot = std::make_shared<Slot>();
    {
      std::lock_guard lock(mu);
      pending[id] = slot;
    }
    const auto forget = [&] {
      std::lock_guard lock(mu);
      pending.erase(id);
    };
    if (Result<void> sent = Send(std::move(env)); !sent) {
      forget();
      return Fail(sent.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu);
    Result<std::string> outcome = Fail(ErrBridgeNoAnswer);
    while (true) {
      if (slot->response) {
        outcome = std::move(*slot->response);
        break;
      }
      if (gone.context.Done()) {
        outcome = Fail(ErrChildExitedBeforeAnswer());
        break;
      }
      if (auto err = context.Err()) {
        outcome = Fail(*err);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      // Short slices so the caller's context is seen without a waker of its own.
      cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 20ms));
    }
    pending.erase(id);
    return outcome;
  }

  // Delivers one decoded value of the child's output.
  void Handle(std::shared_ptr<Child> self, std::string_view text) {
    Result<Envelope> env = DecodeEnvelope(text);
    if (!env) return;
    if (!env->method.empty()) {
      if (!env->id.empty()) {
        safego::Go("officecli-bridge-refuse", [self, id = env->id] {
          Envelope refusal;
          refusal.jsonrpc = "2.0";
          refusal.id = id;
          refusal.error = R"({"code":-32601,"message":"not supported by the Zolt OfficeCLI bridge"})";
          (void)self->Send(std::move(refusal));
        });
      }
      return;
    }
    if (env->id.empty() || env->id.front() != '"') return;
    const std::string id = nlohmann::json::parse(env->id).get<std::string>();
    std::lock_guard lock(mu);
    const auto waiting = pending.find(id);
    if (waiting == pending.end() || waiting->second->response) return;
    waiting->second->response = std::string(text);
    cv.notify_all();
  }

  // Reads the child's output as a stream of JSON values until it ends or
  // breaks, then marks the child gone.
  static void Read(std::shared_ptr<Child> self) {
    std::string buffer;
    char chunk[64 * 1024];
    bool eof = false;
    while (!eof) {
      const ssize_t n = ::read(self->proc.Stdout.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) eof = true;
      if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
      size_t pos = 0;
      while (true) {
        while (pos < buffer.size() && IsBlank(buffer[pos])) ++pos;
        size_t end = 0;
        const Scan scan = ScanValue(buffer, pos, &end, eof);
        if (scan == Scan::kIncomplete) break;
        if (scan == Scan::kInvalid || !nlohmann::json::accept(std::string_view(buffer).substr(pos, end - pos))) {
          self->MarkGone();
          return;
        }
        self->Handle(self, std::string_view(buffer).substr(pos, end - pos));
        pos = end;
      }
      buffer.erase(0, pos);
    }
    self->MarkGone();
  }
};

MCPBridge::MCPBridge(BridgeSpawn spawn, std::chrono::nanoseconds call_timeout)
    : spawn_(std::move(spawn)), call_timeout_(call_timeout) {}

MCPBridge::~MCPBridge() { Stop(); }

void MCPBridge::SetCandidate(std::string generation_id, std::string command, std::map<std::string, std::string> env,
                             std::string dir) {
  std::lock_guard lock(mu_);
  const bool same = candidate_ && candidate_->GenerationID == generation_id && candidate_->Command == command;
  candidate_ = BridgeCandidate{std::move(generation_id), std::move(command), std::move(env), std::move(dir)};
  if (!same && child_) {
    child_->StopOnce();
    child_.reset();
  }
}

std::optional<BridgeCandidate> MCPBridge::Candidate() const {
  std::lock_guard lock(mu_);
  return candidate_;
}

void MCPBridge::Quiesce() {
  std::lock_guard lock(mu_);
  quiesced_ = true;
  if (child_) child_->StopOnce();
  child_.reset();
}

void MCPBridge::Resume() {
  std::lock_guard lock(mu_);
  quiesced_ = false;
}

void MCPBridge::Stop() {
  std::lock_guard lock(mu_);
  if (child_) child_->StopOnce();
  child_.reset();
}

Result<std::shared_ptr<MCPBridge::Child>> MCPBridge::ensureChild(const ctx::Context& context) {
  std::lock_guard lock(mu_);
  if (quiesced_) return Fail(ErrBridgeQuiesced);
  if (!candidate_) return Fail(ErrBridgeNoCandidate);
  if (child_ && !child_->gone.context.Done()) return child_;
  child_.reset();
  Result<BridgeProcess> proc = spawn_(*candidate_);
  if (!proc) return Fail(Wrapped("officecli bridge: start: ", proc.error()));

  auto child = std::make_shared<Child>();
  child->proc = std::move(*proc);
  safego::Go("officecli-bridge-read", [child] { Child::Read(child); });
  if (child->proc.Done) {
    safego::Go("officecli-bridge-exit", [child] {
      child->proc.Done->Wait();
      child->MarkGone();
    });
  }

  Envelope init;
  init.method = "initialize";
  init.params = init_params_.empty() ? std::string(kDefaultInitParams) : init_params_;
  Result<std::string> initialized = child->Call(context, kStartCallLimit, std::move(init));
  if (!initialized) {
    child->StopOnce();
    return Fail(Wrapped("officecli bridge: initialize: ", initialized.error()));
  }
  child->init_response = std::move(*initialized);
  Envelope note;
  note.method = "notifications/initialized";
  if (Result<void> sent = child->Send(std::move(note)); !sent) {
    child->StopOnce();
    return Fail(Wrapped("officecli bridge: initialized: ", sent.error()));
  }
  Envelope list;
  list.method = "tools/list";
  Result<std::string> listed = child->Call(context, kStartCallLimit, std::move(list));
  if (!listed) {
    child->StopOnce();
    return Fail(Wrapped("officecli bridge: tools/list: ", listed.error()));
  }
  const nlohmann::json doc = nlohmann::json::parse(*listed, nullptr, false);
  if (doc.is_object() && doc.contains("result") && doc["result"].is_object() && doc["result"].contains("tools") &&
      doc["result"]["tools"].is_array()) {
    for (const nlohmann::json& tool : doc["result"]["tools"]) {
      if (tool.is_object() && tool.contains("name") && tool["name"].is_string() &&
          !tool["name"].get<std::string>().empty()) {
        child->tools.insert(tool["name"].get<std::string>());
      }
    }
  }
  child_ = child;
  return child;
}

Result<std::optional<std::string>> MCPBridge::Relay(const ctx::Context& context, std::string_view message) {
  Result<Envelope> request = DecodeEnvelope(message);
  if (!request) return Fail(Wrapped("officecli bridge: invalid JSON-RPC: ", request.error()));
  if (request->id.empty()) return std::optional<std::string>();
  const std::string& method = request->method;
  if (method != "initialize" && method != "ping" && method != "tools/list" && method != "tools/call") {
    return std::optional<std::string>(Refusal(request->id, -32601, "method not supported by the Zolt OfficeCLI bridge"));
  }
  if (method == "ping") {
    Envelope pong;
    pong.jsonrpc = "2.0";
    pong.id = request->id;
    pong.result = "{}";
    return std::optional<std::string>(EncodeEnvelope(pong));
  }
  if (method == "initialize") {
    std::lock_guard lock(mu_);
    init_params_ = request->params;
  }
  const std::shared_ptr<Child> child = TRY(ensureChild(context));

  const auto with_caller_id = [&](std::string_view response) -> Result<std::optional<std::string>> {
    Result<Envelope> env = DecodeEnvelope(response);
    if (!env) return Fail(Wrapped("officecli bridge: invalid child response: ", env.error()));
    env->jsonrpc = "2.0";
    env->id = request->id;
    return std::optional<std::string>(EncodeEnvelope(*env));
  };
  if (method == "initialize") return with_caller_id(child->init_response);
  if (method == "tools/call") {
    const nlohmann::json params = nlohmann::json::parse(request->params.empty() ? "null" : request->params, nullptr, false);
    const bool known = params.is_object() && params.contains("name") && params["name"].is_string() &&
                       child->tools.contains(params["name"].get<std::string>());
    if (!known) {
      return std::optional<std::string>(Refusal(request->id, -32602, "unknown tool for the Zolt OfficeCLI bridge"));
    }
  }
  Result<std::string> response = child->Call(context, call_timeout_, *request);
  if (!response) {
    if (response.error().SameAs(ErrBridgeNoAnswer)) {
      // A wedged child is not reused: the next request starts a fresh one.
      std::lock_guard lock(mu_);
      if (child_ == child) {
        child_->StopOnce();
        child_.reset();
      }
    }
    return Fail(response.error());
  }
  return with_caller_id(*response);
}

}  // namespace zolt::officecli
