#include "backend/adapters/sidecar/spawnenv/caller_identity.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zolt::sidecar::spawnenv {
namespace {

const std::vector<std::string> kAllow = {"http://127.0.0.1:7/mcp"};

std::vector<std::string> Fields(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("field_" + std::to_string(i));
  return out;
}

TEST(SpawnEnvCallerIdentity, TheConfigurationIsAllOrNothing) {
  struct Case {
    std::string name;
    std::string secret;
    std::string audience;
    std::vector<std::string> allowlist;
    std::vector<std::string> fields;
    EnvList want;
  };
  const std::string full_allow = "ZOLT_DESKTOP_MCP_CALLER_IDENTITY_ALLOWLIST=http://127.0.0.1:7/mcp";
  const std::vector<Case> cases = {
      {"query", "s", "http://127.0.0.1:7/mcp?x=1", kAllow, {}, {}},
      {"fragment", "s", "http://127.0.0.1:7/mcp#f", kAllow, {}, {}},
      {"userinfo", "s", "http://u:p@127.0.0.1:7/mcp", kAllow, {}, {}},
      {"non-loopback host", "s", "http://10.0.0.1:7/mcp", kAllow, {}, {}},
      {"ftp", "s", "ftp://127.0.0.1:7/mcp", kAllow, {}, {}},
      {"empty path", "s", "http://127.0.0.1:7", kAllow, {}, {}},
      {"blank secret", " ", "http://127.0.0.1:7/mcp", kAllow, {}, {}},
      {"comma in the allowlist", "s", "http://127.0.0.1:7/mcp", {"http://127.0.0.1:7/a,b"}, {}, {}},
      {"localhost in capitals with a trailing dot",
       " s ",
       "http://LOCALHOST.:7/mcp",
       {" http://[::1]:7/x ", "", "http://[::1]:7/x", "http://127.0.0.2:8/y"},
       {"trace_id", "trace_id", " session "},
       {"ZOLT_DESKTOP_MCP_CALLER_IDENTITY_SECRET=s",
        "ZOLT_DESKTOP_MCP_CALLER_IDENTITY_AUDIENCE=http://LOCALHOST.:7/mcp",
        "ZOLT_DESKTOP_MCP_CALLER_IDENTITY_ALLOWLIST=http://[::1]:7/x,http://127.0.0.2:8/y",
        "ZOLT_DESKTOP_MCP_CALLER_CONTEXT_FIELDS=trace_id,session"}},
      {"33 context fields",
       "s",
       "http://127.0.0.1:7/mcp",
       kAllow,
       Fields(33),
       {"ZOLT_DESKTOP_MCP_CALLER_IDENTITY_SECRET=s", "ZOLT_DESKTOP_MCP_CALLER_IDENTITY_AUDIENCE=http://127.0.0.1:7/mcp",
        full_allow}},
      {"a capital letter in a field",
       "s",
       "http://127.0.0.1:7/mcp",
       kAllow,
       {"Trace"},
       {"ZOLT_DESKTOP_MCP_CALLER_IDENTITY_SECRET=s", "ZOLT_DESKTOP_MCP_CALLER_IDENTITY_AUDIENCE=http://127.0.0.1:7/mcp",
        full_allow}},
      {"a leading underscore",
       "s",
       "http://127.0.0.1:7/mcp",
       kAllow,
       {"_x"},
       {"ZOLT_DESKTOP_MCP_CALLER_IDENTITY_SECRET=s", "ZOLT_DESKTOP_MCP_CALLER_IDENTITY_AUDIENCE=http://127.0.0.1:7/mcp",
        full_allow}},
  };
  const EnvList inherited = {"ZOLT_DESKTOP_MCP_CALLER_IDENTITY_SECRET=old", "zolt_desktop_mcp_caller_context_fields=x"};
  for (const Case& c : cases) {
    const CallerIdentityConfig config = NormalizedCallerIdentity(c.secret, c.audience, c.allowlist, c.fields);
    EXPECT_EQ(DaemonEnvWithDesktopMcpCallerIdentity(inherited, config), c.want) << c.name;
  }
  EXPECT_EQ(Fields(32).size(), NormalizeDesktopMcpCallerContextFields(Fields(32))->size());
}

}  // namespace
}  // namespace zolt::sidecar::spawnenv
