// The Node stand-in. Tests place it as `<runtime>/node`.
//
//   node --version                               -> "v20.11.1"
//   node --experimental-strip-types --version    -> "v22.6.0", or, under
//       ZOLT_STANDIN_TEST=1 with a file "probe-fails" beside the program,
//       "bad option" and exit code 9 (an older runtime)
//   node --experimental-strip-types <script>     -> runs the bridge behaviour
//
// The script file is a JSON object; every member is optional:
//   "record_dir":      where each run writes run-<pid>.json (argv, env, cwd,
//                      pid, grandchild_pid, stdin_sha256) and appends
//                      "<pid> <monotonic ms>" to `starts`
//   "listen_env":      listen on 127.0.0.1 at the port this variable names
//   "markers_env":     write connected.v1.json and session.v1.json into the
//                      directory this variable names
//   "read_stdin_line": read one line from stdin and record its SHA-256
//   "ignore_sigterm":  ignore SIGTERM
//   "grandchild":      start a detached grandchild that sleeps
//   "exit_after_ms", "exit_code": exit with that code after that delay
// Without an exit it runs until killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/primitives/sha256/sha256.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

void WriteAtomically(const fs::path& path, const std::string& content) {
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::rename(temp, path);
}

long long MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

int RunScript(int argc, char** argv, const fs::path& script) {
  std::ifstream in(script);
  std::stringstream text;
  text << in.rdbuf();
  const Json behaviour = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!behaviour.is_object()) {
    std::cerr << "node stand-in: " << script << " holds no JSON object\n";
    return 1;
  }
  std::cout << "node stand-in running " << script.string() << std::endl;
  if (behaviour.value("ignore_sigterm", false)) std::signal(SIGTERM, SIG_IGN);

  Json record = Json::object();
  record["pid"] = getpid();
  record["argv"] = Json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["env"] = Json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) record["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  record["cwd"] = fs::current_path().string();

  if (behaviour.value("grandchild", false)) {
    const pid_t pid = fork();
    if (pid == 0) {
      setsid();
      execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    record["grandchild_pid"] = pid;
  }

  int listener = -1;
  if (const std::string name = behaviour.value("listen_env", ""); !name.empty()) {
    listener = Listen(std::atoi(Env(name.c_str()).c_str()));
    if (listener < 0) {
      std::cerr << "node stand-in: cannot listen on " << name << "=" << Env(name.c_str()) << "\n";
      return 3;
    }
  }
  if (const std::string name = behaviour.value("markers_env", ""); !name.empty()) {
    const fs::path dir = Env(name.c_str());
    fs::create_directories(dir);
    WriteAtomically(dir / "connected.v1.json", R"({"v":1,"accountId":"15550001111.standin"})");
    WriteAtomically(dir / "session.v1.json", R"({"v":1,"iv":"aXY=","ciphertext":"Y2lwaGVy","tag":"dGFn"})");
  }

  const std::string record_dir = behaviour.value("record_dir", "");
  const auto save = [&] {
    if (record_dir.empty()) return;
    WriteAtomically(fs::path(record_dir) / ("run-" + std::to_string(getpid()) + ".json"), record.dump(2));
  };
  if (!record_dir.empty()) {
    fs::create_directories(record_dir);
    save();
    std::ofstream starts(fs::path(record_dir) / "starts", std::ios::app);
    starts << getpid() << ' ' << MonotonicMs() << '\n';
  }

  if (behaviour.value("read_stdin_line", false)) {
    std::string line;
    if (std::getline(std::cin, line)) {
      record["stdin_sha256"] = zolt::sha256::Sha256Hex(line);
      std::cout << "node stand-in read a line of " << line.size() << " bytes" << std::endl;
      save();
    }
  }

  if (behaviour.contains("exit_after_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.value("exit_after_ms", 0)));
    return behaviour.value("exit_code", 1);
  }
  for (;;) {
    if (listener >= 0) {
      const int conn = accept(listener, nullptr, nullptr);
      if (conn >= 0) close(conn);
    } else {
      pause();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--version") {
    std::cout << "v20.11.1\n";
    return 0;
  }
  if (first != "--experimental-strip-types" || argc < 3) {
    std::cerr << "node stand-in: unsupported arguments\n";
    return 2;
  }
  const std::string second = argv[2];
  if (second == "--version") {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (Env("ZOLT_STANDIN_TEST") == "1" && !ec && fs::exists(self.parent_path() / "probe-fails")) {
      std::cerr << argv[0] << ": bad option: --experimental-strip-types\n";
      return 9;
    }
    std::cout << "v22.6.0\n";
    return 0;
  }
  return RunScript(argc, argv, second);
}
