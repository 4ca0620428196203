#include "standins/engine/native_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/nativehost/frames/frames.h"

namespace zolt::standin::engine {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using nativehost::SecretBytes;

struct Arm {
  std::string launch_id, listener_id;
  SecretBytes key;
  std::uint64_t next_sequence = 1;
};

struct Sent {
  std::string target, host, body, sequence, signature;
  Arm arm;
};

struct Answer {
  int status = 0;
  std::string body;
  std::string signature;
  bool verified = false;
};

// The step number recorded for requests of the test route.
constexpr std::size_t kTestRouteStep = 1000000;

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(nativehost::Bootstrap bootstrap, std::filesystem::path record)
      : bootstrap_(std::move(bootstrap)), record_(std::move(record)) {
    root_ = Arm{.launch_id = bootstrap_.launch_id, .listener_id = bootstrap_.listener_id, .key = bootstrap_.secret};
    current_ = root_;
    const std::string_view url = bootstrap_.endpoint;
    const std::string_view rest = url.substr(std::string_view("http://").size());
    host_port_ = std::string(rest.substr(0, rest.find('/')));
    port_ = static_cast<std::uint16_t>(std::stoi(host_port_.substr(host_port_.rfind(':') + 1)));
  }

  // One framed session import request from the test route, with the
  // current arm's keys.
  NativeCallAnswer Import(json request) {
    if (!request.contains("version")) request["version"] = 1;
    if (!request.contains("protocol")) request["protocol"] = "session-import/v1";
    const std::string op = request.value("op", "");
    const Answer answer = Call(kTestRouteStep, json{{"path", "import"}}, op, request.dump());
    return {.status = answer.status, .body = answer.body, .verified = answer.verified};
  }

  void Run(const json& script) {
    for (std::size_t i = 0; i < script.size(); ++i) Step(i, script[i]);
    Record({{"script", "done"}});
    // Background watches keep the process busy; the main thread serves the gateway.
  }

