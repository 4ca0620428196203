// A signed "tools/call" with 1 MiB of arguments through the session MCP
// server's loopback route (boundary, body read, decode, arguments digest,
// HMAC check, replay memory, gates, routing to a tool that answers "ok"),
// against decoding the same request body alone (x_parse_only), so the ratio
// shows what the call path adds to reading the request.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "backend/modules/managed-settings/impl/managed_settings.h"
#include "backend/modules/sessionmcp/server/server.h"
#include "backend/primitives/applog/level.h"
#include "backend/primitives/canonjson/decode.h"
#include "bench/support/die.h"
#include "bench/support/interleaved.h"
#include "testsupport/mcpclient/mcpclient.h"
#include "testsupport/temp_home.h"

namespace {

using namespace zolt;
using sessionmcp::server::SessionMcpServer;

// Arguments of about 1 MiB: many keys, nested values and numbers, which the
// canonical digest must sort and keep as written.
std::string BigArguments() {
  nlohmann::json args = nlohmann::json::object();
  for (int i = 0; args.dump().size() < (1 << 20) - 4096; ++i) {
    args["k" + std::to_string(i * 7919 % 100003)] = {{"text", std::string(200, 'a' + i % 26)}, {"n", i}, {"f", 1.5}};
  }
  return args.dump();
}

void BM_SignedToolCallOf1MiB(benchmark::State& state) {
  testsupport::TempHome home;
  managedsettings::ManagedSettings policy({.default_path = home.Write("managed-settings.json", "{}")});
  std::string secret, audience;
  SessionMcpServer server({.caller_identity_sink = [&](std::string_view s, std::string_view a, const auto&, const auto&) {
                             if (!s.empty()) secret = s, audience = a;
                           },
                           .policy = &policy,
                           .agent_dir = home.agent_home()});
  server.InjectTool({.descriptor = {.name = "echo"},
                     .call = [](const ctx::Context&, std::string_view) -> Result<std::string> { return "ok"; }});
  const auto url = server.Start(ctx::Context::Background());
  if (!url) bench::Die("the server did not start");
  const std::string arguments = BigArguments();
  testsupport::McpClient client(*url);
  testsupport::CallerSigner signer{.secret = secret, .audience = audience};
  const auto signed_body = [&] {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" +
           testsupport::SignedToolCallParams(signer, "echo", arguments) + "}";
  };
  // The baseline decodes the body the call before it sent.
  std::string last = signed_body();
  bench::Interleaved(
      state, "parse_only",
      [&] {
        // Each call needs a fresh nonce, signed outside the timed part.
        const std::string body = signed_body();
        last = body;
        return bench::TimeNs([&] {
          const auto reply = client.Post(body);
          if (reply.status != 200 || reply.body.find(R"("isError":false)") == std::string::npos) {
            bench::Die("the call failed");
          }
        });
      },
      [&] {
        return bench::TimeNs([&] {
          auto decoded = canonjson::DecodeStrict(last, {.keep_number_literals = true});
          benchmark::DoNotOptimize(decoded);
        });
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * arguments.size()));
  server.Stop();
}
BENCHMARK(BM_SignedToolCallOf1MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
