// The stand-in as the desktop meets it: a child process whose files, routes and
// command lines follow the engine contract, and whose test behaviour changes
// what the desktop observes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standins/engine/behaviour.h"
#include "standins/engine/standin_process.h"
#include "testsupport/temp_home.h"
#include "testsupport/unprivileged.h"

namespace zolt::standin::engine::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::TempHome;

const fs::path kProgram = ZOLT_ENGINE_STANDIN;

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Reads a regular file of at most `limit` bytes the way the desktop reads the
// engine's files: links, directories and oversized files count as absent.
std::optional<std::string> ReadDataFile(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    data.resize(limit + 1);
    const ssize_t n = ::read(fd, data.data(), data.size());
    data.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    if (n < 0 || static_cast<std::size_t>(n) > limit) data = std::string(limit + 1, '\0');
  }
  ::close(fd);
  if (data.size() > limit || !S_ISREG(st.st_mode)) return std::nullopt;
  return data;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "http://" and a loopback host (127.x.x.x, [::1], localhost) with a port.
bool LoopbackHttpBase(std::string_view base) {
  if (!base.starts_with("http://")) return false;
  base.remove_prefix(7);
  const auto colon = base.rfind(':');
  if (colon == std::string_view::npos || !AllDigits(base.substr(colon + 1))) return false;
  const std::string host(base.substr(0, colon));
  if (host == "[::1]" || host == "localhost") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// The refusal line the supervisor looks for: "schema version <n> is newer
// than supported <m>" in any letter case.
bool HasSchemaRefusal(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto at = text.find("schema version "); at != std::string::npos; at = text.find("schema version ", at + 1)) {
    std::string_view rest = std::string_view(text).substr(at + 15);
    const auto digits = [&rest] {
      const auto n = rest.find_first_not_of("0123456789");
      const bool some = n != 0 && !rest.empty();
      rest.remove_prefix(n == std::string_view::npos ? rest.size() : n);
      return some;
    };
    if (!digits() || !rest.starts_with(" is newer than supported ")) continue;
    rest.remove_prefix(25);
    if (digits()) return true;
  }
  return false;
}

