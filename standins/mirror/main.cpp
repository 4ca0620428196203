// zolt-mirror-standin: a CDN mirror on loopback for tests. It serves the files
// under --root (URL path = file path; nothing outside the root), GET and HEAD,
// with byte ranges, on one 127.0.0.1:0 listener per --listen name; --tls makes
// them HTTPS with a certificate authority made at start and written to
// <state>/ca.pem. Once every listener is bound it writes <state>/ports.json
// ({name: port}); every request is appended to <state>/requests.jsonl.
//
// Misbehaviour is scripted in <root>/../behaviour.json, re-read per request,
// keyed by "<listener> <path>" (or "* <path>"):
//   status, location        answer with this status (and Location) instead
//   ignore_range            answer 200 with the whole file to a range request
//   length_delta            declare Content-Length off by this many bytes
//   header_delay_ms         wait before the headers
//   drop_after              close the connection after this many body bytes
//   stall_after, stall_ms   stop sending after this many body bytes, for
//                           stall_ms (absent or 0: until the stand-in ends)
//   body                    answer 200 with this text instead of the file
//   no_length               send no Content-Length: the body ends when the
//                           connection closes
//
//   zolt-mirror-standin --root DIR --state DIR [--listen NAME]... [--tls]

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "standins/mirror/tls.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

struct Config {
  fs::path root;
  fs::path state;
  bool tls = false;
};

std::mutex log_mu;

void Record(const Config& config, const nlohmann::json& line) {
  std::lock_guard lock(log_mu);
  std::ofstream(config.state / "requests.jsonl", std::ios::app) << line.dump() << "\n" << std::flush;
}

nlohmann::json Behaviour(const Config& config, const std::string& listener, const std::string& path) {
  std::ifstream in(config.root.parent_path() / "behaviour.json");
  if (!in) return nlohmann::json::object();
  const nlohmann::json all = nlohmann::json::parse(in, nullptr, false);
  if (!all.is_object()) return nlohmann::json::object();
  for (const std::string& key : {listener + " " + path, "* " + path}) {
    if (all.contains(key) && all[key].is_object()) return all[key];
  }
  return nlohmann::json::object();
}

// The file under the root that `target` names, or nullopt (outside the root,
// missing, not a regular file).
std::optional<fs::path> FileFor(const Config& config, std::string target) {
  if (const std::size_t q = target.find('?'); q != std::string::npos) target.resize(q);
  std::string decoded;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size()) {
      decoded.push_back(static_cast<char>(std::stoi(target.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(target[i]);
    }
  }
  std::error_code ec;
  const fs::path root = fs::canonical(config.root, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::weakly_canonical(root / fs::path(decoded).relative_path(), ec);
  if (ec) return std::nullopt;
  const std::string r = root.string() + "/";
  if (!file.string().starts_with(r) || !fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::optional<std::pair<int64_t, int64_t>> ParseRange(std::string_view header, int64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  const std::size_t dash = header.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const int64_t first = std::stoll(std::string(header.substr(0, dash)));
  int64_t last = size - 1;
  if (dash + 1 < header.size()) last = std::min<int64_t>(size - 1, std::stoll(std::string(header.substr(dash + 1))));
  return std::make_pair(first, last);
}

template <class Stream>
void Serve(Stream& stream, const Config& config, const std::string& listener) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    const std::string method(request.method_string());
    const std::string target(request.target());
    std::string path = target.substr(0, target.find('?'));
    const nlohmann::json knobs = Behaviour(config, listener, path);
    const std::string range(request[http::field::range]);

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<fs::path> file = FileFor(config, target);
    int64_t first = 0;
    int64_t length = 0;
    int64_t size = 0;
    if (knobs.contains("body")) {
      body = knobs["body"].get<std::string>();
      file.reset();
    } else if (knobs.contains("status")) {
      status = knobs["status"].get<int>();
      if (knobs.contains("location")) headers.emplace_back("Location", knobs["location"].get<std::string>());
    } else if (!file || (method != "GET" && method != "HEAD")) {
      status = file ? 405 : 404;
    } else {
      size = static_cast<int64_t>(fs::file_size(*file));
      length = size;
      const bool ignore = knobs.value("ignore_range", false);
      if (!range.empty() && !ignore) {
        const auto parsed = ParseRange(range, size);
        if (!parsed || parsed->first >= size || parsed->first > parsed->second) {
          status = 416;
          length = 0;
          headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        } else {
          status = 206;
          first = parsed->first;
          length = parsed->second - parsed->first + 1;
          headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, parsed->second, size));
        }
      }
    }
    const int64_t declared = (status == 200 || status == 206) && file ? length + knobs.value("length_delta", 0)
                                                                      : static_cast<int64_t>(body.size());
    if (knobs.contains("header_delay_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(knobs["header_delay_ms"].get<int>()));
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, obsolete_reason(static_cast<http::status>(status)));
    head += "Server: zolt-mirror-standin\r\nAccept-Ranges: bytes\r\n";
    const bool no_length = knobs.value("no_length", false);
    if (!no_length) head += fmt::format("Content-Length: {}\r\n", declared);
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    asio::write(stream, asio::buffer(head), ec);
    if (!ec && method == "GET" && !body.empty()) asio::write(stream, asio::buffer(body), ec);
    int64_t sent = 0;
    bool cut = false;
    if (!ec && method == "GET" && (status == 200 || status == 206) && file) {
      std::ifstream in(*file, std::ios::binary);
      in.seekg(first);
      const int64_t drop_after = knobs.value("drop_after", int64_t{-1});
      const int64_t stall_after = knobs.value("stall_after", int64_t{-1});
      bool stalled = false;
      std::vector<char> chunk(64 * 1024);
      while (sent < length && !ec) {
        int64_t want = std::min<int64_t>(static_cast<int64_t>(chunk.size()), length - sent);
        if (drop_after >= 0) want = std::min(want, drop_after - sent);
        if (stall_after >= 0 && !stalled) want = std::min(want, stall_after - sent);
        if (want <= 0) {
          if (drop_after >= 0 && sent >= drop_after) {
            cut = true;
            break;
          }
          stalled = true;
          const int ms = knobs.value("stall_ms", 0);
          if (ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          } else {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
          }
          continue;
        }
        in.read(chunk.data(), want);
        asio::write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(want)), ec);
        sent += want;
      }
    }
    Record(config, nlohmann::json{{"listener", listener},
                                  {"method", method},
                                  {"target", target},
                                  {"range", range},
                                  {"accept", std::string(request[http::field::accept])},
                                  {"cache_control", std::string(request[http::field::cache_control])},
                                  {"host", std::string(request[http::field::host])},
                                  {"status", status},
                                  {"bytes", sent}});
    if (ec || cut || no_length || declared != length || !request.keep_alive()) return;
  }
}

