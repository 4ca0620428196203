// The health probe of an engine gateway, over a small Beast client: each
// probe has its own I/O context, so the budgets bound every step.

#include "backend/adapters/sidecar/health_probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/adapters/sidecar/contract.h"
#include "backend/adapters/sidecar/endpoint_url.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::sidecar {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kHealthBodyLimit = 4096;
constexpr std::uint64_t kReadLimit = 1 << 20;

std::string WithoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The plain-HTTP gateway at `url`, its "localhost" dialled as 127.0.0.1.
Result<GatewayEndpoint> ParseBase(std::string_view url) {
  GatewayEndpoint target = TRY(ParseGatewayEndpoint(url));
  if (target.scheme != "http") return Fail(fmt::format("gateway endpoint {:?}: not plain HTTP", url));
  if (target.host == "localhost") target.host = "127.0.0.1";
  return target;
}

struct GetResult {
  ProbeFailure failure = ProbeFailure::kNone;
  int status = 0;
  std::string body;
  std::optional<Error> err;
};

ProbeFailure TransportKind(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return ProbeFailure::kTimeout;
  if (ec == asio::error::connection_refused) return ProbeFailure::kConnRefused;
  return ProbeFailure::kTransport;
}

Error CodeError(const beast::error_code& ec) { return errors::New(ec.message()); }

// GET `path` of `base_url`: the connection within `connect`, the exchange
// within `request`.
GetResult Get(const std::string& base_url, std::string_view path, std::chrono::nanoseconds connect,
              std::chrono::nanoseconds request, bool any_status = false) {
  GetResult out;
  const auto target = ParseBase(base_url);
  if (!target) {
    out.failure = ProbeFailure::kTransport;
    out.err = errors::Wrap(target.error(), fmt::format("unusable gateway URL {:?}", base_url));
    return out;
  }
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(target->host, ec);
  if (ec) {
    out.failure = ProbeFailure::kTransport;
    out.err = CodeError(ec);
    return out;
  }
  asio::io_context ioc(1);
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buffer;
  http::request<http::empty_body> req(http::verb::get, path, 11);
  req.set(http::field::host, target->host_header);
  req.set(http::field::connection, "close");
  http::response_parser<http::string_body> parser;
  parser.body_limit(kReadLimit);

  auto fail = [&](const beast::error_code& e, ProbeFailure kind) {
    out.failure = kind;
    out.err = CodeError(e);
  };
  stream.expires_after(connect);
  stream.async_connect(tcp::endpoint(address, static_cast<std::uint16_t>(target->port)), [&](beast::error_code e) {
    if (e) return fail(e, TransportKind(e));
    stream.expires_after(request);
    http::async_write(stream, req, [&](beast::error_code e2, std::size_t) {
      if (e2) return fail(e2, TransportKind(e2));
      http::async_read_header(stream, buffer, parser, [&](beast::error_code e3, std::size_t) {
        if (e3) return fail(e3, TransportKind(e3));
        out.status = static_cast<int>(parser.get().result_int());
        if (out.status != 200 && !any_status) {
          out.failure = ProbeFailure::kBadStatus;
          return;
        }
        http::async_read(stream, buffer, parser, [&](beast::error_code e4, std::size_t) {
          if (e4) return fail(e4, ProbeFailure::kBody);
          out.body = parser.get().body().substr(0, kHealthBodyLimit);
        });
      });
    });
  });
  ioc.run();
  return out;
}

}  // namespace

RouteAnswer ProbeRoute(const std::string& base_url, std::string_view path, std::chrono::nanoseconds connect,
                       std::chrono::nanoseconds request) {
  GetResult got = Get(WithoutTrailingSlashes(base_url), path, connect, request, true);
  // The answer came; a body cut short does not take it back.
  if (got.failure == ProbeFailure::kBody) return RouteAnswer{.failure = ProbeFailure::kNone, .status = got.status};
  return RouteAnswer{.failure = got.failure, .status = got.status, .err = std::move(got.err)};
}

std::string HealthProbe::Diagnostic() const {
  switch (failure) {
    case ProbeFailure::kNone:
      return {};
    case ProbeFailure::kConnRefused:
      return "连接被拒绝（端口未被监听——进程尚未绑定或已退出）";
    case ProbeFailure::kTimeout:
      return fmt::format("连接/响应超时（{} 内 /api/health 未返回头部——通常意味着端口已监听但健康处理被阻塞）",
                         timetext::FormatDuration(budget));
    case ProbeFailure::kTransport:
      return err ? fmt::format("传输层错误：{}", err->Text()) : std::string("传输层错误");
    case ProbeFailure::kBadStatus:
      return fmt::format("已监听但 /api/health 返回 HTTP {}（非 200）", http_status);
    case ProbeFailure::kBody:
      return err ? fmt::format("HTTP 200 但响应体读取失败：{}", err->Text()) : std::string("HTTP 200 但响应体读取失败");
  }
  return {};
}

std::string HealthProbe::DiagnosticCode() const {
  switch (failure) {
    case ProbeFailure::kConnRefused:
      return "conn_refused";
    case ProbeFailure::kTimeout:
      return "timeout";
    case ProbeFailure::kTransport:
      return "transport_error";
    case ProbeFailure::kBadStatus:
      return "bad_status";
    case ProbeFailure::kBody:
      return "body_error";
    case ProbeFailure::kNone:
      break;
  }
  return {};
}

HealthProbe RunHealthProbe(const std::string& base_url, std::chrono::nanoseconds connect,
                           std::chrono::nanoseconds request) {
  GetResult got = Get(WithoutTrailingSlashes(base_url), engine::kHealthRoute, connect, request);
  HealthProbe probe{.failure = got.failure, .http_status = got.status, .err = got.err, .budget = request};
  if (got.failure != ProbeFailure::kNone) return probe;
  probe.ok = true;
  const nlohmann::json body = nlohmann::json::parse(got.body, nullptr, false);
  if (body.is_object()) {
    if (auto it = body.find("crate_name"); it != body.end() && it->is_string()) probe.crate_name = *it;
    if (auto it = body.find("git_sha"); it != body.end() && it->is_string()) probe.git_sha = *it;
    if (auto it = body.find("git_dirty"); it != body.end() && it->is_boolean()) probe.git_dirty = *it;
    if (auto it = body.find("features"); it != body.end() && it->is_array()) {
      for (const auto& f : *it) {
        if (f.is_string()) probe.features.push_back(f.get<std::string>());
      }
    }
  }
  return probe;
}

std::pair<Readiness, HealthProbe> ObserveReadiness(const std::string& base_url, const ProbeBudget& budget) {
  HealthProbe probe = RunHealthProbe(base_url, budget.tcp, budget.http);
  if (!probe.ok) return {Readiness::kNotReady, std::move(probe)};
  if (probe.crate_name != engine::kWebBuildCrateName) return {Readiness::kIncompatible, std::move(probe)};
  const GetResult rest = Get(WithoutTrailingSlashes(base_url), engine::kHealthzRoute, budget.tcp, budget.http);
  if (rest.failure != ProbeFailure::kNone && rest.failure != ProbeFailure::kBadStatus) {
    probe.ok = false;
    probe.failure = ProbeFailure::kTransport;
    probe.err = errors::New(
        "gateway answered /api/health but not /healthz; it stopped serving between the two probes");
    return {Readiness::kNotReady, std::move(probe)};
  }
  if (rest.status == engine::kBootShellStatus) return {Readiness::kBootShell, std::move(probe)};
  return {Readiness::kServing, std::move(probe)};
}

}  // namespace zolt::sidecar
