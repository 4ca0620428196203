// zolt-npm-registry-standin: a small npm registry on loopback for tests. It
// serves packuments and tarballs built from the package tarballs in --root,
// writes its port to `<state>/port` once it listens, and with
// ZOLT_STANDIN_TEST=1 appends every request to `<state>/requests.jsonl`.
//
//   zolt-npm-registry-standin --root DIR --state DIR

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "standins/npmregistry/registry.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

struct Config {
  fs::path root;
  fs::path state;
  bool record = false;
};

class RequestLog {
 public:
  explicit RequestLog(fs::path path) : path_(std::move(path)) {}
  void Append(std::string_view method, std::string_view target, int status) {
    const std::string line =
        nlohmann::json{{"method", method}, {"target", target}, {"status", status}}.dump() + "\n";
    std::lock_guard lock(mu_);
    std::ofstream(path_, std::ios::app) << line << std::flush;
  }

 private:
  std::mutex mu_;
  fs::path path_;  // Appended under mu_.
};

void Serve(tcp::socket socket, const Config& config, std::string origin, RequestLog* log) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) break;
    const std::string method(request.method_string());
    const std::string target(request.target());
    const auto answer = zolt::standin::npmregistry::Handle(config.root, origin, method, target);
    if (log != nullptr) log->Append(method, target, answer.status);
    http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
    response.set(http::field::server, "zolt-npm-registry-standin");
    response.set(http::field::content_type, answer.content_type);
    response.keep_alive(request.keep_alive());
    response.body() = answer.body;
    response.prepare_payload();
    if (request.method() == http::verb::head) {
      http::response_serializer<http::string_body> serializer(response);
      serializer.split(true);
      http::write_header(socket, serializer, ec);
    } else {
      http::write(socket, response, ec);
    }
    if (ec || !response.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

int Usage() {
  std::fprintf(stderr, "usage: zolt-npm-registry-standin --root DIR --state DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Config config;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--root") {
      config.root = argv[i + 1];
    } else if (flag == "--state") {
      config.state = argv[i + 1];
    } else {
      return Usage();
    }
  }
  if (argc % 2 == 0 || config.root.empty() || config.state.empty()) return Usage();
  const char* test_switch = std::getenv("ZOLT_STANDIN_TEST");
  config.record = test_switch != nullptr && std::string_view(test_switch) == "1";

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  const std::string origin = fmt::format("http://127.0.0.1:{}", port);
  std::error_code fs_ec;
  fs::create_directories(config.state, fs_ec);
  RequestLog log(config.state / "requests.jsonl");
  {
    // Written whole, then renamed, so a reader never sees half a port.
    const fs::path temp = config.state / "port.tmp";
    std::ofstream(temp) << port << "\n";
    fs::rename(temp, config.state / "port", fs_ec);
    if (fs_ec) {
      std::fprintf(stderr, "zolt-npm-registry-standin: port file: %s\n", fs_ec.message().c_str());
      return 1;
    }
  }
  std::printf("zolt-npm-registry-standin listening on %s (canned packages from %s)\n", origin.c_str(),
              config.root.c_str());
  std::fflush(stdout);
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = acceptor.accept(ec);
    if (ec) continue;
    std::thread(Serve, std::move(socket), std::cref(config), origin, config.record ? &log : nullptr).detach();
  }
}