struct Listener {
  std::string name;
  std::unique_ptr<tcp::acceptor> acceptor;
};

int Usage() {
  std::fprintf(stderr, "usage: zolt-mirror-standin --root DIR --state DIR [--listen NAME]... [--tls]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Config config;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--tls") {
      config.tls = true;
    } else if (i + 1 < argc && flag == "--root") {
      config.root = argv[++i];
    } else if (i + 1 < argc && flag == "--state") {
      config.state = argv[++i];
    } else if (i + 1 < argc && flag == "--listen") {
      names.emplace_back(argv[++i]);
    } else {
      return Usage();
    }
  }
  if (config.root.empty() || config.state.empty()) return Usage();
  if (names.empty()) names.emplace_back("main");
  std::error_code fs_ec;
  fs::create_directories(config.state, fs_ec);

  ssl::context tls(ssl::context::tls_server);
  if (config.tls) {
    const zolt::standin::mirror::TLSMaterial material = zolt::standin::mirror::MakeTLSMaterial();
    if (material.ca_pem.empty()) {
      std::fprintf(stderr, "zolt-mirror-standin: could not make TLS material\n");
      return 1;
    }
    tls.use_certificate_chain(asio::buffer(material.cert_pem));
    tls.use_private_key(asio::buffer(material.key_pem), ssl::context::pem);
    std::ofstream(config.state / "ca.pem") << material.ca_pem;
  }

  asio::io_context io;
  std::vector<Listener> listeners;
  nlohmann::json ports = nlohmann::json::object();
  for (const std::string& name : names) {
    auto acceptor = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ports[name] = acceptor->local_endpoint().port();
    listeners.push_back(Listener{name, std::move(acceptor)});
  }
  {
    // Written whole, then renamed, so a reader never sees half a file.
    const fs::path temp = config.state / "ports.json.tmp";
    std::ofstream(temp) << ports.dump() << "\n";
    fs::rename(temp, config.state / "ports.json", fs_ec);
  }
  std::printf("zolt-mirror-standin serving %s on %s%s\n", config.root.c_str(), ports.dump().c_str(),
              config.tls ? " (TLS)" : "");
  std::fflush(stdout);

  std::vector<std::thread> loops;
  for (Listener& listener : listeners) {
    loops.emplace_back([&config, &tls, &listener] {
      for (;;) {
        beast::error_code ec;
        tcp::socket socket = listener.acceptor->accept(ec);
        if (ec) continue;
        std::thread([&config, &tls, name = listener.name, socket = std::move(socket)]() mutable {
          beast::error_code ec;
          if (config.tls) {
            ssl::stream<tcp::socket> stream(std::move(socket), tls);
            stream.handshake(ssl::stream_base::server, ec);
            if (!ec) Serve(stream, config, name);
            stream.lowest_layer().close(ec);
          } else {
            Serve(socket, config, name);
            socket.close(ec);
          }
        }).detach();
      }
    });
  }
  for (std::thread& t : loops) t.join();
}