 private:
  void Record(const json& line) {
    std::lock_guard lock(record_mu_);
    const std::string text = line.dump() + "\n";
    const int fd = ::open(record_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
  }

  std::string Substitute(const std::string& text) {
    std::lock_guard lock(saved_mu_);
    if (text.starts_with("$")) {
      const auto it = saved_.find(text.substr(1));
      if (it != saved_.end()) return it->second;
    }
    return text;
  }
  json SubstituteAll(json value) {
    if (value.is_string()) return Substitute(value.get<std::string>());
    if (value.is_object() || value.is_array()) {
      for (auto& item : value) item = SubstituteAll(item);
    }
    return value;
  }

  Answer Exchange(const std::string& target, const std::string& host, const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body) {
    Answer answer;
    try {
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      http::request<http::string_body> request{http::verb::post, target, 11};
      request.set(http::field::host, host);
      request.set(http::field::content_type, "application/json");
      for (const auto& [name, value] : headers) request.set(name, value);
      request.body() = body;
      request.prepare_payload();
      request.keep_alive(false);
      http::write(socket, request);
      boost::beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      http::read(socket, buffer, parser);
      answer.status = static_cast<int>(parser.get().result_int());
      answer.body = parser.get().body();
      answer.signature = std::string(parser.get()["X-Zolt-Native-Signature"]);
    } catch (const std::exception& e) {
      answer.status = -1;
      answer.body = e.what();
    }
    return answer;
  }

  // Builds and sends one signed request; records the exchange.
  Answer Call(std::size_t step, const json& spec, const std::string& op, const std::string& default_body) {
    Arm arm;
    {
      std::lock_guard lock(arm_mu_);
      Arm& source = spec.value("credentials", "") == "root" ? root_ : current_;
      if (spec.contains("sequence")) {
        arm = source;
        arm.next_sequence = spec["sequence"].get<std::uint64_t>();
      } else {
        arm = source;
        ++source.next_sequence;
        if (&source == &root_ && root_.launch_id == current_.launch_id) current_.next_sequence = root_.next_sequence;
        if (&source == &current_ && root_.launch_id == current_.launch_id) root_.next_sequence = current_.next_sequence;
      }
    }
    const std::string fault = spec.value("fault", "");
    Sent sent;
    if (fault == "replay") {
      std::lock_guard lock(arm_mu_);
      sent = last_;
    } else {
      sent.target = std::string(spec.value("path", "") == "import" ? nativehost::kSessionImportPath
                                                                    : nativehost::kRecursivePath);
      sent.host = host_port_;
      sent.body = spec.contains("body") ? spec["body"].get<std::string>() : default_body;
      if (fault == "big_body") sent.body = std::string(spec.value("body_size", 65537), ' ');
      sent.sequence = std::to_string(arm.next_sequence);
      sent.signature = nativehost::Sign(
          arm.key, nativehost::RequestFrameForPath(arm.launch_id, arm.listener_id, arm.next_sequence, sent.target,
                                                   sent.body));
      if (fault == "bad_signature") sent.signature[0] = sent.signature[0] == '0' ? '1' : '0';
      if (fault == "upper_hex") {
        for (char& c : sent.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      if (fault == "host_localhost") sent.host = fmt::format("localhost:{}", port_);
      if (fault == "noncanonical_sequence") sent.sequence = "00" + sent.sequence;
      if (fault == "query") sent.target += "?x=1";
      sent.arm = arm;
      std::lock_guard lock(arm_mu_);
      last_ = sent;
    }
    std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Zolt-Native-Sequence", sent.sequence},
        {"X-Zolt-Native-Signature", sent.signature},
        {"X-Zolt-Native-Launch", sent.arm.launch_id},
        {"X-Zolt-Native-Listener", sent.arm.listener_id},
    };
    if (fault == "origin") headers.emplace_back("Origin", "http://example.com");
    Answer answer = Exchange(sent.target, sent.host, headers, sent.body);
    if (!answer.signature.empty()) {
      answer.verified = nativehost::ValidSignature(
          sent.arm.key, nativehost::ResponseFrame(sent.signature, answer.status, answer.body), answer.signature);
    }
    json line = {{"step", step}, {"op", op}, {"sequence", sent.sequence}, {"status", answer.status},
                 {"body", answer.body}, {"signed", !answer.signature.empty()}, {"verified", answer.verified}};
    if (!fault.empty()) line["fault"] = fault;
    Record(line);
    return answer;
  }

  static std::string Envelope(const std::string& op, const char* member, const json& payload) {
    json body = json::object();
    body["version"] = 1;
    body["op"] = op;
    if (member != nullptr) body[member] = payload;
    return body.dump();
  }

  void Save(const json& spec, const std::string& value) {
    if (!spec.contains("as")) return;
    std::lock_guard lock(saved_mu_);
    saved_[spec["as"].get<std::string>()] = value;
  }

  void Step(std::size_t i, const json& raw) {
    const json spec = SubstituteAll(raw);
    const std::string op = spec.value("op", "");
    if (op == "import") {  // One session import step, posted on the import path.
      json request = spec.value("request", json::object());
      if (!request.contains("version")) request["version"] = 1;
      if (!request.contains("protocol")) request["protocol"] = "session-import/v1";
      json call = spec;
      call["path"] = "import";
      const std::string import_op = request.value("op", "");
      const int copies = spec.value("concurrent", 1);
      std::vector<std::thread> threads;
      for (int n = 1; n < copies; ++n) {
        threads.emplace_back([this, i, call, import_op, request] { Call(i, call, import_op, request.dump()); });
      }
      Call(i, call, import_op, request.dump());
      for (auto& t : threads) t.join();
      return;
    }
    if (op == "sleep") {  // Pacing: a slow engine.
      std::this_thread::sleep_for(std::chrono::milliseconds(spec.value("ms", 0)));
      return;
    }
    if (op == "wait_file") {
      const std::filesystem::path path = spec["path"].get<std::string>();
      while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    if (op == "ready") {
      Arm arm;
      {
        std::lock_guard lock(arm_mu_);
        arm = current_;
      }
      json ready = {{"launchId", arm.launch_id}, {"listenerId", arm.listener_id}, {"agentDir", bootstrap_.agent_dir},
                    {"generation", bootstrap_.generation}};
      if (spec.contains("ready")) ready.update(spec["ready"]);
      Call(i, spec, op, Envelope(op, "ready", ready));
      return;
    }
    if (op == "negotiate") {
      const json protocols = spec.value("protocols", json::array({"rearm/v1", "skill-load/v1", "recursive-lifecycle/v1",
                                                                   "swarm-learning/v1"}));
      Call(i, spec, op, Envelope(op, "protocols", protocols));
      return;
    }
    if (op == "rearm") {
      const std::string nonce = *nativehost::RandomID(32);
      const std::uint64_t number = spec.value("arm", std::uint64_t{1});
      json payload = {{"arm", number}, {"kernelNonce", nonce}, {"cause", spec.value("cause", "closed")}};
      json call = spec;
      call["credentials"] = "root";
      const Answer answer = Call(i, call, op, Envelope(op, "rearm", payload));
      if (answer.status != 200 || !answer.verified) return;
      const json offer = json::parse(answer.body, nullptr, false);
      if (!offer.contains("rearm")) return;
      const json& o = offer["rearm"];
      std::lock_guard lock(arm_mu_);
      const std::string frame = nativehost::ArmKeyFrame(root_.launch_id, number, o["launchId"].get<std::string>(),
                                                        o["listenerId"].get<std::string>(), nonce,
                                                        o["desktopNonce"].get<std::string>());
      current_ = Arm{.launch_id = o["launchId"].get<std::string>(), .listener_id = o["listenerId"].get<std::string>(),
                     .key = nativehost::ArmKey(root_.key, frame)};
      return;
    }
    if (op == "watch") {
      if (spec.value("background", false)) {
        std::thread([self = shared_from_this(), i, spec] { self->Watch(i, spec); }).detach();
      } else {
        Watch(i, spec);
      }
      return;
    }
    static const std::map<std::string, const char*> kMembers = {
        {"bind_scope", "scope"},       {"check", "check"},
        {"fact", "fact"},              {"release_scope", "releaseScope"},
        {"end_recursive_scope", "endRecursive"}, {"interruption", "interruption"},
        {"context_window_policy", nullptr}};
    const auto member = kMembers.find(op);
    if (member == kMembers.end()) {
      Record({{"step", i}, {"op", op}, {"error", "unknown step"}});
      return;
    }
    const json payload = member->second == nullptr ? json() : spec.value(member->second, json::object());
    const std::string body = Envelope(op, member->second, payload);
    const int copies = spec.value("concurrent", 1);
    if (copies <= 1) {
      Answer answer = Call(i, spec, op, body);
      // "until_status": the engine's retry until the host has caught up (bounded).
      for (int attempt = 0; spec.contains("until_status") && answer.status != spec["until_status"].get<int>() &&
                            attempt < 500;
           ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answer = Call(i, spec, op, body);
      }
      SaveFromAnswer(spec, answer);
      return;
    }
    std::vector<std::thread> threads;
    for (int n = 0; n < copies; ++n) threads.emplace_back([this, i, spec, op, body] { Call(i, spec, op, body); });
    for (auto& t : threads) t.join();
  }

  void SaveFromAnswer(const json& spec, const Answer& answer) {
    const json body = json::parse(answer.body, nullptr, false);
    if (!body.is_object()) return;
    if (body.contains("scopeHandle")) Save(spec, body["scopeHandle"].get<std::string>());
    if (body.contains("decision")) Save(spec, body["decision"]["decisionId"].get<std::string>());
  }

  // Opens a watch stream and reads up to "events" lines (0: until it ends).
  void Watch(std::size_t step, const json& spec) {
    Arm arm;
    {
      std::lock_guard lock(arm_mu_);
      arm = current_;
      ++current_.next_sequence;
      if (root_.launch_id == current_.launch_id) root_.next_sequence = current_.next_sequence;
    }
    const std::string body = Envelope("watch", nullptr, json());
    const std::string target(nativehost::kRecursivePath);
    const std::string signature = nativehost::Sign(
        arm.key, nativehost::RequestFrameForPath(arm.launch_id, arm.listener_id, arm.next_sequence, target, body));
    const std::size_t wanted = spec.value("events", std::size_t{0});
    const std::string until = spec.value("until", "");
    bool reached = false;
    std::size_t seen = 0;
    try {
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      http::request<http::string_body> request{http::verb::post, target, 11};
      request.set(http::field::host, host_port_);
      request.set("X-Zolt-Native-Sequence", std::to_string(arm.next_sequence));
      request.set("X-Zolt-Native-Signature", signature);
      request.set("X-Zolt-Native-Launch", arm.launch_id);
      request.set("X-Zolt-Native-Listener", arm.listener_id);
      request.body() = body;
      request.prepare_payload();
      http::write(socket, request);
      boost::beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      http::read_header(socket, buffer, parser);
      const int status = static_cast<int>(parser.get().result_int());
      Record({{"step", step}, {"op", "watch"}, {"status", status}});
      if (status != 200) {
        http::read(socket, buffer, parser);
        Record({{"step", step}, {"op", "watch"}, {"status", status}, {"body", parser.get().body()}});
        return;
      }
      std::size_t consumed = 0;
      while ((wanted == 0 || seen < wanted) && !reached) {
        boost::beast::error_code ec;
        http::read_some(socket, buffer, parser, ec);
        std::string& text = parser.get().body();
        std::size_t end;
        while ((end = text.find('\n', consumed)) != std::string::npos && (wanted == 0 || seen < wanted) &&
               !reached) {
          const std::string line = text.substr(consumed, end - consumed);
          consumed = end + 1;
          const json envelope = json::parse(line, nullptr, false);
          const std::string event_body = envelope.value("body", "");
          const json event = json::parse(event_body, nullptr, false);
          const bool verified =
              event.is_object() &&
              nativehost::ValidSignature(arm.key,
                                         nativehost::EventFrame(arm.launch_id, arm.listener_id, signature,
                                                                event.value("sequence", std::uint64_t{0}), event_body),
                                         envelope.value("signature", ""));
          Record({{"step", step}, {"event", event}, {"verified", verified}, {"arm", arm.launch_id}});
          if (!until.empty() && event.is_object() && event.value("kind", "") == until) reached = true;
          ++seen;
        }
        if (ec || parser.is_done()) break;
      }
      if (spec.value("close", true)) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
      }
      Record({{"step", step}, {"op", "watch"}, {"closed", true}, {"events", seen}});
    } catch (const std::exception& e) {
      Record({{"step", step}, {"op", "watch"}, {"error", e.what()}});
    }
  }

  nativehost::Bootstrap bootstrap_;
  std::filesystem::path record_;
  std::string host_port_;
  std::uint16_t port_ = 0;
  std::mutex arm_mu_;
  Arm root_, current_;
  Sent last_;
  std::mutex saved_mu_;
  std::map<std::string, std::string> saved_;
  std::mutex record_mu_;
};

// The client, kept for the test route after its script ends.
std::mutex g_client_mu;
std::shared_ptr<Client> g_client;

Result<std::string> ReadExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Fail("native host bootstrap: standard input ended early");
    got += static_cast<std::size_t>(r);
  }
  return out;
}

}  // namespace