// gateway.endpoint.json as the supervisor accepts it: at most 4096 bytes,
// schema_version 1, a pid above 0, a non-empty loopback http base.
std::optional<json> EndpointAsDesktop(const fs::path& agent_home) {
  const auto text = ReadDataFile(agent_home / "gateway.endpoint.json", 4096);
  if (!text) return std::nullopt;
  json record = json::parse(*text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  if (!record.contains("schema_version") || record["schema_version"] != 1) return std::nullopt;
  if (!record.contains("pid") || !record["pid"].is_number_integer() || record["pid"].get<std::int64_t>() <= 0) {
    return std::nullopt;
  }
  if (!record.contains("http_base") || !record["http_base"].is_string()) return std::nullopt;
  std::string base = record["http_base"];
  while (base.ends_with('/')) base.pop_back();
  if (base.empty() || !LoopbackHttpBase(base)) return std::nullopt;
  return record;
}

// gateway.token as the gateway client reads it: at most 4096 bytes, trimmed,
// absent when blank.
std::optional<std::string> TokenAsDesktop(const fs::path& agent_home) {
  const auto text = ReadDataFile(agent_home / "gateway.token", 4096);
  if (!text || Trim(*text).empty()) return std::nullopt;
  return std::string(Trim(*text));
}

// zolt-gateway.pid as the collision check reads it: at most 64 bytes holding a
// decimal above 0.
std::optional<pid_t> GatewayPidAsDesktop(const fs::path& agent_home) {
  const auto text = ReadDataFile(agent_home / "zolt-gateway.pid", 64);
  if (!text) return std::nullopt;
  const auto digits = Trim(*text);
  long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::string Base(const json& endpoint) { return endpoint["http_base"].get<std::string>(); }

Headers Bearer(std::string_view token) { return {{"Authorization", "Bearer " + std::string(token)}}; }

std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

std::int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint16_t PortOf(std::string_view base) {
  return static_cast<std::uint16_t>(std::stoi(std::string(base.substr(base.rfind(':') + 1))));
}

// The status of one request sent as `raw` bytes to 127.0.0.1:`port`, or -1.
// Plain system calls only, so a forked child of this threaded test may run it.
int RawStatus(std::uint16_t port, std::string_view raw) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size())) {
    char head[13] = {};
    std::size_t got = 0;
    while (got < 12) {
      const ssize_t n = ::recv(fd, head + got, 12 - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // "HTTP/1.1 403"
    if (got == 12 && head[9] >= '1' && head[9] <= '5') {
      status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
    }
  }
  ::close(fd);
  return status;
}

struct Exchange {
  std::string bytes{};
  bool closed = false;  // The server ended the connection.
};

// Sends `raw` to 127.0.0.1:`port` on a fresh connection and reads until the
// server closes it or `quiet` passes without a byte.
Exchange RawExchange(std::uint16_t port, std::string_view raw, std::chrono::milliseconds quiet = 10s) {
  Exchange out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
  for (;;) {
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, static_cast<int>(quiet.count())) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The instance proof as the desktop reads it: every field present and an integer.
json Healthz(std::string_view base) {
  const HttpResult answer = HttpCall(base, "GET", "/healthz");
  EXPECT_EQ(answer.status, 200) << answer.error << answer.body;
  json body = json::parse(answer.body, nullptr, false);
  EXPECT_TRUE(body.is_object()) << answer.body;
  if (!body.is_object()) return json::object();
  EXPECT_EQ(body["ok"], true);
  for (const char* name : {"daemon_pid", "uptime_ms", "started_at", "started_at_ms"}) {
    EXPECT_TRUE(body[name].is_number_integer()) << name << " in " << answer.body;
  }
  return body;
}

std::vector<json> JsonLines(const fs::path& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(json::parse(line));
  }
  return lines;
}

std::vector<json> RecordedRequests(const TempHome& home, pid_t pid) {
  return JsonLines(home.agent_home() / "standin-engine" / "runs" / std::to_string(pid) / "requests.jsonl");
}

struct Gateway {
  std::unique_ptr<ChildProcess> child{};
  json endpoint{};  // Empty when the test behaviour keeps the file away.
};

// Starts `gateway start --foreground` and waits until it says it listens.
Gateway StartGateway(const TempHome& home, std::vector<std::string> extra_env = {}, bool test_switch = true,
                     std::string_view ready_line = "zolt gateway: listening on ") {
  SpawnOptions options{.program = kProgram,
                       .args = {"gateway", "start", "--foreground"},
                       .env = StandinEnv(home.home(), home.agent_home(), std::move(extra_env), test_switch),
                       .cwd = home.home()};
  Gateway gateway{.child = std::make_unique<ChildProcess>(options)};
  EXPECT_TRUE(gateway.child->WaitForOutput(ready_line)) << gateway.child->Output();
  if (auto endpoint = EndpointAsDesktop(home.agent_home())) gateway.endpoint = *endpoint;
  return gateway;
}

void StopGateway(Gateway& gateway) {
  gateway.child->Signal(SIGTERM);
  EXPECT_EQ(gateway.child->Wait(), 0) << gateway.child->Output();
}

TEST(EngineStandin, ServesHealthAndGuardsTheApiWithFilesTheDesktopAccepts) {
  TempHome home;
  const auto before = UnixSeconds();
  Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"}, /*test_switch=*/false);
  const pid_t pid = gateway.child->pid();

  // The endpoint record.
  ASSERT_FALSE(gateway.endpoint.is_null()) << TempHome::Read(home.agent_home() / "gateway.endpoint.json").value_or("");
  const json& endpoint = gateway.endpoint;
  EXPECT_EQ(endpoint["pid"], pid);
  const std::string base = Base(endpoint);
  EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  EXPECT_NE(base, "http://127.0.0.1:0");
  EXPECT_EQ(endpoint["ws_url"], "ws" + base.substr(4) + "/ws");
  EXPECT_GE(endpoint["started_at"].get<std::int64_t>(), before);
  EXPECT_LE(endpoint["started_at"].get<std::int64_t>(), UnixSeconds());
  EXPECT_EQ(endpoint["version"], ZOLT_ENGINE_VERSION);
  EXPECT_EQ(endpoint["token_file"], (home.agent_home() / "gateway.token").string());

  // The token: owner-only, a regular file of this user, fresh and long.
  struct stat st {};
  ASSERT_EQ(::lstat((home.agent_home() / "gateway.token").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const auto token = TokenAsDesktop(home.agent_home());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;

  // The pidfile.
  EXPECT_EQ(GatewayPidAsDesktop(home.agent_home()), pid);

  // The health routes, without a token.
  const HttpResult health = HttpCall(base, "GET", "/api/health");
  ASSERT_EQ(health.failure, HttpFailure::kNone) << health.error;
  EXPECT_EQ(health.status, 200);
  EXPECT_LE(health.body.size(), 4096u);
  const json body = json::parse(health.body);
  EXPECT_EQ(body["crate_name"], "zolt-webui");
  ASSERT_TRUE(body["features"].is_array());
  for (const auto& feature : body["features"]) EXPECT_TRUE(feature.is_string());
  EXPECT_TRUE(body["git_sha"].is_string());
  EXPECT_TRUE(body["git_dirty"].is_boolean());
  EXPECT_EQ(HttpCall(base, "GET", "/healthz").status, 200);

  // The REST API wants the token from the file.
  const struct {
    const char* name;
    Headers headers;
    int status;
  } calls[] = {
      {"no token", {}, 401},
      {"another token", Bearer(std::string(64, 'a')), 401},
      {"the token", Bearer(*token), 404},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    const HttpResult answer = HttpCall(base, "GET", "/api/agent/nothing", call.headers);
    EXPECT_EQ(answer.status, call.status) << answer.body;
    if (call.status == 401) {
      EXPECT_EQ(json::parse(answer.body)["code"], "unauthorized");
    }
  }

  // Only the engine's own files, and no recordings without the test switch.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.agent_home())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"gateway.endpoint.json", "gateway.token", "zolt-gateway.pid"}));

  StopGateway(gateway);
  EXPECT_FALSE(fs::exists(home.agent_home() / "zolt-gateway.pid"));
  EXPECT_FALSE(fs::exists(home.agent_home() / "gateway.endpoint.json"));

  // The next start brings a token of its own; the old one no longer opens the API.
  Gateway next = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"}, /*test_switch=*/false);
  ASSERT_FALSE(next.endpoint.is_null());
  const auto next_token = TokenAsDesktop(home.agent_home());
  ASSERT_TRUE(next_token);
  EXPECT_NE(*next_token, *token);
  EXPECT_EQ(HttpCall(Base(next.endpoint), "GET", "/api/x", Bearer(*token)).status, 401);
  EXPECT_EQ(HttpCall(Base(next.endpoint), "GET", "/api/x", Bearer(*next_token)).status, 404);
}

TEST(EngineStandin, RecordsArgvWorkingDirectoryEnvironmentStdinAndRequests) {
  TempHome home;
  SpawnOptions options{.program = kProgram,
                       .args = {"gateway", "start", "--foreground"},
                       .env = StandinEnv(home.home(), home.agent_home(),
                                         {"ZOLT_GATEWAY_BIND=127.0.0.1:0", "ZOLT_SAFE_BOOT=1"}),
                       .cwd = home.home(),
                       .stdin_pipe = true};
  ChildProcess child(options);
  ASSERT_TRUE(child.WaitForOutput("zolt gateway: listening on ")) << child.Output();
  const std::string bootstrap("native\0bootstrap\n", 17);
  child.WriteStdin(bootstrap);
  child.CloseStdin();
  ASSERT_TRUE(child.WaitForOutput("zolt gateway: standard input closed after 17 bytes")) << child.Output();

  const fs::path run = home.agent_home() / "standin-engine" / "runs" / std::to_string(child.pid());
  const json launch = json::parse(*TempHome::Read(run / "launch.json"));
  EXPECT_EQ(launch["pid"], child.pid());
  EXPECT_EQ(launch["argv"], json({kProgram.string(), "gateway", "start", "--foreground"}));
  EXPECT_EQ(launch["cwd"], home.home().string());
  const auto env = launch["env"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(env.begin(), env.end(), "ZOLT_SAFE_BOOT=1"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + home.home().string()), env.end());
  EXPECT_EQ(TempHome::Read(run / "stdin"), bootstrap);

  const auto endpoint = EndpointAsDesktop(home.agent_home());
  ASSERT_TRUE(endpoint);
  const auto token = TokenAsDesktop(home.agent_home());
  ASSERT_TRUE(token);
  ASSERT_EQ(HttpCall(Base(*endpoint), "GET", "/api/health?probe=1", {{"X-Probe", "one"}}).status, 200);
  ASSERT_EQ(HttpCall(Base(*endpoint), "POST", "/api/agent/sessions", Bearer(*token), R"({"title":"t"})").status, 201);

  const auto requests = JsonLines(run / "requests.jsonl");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], "/api/health?probe=1");
  EXPECT_NE(requests[0]["headers"].dump().find(R"(["X-Probe","one"])"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[1]["method"], "POST");
  EXPECT_EQ(requests[1]["target"], "/api/agent/sessions");
  EXPECT_EQ(requests[1]["body"], R"({"title":"t"})");

  struct stat st {};
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((run / "launch.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EngineStandin, TestBehaviourNeedsTheTestSwitch) {
  TempHome home;
  home.Write("standin-engine/behaviour.json", R"({"crate_name": "elsewhere", "stall_after_ms": 0})");
  Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"}, /*test_switch=*/false);
  ASSERT_FALSE(gateway.endpoint.is_null());
  const HttpResult health = HttpCall(Base(gateway.endpoint), "GET", "/api/health");
  ASSERT_EQ(health.failure, HttpFailure::kNone) << health.error;
  EXPECT_EQ(json::parse(health.body)["crate_name"], "zolt-webui");
  const auto token = TokenAsDesktop(home.agent_home());
  ASSERT_TRUE(token);
  EXPECT_EQ(HttpCall(Base(gateway.endpoint), "GET", "/api/standin/behaviour", Bearer(*token)).status, 404);
  EXPECT_FALSE(fs::exists(home.agent_home() / "standin-engine" / "runs"));
}

TEST(EngineStandin, CommandLinesAndStartFailuresEndWithTheirCodes) {
  TempHome home;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    const char* output;
  } cases[] = {
      {"version", {"--version"}, {}, 0, "zolt-cli " ZOLT_ENGINE_VERSION "\n"},
      {"no arguments", {}, {}, 2, "usage: zolt-cli"},
      {"gateway without foreground", {"gateway", "start"}, {}, 2, "usage: zolt-cli"},
      {"version with more", {"--version", "--json"}, {}, 2, "usage: zolt-cli"},
      {"another command, recorded in test mode", {"sessions", "list"}, {}, 0,
       "zolt-cli stand-in: ran sessions list (test behaviour)\n"},
      {"bind outside loopback", {"gateway", "start", "--foreground"}, {"ZOLT_GATEWAY_BIND=192.0.2.1:9700"}, 2,
       "not a loopback address"},
      {"bind without port", {"gateway", "start", "--foreground"}, {"ZOLT_GATEWAY_BIND=127.0.0.1"}, 2,
       "invalid bind address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child({.program = kProgram, .args = c.args, .env = StandinEnv(home.home(), home.agent_home(), c.env)});
    EXPECT_EQ(child.Wait(), c.code);
    ASSERT_TRUE(child.WaitForOutputEnd());
    if (c.code == 0) {
      EXPECT_EQ(child.Output(), c.output);
    } else {
      EXPECT_NE(child.Output().find(c.output), std::string::npos) << child.Output();
    }
  }
}

TEST(EngineStandin, GatewayThatCannotTakeItsPortLeavesTheHoldersFilesAlone) {
  TempHome home;
  const std::string bind = "ZOLT_GATEWAY_BIND=127.0.0.1:" + std::to_string(FreeLoopbackPort());
  Gateway holder = StartGateway(home, {bind});
  ASSERT_FALSE(holder.endpoint.is_null());
  const auto files = [&] {
    return std::vector{TempHome::Read(home.agent_home() / "gateway.token"),
                       TempHome::Read(home.agent_home() / "gateway.endpoint.json"),
                       TempHome::Read(home.agent_home() / "zolt-gateway.pid")};
  };
  const auto before = files();

  ChildProcess second({.program = kProgram,
                       .args = {"gateway", "start", "--foreground"},
                       .env = StandinEnv(home.home(), home.agent_home(), {bind})});
  EXPECT_EQ(second.Wait(), 1);
  ASSERT_TRUE(second.WaitForOutputEnd());
  EXPECT_NE(second.Output().find("already in use"), std::string::npos) << second.Output();
  EXPECT_EQ(files(), before);
  EXPECT_EQ(HttpCall(Base(holder.endpoint), "GET", "/api/health").status, 200);
}

TEST(EngineStandin, HealthzProvesTheInstanceWithAStableStartTime) {
  TempHome home;
  const std::int64_t before_ms = UnixMillis();
  Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"}, /*test_switch=*/false);
  ASSERT_FALSE(gateway.endpoint.is_null());
  const std::string base = Base(gateway.endpoint);
  const std::int64_t ready_ms = UnixMillis();

  const json first = Healthz(base);
  const std::int64_t between_ms = UnixMillis();
  const json second = Healthz(base);
  const std::int64_t after_ms = UnixMillis();
  for (const json* proof : {&first, &second}) {
    EXPECT_EQ((*proof)["daemon_pid"], gateway.child->pid());
    EXPECT_GE((*proof)["started_at_ms"].get<std::int64_t>(), before_ms);
    EXPECT_LE((*proof)["started_at_ms"].get<std::int64_t>(), ready_ms);
    EXPECT_EQ((*proof)["started_at"], (*proof)["started_at_ms"].get<std::int64_t>() / 1000);
    EXPECT_GE((*proof)["uptime_ms"].get<std::int64_t>(), 0);
  }
  EXPECT_EQ(second["started_at_ms"], first["started_at_ms"]);
  EXPECT_GE(second["uptime_ms"].get<std::int64_t>(), first["uptime_ms"].get<std::int64_t>());
  // The uptime counts from the reported start: start + uptime is the moment
  // of the answer (a generous second either way for clock rounding).
  const std::int64_t answered_ms =
      second["started_at_ms"].get<std::int64_t>() + second["uptime_ms"].get<std::int64_t>();
  EXPECT_GE(answered_ms, between_ms - 1000);
  EXPECT_LE(answered_ms, after_ms + 1000);
}

TEST(EngineStandin, LocalTokenAnswersTheEnginesOwnUserWithoutABearer) {
  TempHome home;
  Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
  ASSERT_FALSE(gateway.endpoint.is_null());
  const std::string base = Base(gateway.endpoint);
  const auto token = TokenAsDesktop(home.agent_home());
  ASSERT_TRUE(token);

  const HttpResult answer = HttpCall(base, "GET", "/api/local-token", {{"Accept", "application/json"}});
  ASSERT_EQ(answer.status, 200) << answer.error << answer.body;
  EXPECT_EQ(json::parse(answer.body), json({{"token", *token}}));
  // Over IPv6 loopback the peer is found in the other table.
  if (Ipv6LoopbackAvailable()) {
    TempHome v6_home;
    v6_home.Write("standin-engine/behaviour.json", R"({"ipv6_only": true})");
    Gateway v6 = StartGateway(v6_home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
    ASSERT_FALSE(v6.endpoint.is_null());
    const HttpResult v6_answer = HttpCall(Base(v6.endpoint), "GET", "/api/local-token");
    EXPECT_EQ(v6_answer.status, 200) << v6_answer.body;
    EXPECT_EQ(json::parse(v6_answer.body)["token"], TokenAsDesktop(v6_home.agent_home()).value_or("?"));
  }

  if (!testsupport::RunningAsRoot()) {
    GTEST_SKIP() << "a peer of another user needs root to drop to one";
  }
  const std::string raw = "GET /api/local-token HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::uint16_t port = PortOf(base);
  const auto status = testsupport::RunAsUnprivileged([&] { return RawStatus(port, raw); });
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 403);
  // The refused request is recorded like any other.
  const auto requests = RecordedRequests(home, gateway.child->pid());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["method"], "GET");
  EXPECT_EQ(requests[1]["target"], "/api/local-token");
  EXPECT_EQ(requests[1]["headers"], json::array({{"Host", "127.0.0.1"}, {"Connection", "close"}}));
}

HttpResult PutScript(std::string_view base, std::string_view token, std::string body) {
  return HttpCall(base, "PUT", "/api/standin/routes", Bearer(token), std::move(body));
}

TEST(EngineStandin, ScriptedRepliesReachTheWireAsScripted) {
  TempHome home;
  Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
  ASSERT_FALSE(gateway.endpoint.is_null());
  const std::string base = Base(gateway.endpoint);
  const std::uint16_t port = PortOf(base);
  const auto token = *TokenAsDesktop(home.agent_home());
  const std::string get = "GET /api/scripted HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string get_last = "GET /api/scripted HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string head = "HEAD /api/scripted HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string head_last = "HEAD /api/scripted HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const struct {
    const char* name;
    const char* method;
    std::string reply;
    std::string requests;  // Pipelined on one connection.
    std::string answers;   // Every byte the server sends before it closes.
  } cases[] = {
      {"repeated headers, then the connection serves the next request", "GET",
       R"({"status":201,"headers":[["Set-Cookie","a=1"],["Set-Cookie","b=2"]],"body":"hi"})", get + get_last,
       "HTTP/1.1 201 Created\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 2\r\n\r\nhi"
       "HTTP/1.1 201 Created\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\nhi"},
      {"HEAD declares the length and sends no body", "HEAD", R"({"body":"hello"})", head + head_last,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
      {"304 lies about a length it never sends", "GET", R"({"status":304,"declared_length":10})", get + get_last,
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"},
      {"close delimited ends the connection", "GET", R"({"body":"abc","undeclared_length":"close"})", get + get,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc"},
      {"chunked keeps the connection", "GET", R"({"body":"abc","undeclared_length":"chunked"})", get + get_last,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"a short body under a longer length ends the connection", "GET", R"({"body":"abc","declared_length":10})",
       get + get, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc"},
      {"drop closes without a byte", "GET", R"({"drop":true})", get, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(PutScript(base, token,
                        fmt::format(R"({{"routes":[{{"method":"{}","path":"/api/scripted","replies":[{}]}}]}})",
                                    c.method, c.reply))
                  .status,
              200);
    const Exchange exchange = RawExchange(port, c.requests);
    EXPECT_EQ(exchange.bytes, c.answers);
    EXPECT_TRUE(exchange.closed);
  }
}

TEST(EngineStandin, ScriptedRepliesComeInOrderWinOverBuiltInsAndAreRecorded) {
  TempHome home;
  Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
  ASSERT_FALSE(gateway.endpoint.is_null());
  const std::string base = Base(gateway.endpoint);
  const auto token = *TokenAsDesktop(home.agent_home());

  const HttpResult refused =
      PutScript(base, token, R"({"routes":[{"method":"GET","path":"/x","replies":[{"oops":1}]}]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["code"], "bad_routes");
  EXPECT_EQ(PutScript(base, "wrong", R"({"routes":[]})").status, 401);

  const HttpResult put = PutScript(base, token, R"({"routes":[
      {"method":"GET","path":"/healthz","replies":[{"status":503,"body":"first"},{"body":"{\"ok\":false}"}]},
      {"method":"GET","path":"/api/slow/*","replies":[{"delay_ms":400,"body":"late"}]},
      {"method":"GET","path":"/api/gone","replies":[{"drop":true}]},
      {"method":"GET","path":"/api/hung","replies":[{"stall":true,"body":"never"}]},
      {"method":"GET","path":"/api/big","replies":[{"body_bytes":100000,"undeclared_length":"chunked"}]}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, R"({"routes":5})");

  // In order, the last one repeating, over the built-in /healthz.
  const struct {
    int status;
    const char* body;
  } healthz[] = {{503, "first"}, {200, R"({"ok":false})"}, {200, R"({"ok":false})"}};
  for (const auto& expected : healthz) {
    const HttpResult answer = HttpCall(base, "GET", "/healthz");
    EXPECT_EQ(answer.status, expected.status);
    EXPECT_EQ(answer.body, expected.body);
  }

  const auto start = std::chrono::steady_clock::now();
  const HttpResult late = HttpCall(base, "GET", "/api/slow/1?q=2");
  EXPECT_EQ(late.body, "late");
  EXPECT_GE(Since(start), 400ms);

  const HttpResult gone = HttpCall(base, "GET", "/api/gone", Bearer(token));
  EXPECT_EQ(gone.failure, HttpFailure::kOther) << gone.status;

  // A stall sends the head, then nothing until the client leaves.
  const Exchange hung = RawExchange(PortOf(base), "GET /api/hung HTTP/1.1\r\nHost: x\r\n\r\n", 500ms);
  EXPECT_EQ(hung.bytes, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  EXPECT_FALSE(hung.closed);

  const HttpResult big = HttpCall(base, "GET", "/api/big");
  EXPECT_EQ(big.body, std::string(100000, 'x'));

  // Cleared, the built-in routes answer again; the stalled connection held
  // nothing up.
  EXPECT_EQ(HttpCall(base, "DELETE", "/api/standin/routes", Bearer(token)).status, 200);
  EXPECT_EQ(Healthz(base)["daemon_pid"], gateway.child->pid());
  EXPECT_EQ(HttpCall(base, "GET", "/api/gone").status, 401);

  // Every request is recorded, scripted or not, refused or not, with the
  // headers as sent.
  const auto requests = RecordedRequests(home, gateway.child->pid());
  std::vector<std::string> seen;
  for (const json& line : requests) {
    seen.push_back(line["method"].get<std::string>() + " " + line["target"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT /api/standin/routes", "PUT /api/standin/routes",
                                            "PUT /api/standin/routes", "GET /healthz", "GET /healthz", "GET /healthz",
                                            "GET /api/slow/1?q=2", "GET /api/gone", "GET /api/hung", "GET /api/big",
                                            "DELETE /api/standin/routes", "GET /healthz", "GET /api/gone"}));
  ASSERT_EQ(requests.size(), seen.size());
  const auto has_header = [](const json& line, std::string_view name, std::string_view value) {
    for (const json& header : line["headers"]) {
      if (header[0] == name && header[1] == value) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_header(requests[7], "Authorization", "Bearer " + token)) << requests[7];
  EXPECT_TRUE(has_header(requests[1], "Authorization", "Bearer wrong")) << requests[1];
  for (const std::size_t i : {3u, 8u, 12u}) {
    for (const json& header : requests[i]["headers"]) EXPECT_NE(header[0], "Authorization") << requests[i];
  }
}

// ---------------------------------------------------------------------------
// Test behaviour: each knob changes what the desktop observes.

std::unique_ptr<ChildProcess> Spawn(const TempHome& home, std::vector<std::string> args,
                                    std::vector<std::string> env = {}) {
  return std::make_unique<ChildProcess>(SpawnOptions{.program = kProgram,
                                                     .args = std::move(args),
                                                     .env = StandinEnv(home.home(), home.agent_home(), std::move(env)),
                                                     .cwd = home.home()});
}

std::string BindAt(std::uint16_t port) { return "ZOLT_GATEWAY_BIND=127.0.0.1:" + std::to_string(port); }
std::string LoopbackBase(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// SIGKILLs a process that is not our child when the scope ends, however it ends.
struct KillOnExit {
  pid_t pid;
  ~KillOnExit() { ::kill(pid, SIGKILL); }
};

// Whether process `pid` ignores SIGTERM, from the SigIgn mask in its status.
bool IgnoresSigterm(pid_t pid) {
  const auto status = TempHome::Read(fs::path("/proc") / std::to_string(pid) / "status");
  if (!status) return false;
  const std::size_t at = status->find("SigIgn:\t");
  if (at == std::string::npos) return false;
  const std::uint64_t mask = std::stoull(status->substr(at + 8, 16), nullptr, 16);
  return (mask & (std::uint64_t{1} << (SIGTERM - 1))) != 0;
}

struct Knob {
  const char* name;
  std::string behaviour;  // Content of the behaviour file.
  std::function<void(const TempHome&)> check;
};

std::vector<Knob> Knobs() {
  return {
      {"ListenDelay", R"({"listen_delay_ms": 400})",
       [](const TempHome& home) {
         const auto start = std::chrono::steady_clock::now();
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         EXPECT_GE(Since(start), std::chrono::milliseconds(400));
         EXPECT_FALSE(gateway.endpoint.is_null());
       }},
      {"NeverListen", R"({"never_listen": true})",
       [](const TempHome& home) {
         const auto port = FreeLoopbackPort();
         Gateway gateway = StartGateway(home, {BindAt(port)}, true, "zolt gateway: not listening");
         EXPECT_EQ(GatewayPidAsDesktop(home.agent_home()), gateway.child->pid());
         EXPECT_TRUE(TokenAsDesktop(home.agent_home()));
         EXPECT_FALSE(fs::exists(home.agent_home() / "gateway.endpoint.json"));
         EXPECT_EQ(HttpCall(LoopbackBase(port), "GET", "/api/health").failure, HttpFailure::kRefused);
       }},
      {"BootShellUntilChanged", R"({"boot_shell_ms": -1})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         ASSERT_FALSE(gateway.endpoint.is_null());
         const std::string base = Base(gateway.endpoint);
         const auto token = *TokenAsDesktop(home.agent_home());
         EXPECT_EQ(HttpCall(base, "GET", "/api/health").status, 200);
         EXPECT_EQ(HttpCall(base, "GET", "/healthz").status, 503);
         EXPECT_EQ(HttpCall(base, "GET", "/api/agent/nothing", Bearer(token)).status, 503);
         ASSERT_EQ(HttpCall(base, "PUT", "/api/standin/behaviour", Bearer(token), R"({"boot_shell_ms": 0})").status,
                   200);
         EXPECT_EQ(HttpCall(base, "GET", "/healthz").status, 200);
         EXPECT_EQ(HttpCall(base, "GET", "/api/agent/nothing", Bearer(token)).status, 404);
       }},
      {"CrateName", R"({"crate_name": "zolt-cli"})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         const HttpResult health = HttpCall(Base(gateway.endpoint), "GET", "/api/health");
         EXPECT_EQ(health.status, 200);
         EXPECT_EQ(json::parse(health.body)["crate_name"], "zolt-cli");
       }},
      {"HealthNotJson", R"({"health_non_json": true})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         const HttpResult health = HttpCall(Base(gateway.endpoint), "GET", "/api/health");
         EXPECT_EQ(health.status, 200);
         EXPECT_TRUE(json::parse(health.body, nullptr, false).is_discarded()) << health.body;
       }},
      {"StallFromTheStart", R"({"stall_after_ms": 0})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         const HttpResult health = HttpCall(Base(gateway.endpoint), "GET", "/api/health", {}, {}, 500ms);
         EXPECT_EQ(health.failure, HttpFailure::kTimeout) << health.error << " " << health.status;
       }},
      {"StallThroughTheRoute", "{}",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         const std::string base = Base(gateway.endpoint);
         EXPECT_EQ(HttpCall(base, "GET", "/api/health").status, 200);
         const auto token = *TokenAsDesktop(home.agent_home());
         ASSERT_EQ(HttpCall(base, "PUT", "/api/standin/behaviour", Bearer(token), R"({"stall_after_ms": 0})").status,
                   200);
         EXPECT_EQ(HttpCall(base, "GET", "/healthz", {}, {}, 500ms).failure, HttpFailure::kTimeout);
       }},
      {"ExitBeforeListening", R"({"exit_after_ms": 0, "exit_code": 7})",
       [](const TempHome& home) {
         auto child = Spawn(home, {"gateway", "start", "--foreground"}, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         EXPECT_EQ(child->Wait(), 7);
         EXPECT_TRUE(child->WaitForOutput("zolt gateway: exiting with code 7"));
         for (const char* name : {"gateway.endpoint.json", "gateway.token", "zolt-gateway.pid"}) {
           EXPECT_FALSE(fs::exists(home.agent_home() / name)) << name;
         }
       }},
      {"ExitWhileServing", R"({"exit_after_ms": 3000, "exit_code": 5})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         EXPECT_FALSE(gateway.endpoint.is_null());
         EXPECT_EQ(gateway.child->Wait(), 5);
       }},
      {"ExitThroughTheRoute", "{}",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         const auto token = *TokenAsDesktop(home.agent_home());
         const HttpResult put = HttpCall(Base(gateway.endpoint), "PUT", "/api/standin/behaviour", Bearer(token),
                                         R"({"exit_after_ms": 0, "exit_code": 9})");
         EXPECT_EQ(put.status, 200);
         EXPECT_EQ(gateway.child->Wait(), 9);
       }},
      {"BootFailureMarker", R"({"boot_failure_code": "gateway_token_unreadable", "exit_after_ms": 0, "exit_code": 1})",
       [](const TempHome& home) {
         auto child = Spawn(home, {"gateway", "start", "--foreground"});
         EXPECT_EQ(child->Wait(), 1);
         EXPECT_TRUE(child->WaitForOutput("\nzolt gateway: boot failure code=gateway_token_unreadable\n"))
             << child->Output();
       }},
      {"NewerSchemaRefusal", R"({"schema_refusal": true, "exit_after_ms": 0, "exit_code": 1})",
       [](const TempHome& home) {
         auto child = Spawn(home, {"gateway", "start", "--foreground"});
         EXPECT_EQ(child->Wait(), 1);
         ASSERT_TRUE(child->WaitForOutputEnd());
         EXPECT_TRUE(HasSchemaRefusal(child->Output())) << child->Output();
       }},
      {"MissingLibrary", R"({"missing_library": "libzolt-runtime.so.3"})",
       [](const TempHome& home) {
         auto child = Spawn(home, {"gateway", "start", "--foreground"}, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         EXPECT_EQ(child->Wait(), 127);
         ASSERT_TRUE(child->WaitForOutputEnd());
         EXPECT_EQ(child->Output(), kProgram.string() +
                                        ": error while loading shared libraries: libzolt-runtime.so.3: cannot open "
                                        "shared object file: No such file or directory\n");
         EXPECT_FALSE(fs::exists(home.agent_home() / "gateway.endpoint.json"));
       }},
      {"IgnoreBind", R"({"ignore_bind": true})",
       [](const TempHome& home) {
         const auto asked = FreeLoopbackPort();
         auto fallback = FreeLoopbackPort();
         while (fallback == asked) fallback = FreeLoopbackPort();
         Gateway gateway = StartGateway(
             home, {BindAt(asked), std::string(kTestDefaultPortVar) + "=" + std::to_string(fallback)});
         ASSERT_FALSE(gateway.endpoint.is_null());
         EXPECT_EQ(Base(gateway.endpoint), LoopbackBase(fallback));
         EXPECT_EQ(HttpCall(LoopbackBase(fallback), "GET", "/api/health").status, 200);
         EXPECT_EQ(HttpCall(LoopbackBase(asked), "GET", "/api/health").failure, HttpFailure::kRefused);
       }},
      {"Ipv6Only", R"({"ipv6_only": true})",
       [](const TempHome& home) {
         if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback here";
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         ASSERT_FALSE(gateway.endpoint.is_null());
         const std::string base = Base(gateway.endpoint);
         ASSERT_TRUE(base.starts_with("http://[::1]:")) << base;
         EXPECT_EQ(HttpCall(base, "GET", "/api/health").status, 200);
         const std::string v4 = "http://127.0.0.1:" + base.substr(base.rfind(':') + 1);
         EXPECT_EQ(HttpCall(v4, "GET", "/api/health").failure, HttpFailure::kRefused);
       }},
      // Bounded, so that a failing check cannot leave the output pipe held.
      {"GrandchildHoldsOutput", R"({"grandchild_ms": 120000})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         const fs::path run = home.agent_home() / "standin-engine" / "runs" / std::to_string(gateway.child->pid());
         const auto text = TempHome::Read(run / "grandchild.pid");
         ASSERT_TRUE(text);
         const pid_t grandchild = std::stoi(*text);
         const KillOnExit reap{grandchild};
         StopGateway(gateway);
         std::error_code ec;
         const auto held = fs::read_symlink(fs::path("/proc") / std::to_string(grandchild) / "fd" / "1", ec);
         EXPECT_EQ(held.string(), "pipe:[" + std::to_string(gateway.child->output_pipe_inode()) + "]");
         ASSERT_EQ(::kill(grandchild, SIGKILL), 0);
         EXPECT_TRUE(gateway.child->WaitForOutputEnd());
       }},
      {"IgnoreSigterm", R"({"ignore_sigterm": true, "grandchild_ms": 120000})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         const fs::path run = home.agent_home() / "standin-engine" / "runs" / std::to_string(gateway.child->pid());
         const auto text = TempHome::Read(run / "grandchild.pid");
         ASSERT_TRUE(text);
         const pid_t grandchild = std::stoi(*text);
         const KillOnExit reap{grandchild};
         EXPECT_TRUE(IgnoresSigterm(gateway.child->pid()));
         EXPECT_TRUE(IgnoresSigterm(grandchild));
         // Only a kill ends them; the pipe's end then shows both gone.
         ASSERT_EQ(::kill(grandchild, SIGKILL), 0);
         gateway.child->Signal(SIGKILL);
         EXPECT_TRUE(gateway.child->WaitForOutputEnd());
       }},
      {"OmitEndpointFile", R"({"omit_endpoint_file": true})",
       [](const TempHome& home) {
         const auto port = FreeLoopbackPort();
         Gateway gateway = StartGateway(home, {BindAt(port)});
         EXPECT_FALSE(fs::exists(home.agent_home() / "gateway.endpoint.json"));
         EXPECT_EQ(HttpCall(LoopbackBase(port), "GET", "/api/health").status, 200);
       }},
      {"EndpointFieldsChanged", R"({"endpoint_fields": {"schema_version": 2, "extra": true}})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         EXPECT_TRUE(gateway.endpoint.is_null());
         const json record = json::parse(*TempHome::Read(home.agent_home() / "gateway.endpoint.json"));
         EXPECT_EQ(record["schema_version"], 2);
         EXPECT_EQ(record["extra"], true);
         EXPECT_EQ(record["pid"], gateway.child->pid());
       }},
      {"EndpointRaw", R"({"endpoint_raw": "not json"})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         EXPECT_TRUE(gateway.endpoint.is_null());
         EXPECT_EQ(TempHome::Read(home.agent_home() / "gateway.endpoint.json"), "not json");
       }},
      {"OmitTokenFile", R"({"omit_token_file": true})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         ASSERT_FALSE(gateway.endpoint.is_null());
         EXPECT_FALSE(fs::exists(home.agent_home() / "gateway.token"));
         EXPECT_NE(gateway.endpoint["token_file"], "");
         EXPECT_EQ(HttpCall(Base(gateway.endpoint), "GET", "/api/agent/nothing").status, 401);
       }},
      {"FixedToken", R"({"token": "fixed-token-for-tests"})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         EXPECT_EQ(TokenAsDesktop(home.agent_home()), "fixed-token-for-tests");
         EXPECT_EQ(HttpCall(Base(gateway.endpoint), "GET", "/api/x", Bearer("fixed-token-for-tests")).status, 404);
       }},
      {"AuthOff", R"({"auth_off": true})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         ASSERT_FALSE(gateway.endpoint.is_null());
         EXPECT_EQ(gateway.endpoint["token_file"], "");
         EXPECT_FALSE(fs::exists(home.agent_home() / "gateway.token"));
         EXPECT_EQ(HttpCall(Base(gateway.endpoint), "GET", "/api/x").status, 404);
         const HttpResult local = HttpCall(Base(gateway.endpoint), "GET", "/api/local-token");
         EXPECT_EQ(local.status, 200);
         EXPECT_EQ(local.body, R"({"token":""})");
       }},
      {"HealthzPid", R"({"healthz_pid": 4242})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         const std::string base = Base(gateway.endpoint);
         EXPECT_EQ(Healthz(base)["daemon_pid"], 4242);
         EXPECT_EQ(gateway.endpoint["pid"], gateway.child->pid());
         const auto token = *TokenAsDesktop(home.agent_home());
         ASSERT_EQ(HttpCall(base, "PUT", "/api/standin/behaviour", Bearer(token), R"({"healthz_pid": null})").status,
                   200);
         EXPECT_EQ(Healthz(base)["daemon_pid"], gateway.child->pid());
       }},
      {"LocalToken", R"({"token": "the-real-token", "local_token": "another-token"})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         const std::string base = Base(gateway.endpoint);
         EXPECT_EQ(HttpCall(base, "GET", "/api/local-token").body, R"({"token":"another-token"})");
         EXPECT_EQ(HttpCall(base, "GET", "/api/x", Bearer("the-real-token")).status, 404);
         EXPECT_EQ(HttpCall(base, "GET", "/api/x", Bearer("another-token")).status, 401);
       }},
      {"StartJump", R"({"start_jump_ms": 3000})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         const std::string base = Base(gateway.endpoint);
         const json proofs[] = {Healthz(base), Healthz(base), Healthz(base)};
         const std::int64_t start = proofs[0]["started_at_ms"];
         for (int i = 0; i < 3; ++i) {
           SCOPED_TRACE(i);
           EXPECT_EQ(proofs[i]["started_at_ms"], start + 3000 * i);
           EXPECT_EQ(proofs[i]["started_at"], (start + 3000 * i) / 1000);
           EXPECT_EQ(proofs[i]["daemon_pid"], gateway.child->pid());
           if (i > 0) {
             EXPECT_GE(proofs[i]["uptime_ms"], proofs[i - 1]["uptime_ms"]);
           }
         }
       }},
      {"OmitPidfile", R"({"omit_pidfile": true})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         EXPECT_FALSE(gateway.endpoint.is_null());
         EXPECT_FALSE(fs::exists(home.agent_home() / "zolt-gateway.pid"));
       }},
      {"PidfileRaw", R"({"pidfile_raw": "  not-a-pid\n"})",
       [](const TempHome& home) {
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         EXPECT_EQ(TempHome::Read(home.agent_home() / "zolt-gateway.pid"), "  not-a-pid\n");
         EXPECT_FALSE(GatewayPidAsDesktop(home.agent_home()));
       }},
      {"VersionBlank", R"({"version_blank": true})",
       [](const TempHome& home) {
         auto child = Spawn(home, {"--version"});
         EXPECT_EQ(child->Wait(), 0);
         ASSERT_TRUE(child->WaitForOutputEnd());
         EXPECT_FALSE(child->Output().empty());
         EXPECT_EQ(Trim(child->Output()), "");
       }},
      {"VersionDelay", R"({"version_delay_ms": 400})",
       [](const TempHome& home) {
         const auto start = std::chrono::steady_clock::now();
         auto child = Spawn(home, {"--version"});
         EXPECT_EQ(child->Wait(), 0);
         EXPECT_GE(Since(start), std::chrono::milliseconds(400));
         ASSERT_TRUE(child->WaitForOutputEnd());
         EXPECT_EQ(child->Output(), "zolt-cli " ZOLT_ENGINE_VERSION "\n");
       }},
      {"SelfHealRecord", R"({"self_heal": {"kind": "settings_reset", "file": "settings.json", "original": "/x/settings.json"}})",
       [](const TempHome& home) {
         const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
         Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
         const auto lines = JsonLines(home.agent_home() / "recovery" / "self-heal.jsonl");
         ASSERT_EQ(lines.size(), 1u);
         EXPECT_GE(lines[0]["at_ms"].get<std::int64_t>(), before);
         EXPECT_EQ(lines[0]["kind"], "settings_reset");
         EXPECT_EQ(lines[0]["file"], "settings.json");
         EXPECT_EQ(lines[0]["original"], "/x/settings.json");
       }},
  };
}

void PrintTo(const Knob& knob, std::ostream* out) { *out << knob.name; }

class EngineStandinKnob : public ::testing::TestWithParam<Knob> {};

TEST_P(EngineStandinKnob, ChangesWhatTheDesktopObserves) {
  TempHome home;
  home.Write("standin-engine/behaviour.json", GetParam().behaviour);
  GetParam().check(home);
}

INSTANTIATE_TEST_SUITE_P(Behaviour, EngineStandinKnob, ::testing::ValuesIn(Knobs()),
                         [](const ::testing::TestParamInfo<Knob>& info) { return std::string(info.param.name); });


// The value of the answer header `name` (any letter case), or none.
std::optional<std::string> HeaderOf(const HttpResult& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

json BodyOf(const HttpResult& answer) {
  json body = json::parse(answer.body, nullptr, false);
  EXPECT_FALSE(body.is_discarded()) << answer.status << " " << answer.body;
  return body;
}

std::string Turn(std::string_view command_id, std::string_view text) {
  return json{{"schema_version", 1},
              {"command_id", command_id},
              {"request_id", "r-" + std::string(command_id)},
              {"frame", {{"type", "prompt"}, {"text", text}}}}
      .dump();
}

// The events of a timeline answer as "seq type text" lines, canned replies marked.
std::vector<std::string> EventLines(const json& page) {
  std::vector<std::string> lines;
  for (const auto& e : page["events"]) {
    lines.push_back(fmt::format("{} {} {}{}", e["seq"].get<int>(), e["type"].get<std::string>(),
                                e["text"].get<std::string>(), e.value("canned", false) ? " (canned)" : ""));
  }
  return lines;
}

TEST(EngineStandinConversations, OneStoreBehindCreateCommandsListAndTimeline) {
  TempHome home;
  Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
  ASSERT_FALSE(gateway.endpoint.is_null());
  const std::string base = Base(gateway.endpoint);
  const Headers bearer = Bearer(*TokenAsDesktop(home.agent_home()));

  const std::string creation = R"({"schema_version":1,"creation_request_id":"c1","request_id":"r1","surface":"chat"})";
  const HttpResult created = HttpCall(base, "POST", "/api/agent/sessions", bearer, creation);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(BodyOf(created),
            json::parse(R"({"session_id":"standin-s1","creation_request_id":"c1","request_id":"r1","surface":"chat",)"
            R"("created":true,"session_cursor":{"epoch":1,"seq":0},"capabilities":{},"initial":{},)"
            R"("schema_version":1,"warnings":[]})"));
  // The same creation intent again finds the conversation it made.
  const HttpResult again = HttpCall(base, "POST", "/api/agent/sessions", bearer, creation);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(BodyOf(again)["session_id"], "standin-s1");
  EXPECT_EQ(BodyOf(again)["created"], false);

  const HttpResult listed = HttpCall(base, "GET", "/api/sessions", bearer);
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(BodyOf(listed)["sessions"].size(), 1u);
  EXPECT_EQ(BodyOf(listed)["sessions"][0]["id"], "standin-s1");
  const auto etag = HeaderOf(listed, "ETag");
  ASSERT_TRUE(etag);
  Headers validated = bearer;
  validated.emplace_back("If-None-Match", *etag);
  EXPECT_EQ(HttpCall(base, "GET", "/api/sessions", validated).status, 304);

  const std::string commands = "/api/agent/sessions/standin-s1/commands";
  const HttpResult turn = HttpCall(base, "POST", commands, bearer, Turn("k1", "hello"));
  ASSERT_EQ(turn.status, 200) << turn.body;
  EXPECT_EQ(BodyOf(turn),
            json::parse(R"({"schema_version":1,"command_id":"k1","request_id":"r-k1","session_id":"standin-s1",)"
            R"("state":"succeeded","replayed":false,"warnings":[]})"));
  const std::vector<std::string> both = {"1 user_message hello",
                                         "2 assistant_message [zolt-cli stand-in] canned reply to: hello (canned)"};
  EXPECT_EQ(EventLines(BodyOf(HttpCall(base, "GET", "/api/agent/sessions/standin-s1/snapshot", bearer))), both);
  EXPECT_EQ(EventLines(BodyOf(HttpCall(base, "GET", "/api/agent/sessions/standin-s1/events?after=1", bearer))),
            std::vector<std::string>{both[1]});

  // The list changed, so its old validator no longer holds.
  const HttpResult relisted = HttpCall(base, "GET", "/api/sessions", validated);
  ASSERT_EQ(relisted.status, 200);
  EXPECT_NE(HeaderOf(relisted, "ETag"), etag);
  EXPECT_EQ(BodyOf(relisted)["sessions"][0]["name"], "hello");
  EXPECT_EQ(BodyOf(relisted)["sessions"][0]["message_count"], 2);

  // A command sent again is answered from its receipt and not carried out twice.
  const HttpResult replayed = HttpCall(base, "POST", commands, bearer, Turn("k1", "hello"));
  EXPECT_EQ(BodyOf(replayed)["replayed"], true);
  EXPECT_EQ(BodyOf(replayed)["state"], "succeeded");
  const HttpResult other = HttpCall(base, "POST", commands, bearer,
                                    R"({"command_id":"k2","request_id":"","frame":{"type":"interrupt"}})");
  EXPECT_EQ(BodyOf(other)["state"], "accepted");
  EXPECT_EQ(EventLines(BodyOf(HttpCall(base, "GET", "/api/agent/sessions/standin-s1/snapshot", bearer))), both);

  const struct {
    const char* name;
    std::string target;
    Headers headers;
    std::string body;
    int status;
    std::string code;
  } refusals[] = {
      {"unknown session", "/api/agent/sessions/standin-s9/commands", bearer, Turn("k3", "x"), 404, "session_not_found"},
      {"not json", commands, bearer, "prompt hello", 400, "invalid_command"},
      {"no command id", commands, bearer, R"({"frame":{"type":"prompt","text":"x"}})", 400, "invalid_command"},
      {"frame without a type", commands, bearer, R"({"command_id":"k4","frame":{"text":"x"}})", 400, "invalid_command"},
      {"frame as a string", commands, bearer, R"({"command_id":"k5","frame":"{\"type\":\"prompt\"}"})", 400,
       "invalid_command"},
      {"creation body not an object", "/api/agent/sessions", bearer, "[]", 400, "invalid_request"},
      {"no token", commands, {}, Turn("k6", "x"), 401, ""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const HttpResult answer = HttpCall(base, "POST", r.target, r.headers, r.body);
    EXPECT_EQ(answer.status, r.status) << answer.body;
    if (!r.code.empty()) {
      EXPECT_EQ(BodyOf(answer)["error"]["code"], r.code);
    }
  }
  // None of the refusals reached the store.
  EXPECT_EQ(EventLines(BodyOf(HttpCall(base, "GET", "/api/agent/sessions/standin-s1/snapshot", bearer))), both);
  EXPECT_EQ(BodyOf(HttpCall(base, "GET", "/api/sessions", bearer))["sessions"].size(), 1u);
}

TEST(EngineStandinConversations, OnlyThePageOriginGetsCorsAnswers) {
  TempHome home;
  Gateway gateway = StartGateway(home, {"ZOLT_GATEWAY_BIND=127.0.0.1:0"});
  ASSERT_FALSE(gateway.endpoint.is_null());
  const std::string base = Base(gateway.endpoint);
  const std::string token = *TokenAsDesktop(home.agent_home());
  const auto with = [](Headers headers, Headers more) {
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
  };
  const Headers preflight = {{"Access-Control-Request-Method", "POST"},
                             {"Access-Control-Request-Headers", "authorization,content-type"}};
  const struct {
    const char* name;
    const char* method;
    Headers headers;
    int status;
    bool cors;
  } cases[] = {
      {"page preflight", "OPTIONS", with({{"Origin", "http://zolt.localhost"}}, preflight), 204, true},
      {"page call", "GET", with({{"Origin", "http://zolt.localhost"}}, Bearer(token)), 200, true},
      {"page call without the token", "GET", {{"Origin", "http://zolt.localhost"}}, 401, true},
      {"other origin preflight", "OPTIONS", with({{"Origin", "http://evil.localhost"}}, preflight), 401, false},
      {"other origin call", "GET", with({{"Origin", "http://evil.localhost"}}, Bearer(token)), 200, false},
      {"origin that only starts like the page's", "GET",
       with({{"Origin", "http://zolt.localhost.evil.example"}}, Bearer(token)), 200, false},
      {"page origin over https", "GET", with({{"Origin", "https://zolt.localhost"}}, Bearer(token)), 200, false},
      {"no origin", "GET", Bearer(token), 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResult answer = HttpCall(base, c.method, "/api/sessions", c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(HeaderOf(answer, "Access-Control-Allow-Origin"),
              c.cors ? std::optional<std::string>("http://zolt.localhost") : std::nullopt);
    if (std::string_view(c.method) == "OPTIONS") {
      EXPECT_EQ(HeaderOf(answer, "Access-Control-Allow-Headers"),
                c.cors ? std::optional<std::string>("Authorization, Content-Type") : std::nullopt);
      EXPECT_EQ(HeaderOf(answer, "Access-Control-Allow-Methods").has_value(), c.cors);
    }
  }

  // The recording tells which requests carried the page's origin and the token.
  std::vector<std::string> seen;
  for (const json& r : RecordedRequests(home, gateway.child->pid())) {
    std::string origin = "-";
    bool authorized = false;
    for (const auto& header : r["headers"]) {
      if (header[0] == "Origin") origin = header[1];
      if (header[0] == "Authorization") authorized = header[1] == "Bearer " + token;
    }
    seen.push_back(fmt::format("{} {} {}", r["method"].get<std::string>(), origin, authorized ? "bearer" : "-"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "OPTIONS http://zolt.localhost -",
                      "GET http://zolt.localhost bearer",
                      "GET http://zolt.localhost -",
                      "OPTIONS http://evil.localhost -",
                      "GET http://evil.localhost bearer",
                      "GET http://zolt.localhost.evil.example bearer",
                      "GET https://zolt.localhost bearer",
                      "GET - bearer",
                  }));
}

}  // namespace
}  // namespace zolt::standin::engine::testing