Result<void> ValidateNativeHostScript(std::string_view script) {
  const json doc = json::parse(script, nullptr, false);
  if (!doc.is_array()) return Fail("behaviour key \"native_host_script\" wants a list");
  for (const json& step : doc) {
    if (!step.is_object() || !step.contains("op") || !step["op"].is_string()) {
      return Fail("each native host step wants an object with the text \"op\"");
    }
  }
  return Ok();
}

Result<void> StartNativeHostClient(int fd, const std::optional<std::string>& script,
                                   const std::filesystem::path& record_dir, bool record_stdin) {
  const std::string prefix = TRY(ReadExactly(fd, 4));
  const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(prefix[2])) << 8) |
                             static_cast<unsigned char>(prefix[3]);
  if (prefix[0] != 0 || prefix[1] != 0 || length > nativehost::kBootstrapMaxJSON) {
    return Fail("native host bootstrap: oversized frame");
  }
  const std::string rest = TRY(ReadExactly(fd, length));
  // The frame holds the launch's secret: only its size and digest are kept.
  // Whatever standard input holds behind it goes to the pump's own record.
  if (const int out = !record_stdin ? -1
                                    : ::open((record_dir / "native-host-stdin.json").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      out >= 0) {
    const std::string frame = prefix + rest;
    const std::string line = json{{"bytes", frame.size()}, {"sha256", nativehost::Digest(frame)}}.dump() + "\n";
    [[maybe_unused]] const auto written = ::write(out, line.data(), line.size());
    ::close(out);
  }
  nativehost::Bootstrap bootstrap = TRY(nativehost::ParseBootstrapBytes(prefix + rest));
  // A launch begun without recursive governance loads no skills under it.
  json negotiate = {{"op", "negotiate"}};
  if (bootstrap.recursive_enabled == std::optional<bool>(false)) {
    negotiate["protocols"] = json::array({"rearm/v1", "recursive-lifecycle/v1", "swarm-learning/v1"});
  }
  json steps = script ? json::parse(*script, nullptr, false)
                      : json::array({{{"op", "ready"}}, negotiate, {{"op", "watch"}, {"close", false}}});
  auto client = std::make_shared<Client>(std::move(bootstrap), record_dir / "native-host.jsonl");
  {
    std::lock_guard lock(g_client_mu);
    g_client = client;
  }
  std::thread([client, steps] { client->Run(steps); }).detach();
  return Ok();
}

std::optional<NativeCallAnswer> CallNativeHostImport(const std::string& request) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(g_client_mu);
    client = g_client;
  }
  const json parsed = json::parse(request, nullptr, false);
  if (!client || !parsed.is_object()) return std::nullopt;
  return client->Import(parsed);
}

}  // namespace zolt::standin::engine
