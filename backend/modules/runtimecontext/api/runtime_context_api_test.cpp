#include "backend/modules/runtimecontext/api/runtime_context_api.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

namespace zolt::runtimecontext {
namespace {

TEST(RuntimeContextAPI, EmptyUntilASnapshotFunctionIsInstalledThenTheAmbientText) {
  RuntimeContextAPI api;
  EXPECT_EQ(api.AgentContext(), "");

  std::atomic<int> reads{0};
  const Snapshot snapshot{.sections = {{.id = "deployment",
                                        .signals = {{.key = "deployment.name", .value = "staging"},
                                                    {.key = "deployment.secret", .value = "x", .scope = "on_request"}}}}};
  api.SetSnapshotProvider([&](const ctx::Context& c) {
    EXPECT_FALSE(c.Done());
    ++reads;
    return snapshot;
  });
  const std::string text = api.AgentContext();
  EXPECT_EQ(text, Render(snapshot, false));
  EXPECT_NE(text.find("\n- deployment.name: staging\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("deployment.secret"), std::string::npos) << "the page gets the ambient audience";
  EXPECT_EQ(reads.load(), 1);

  api.SetSnapshotProvider(nullptr);
  EXPECT_EQ(api.AgentContext(), "");
}

}  // namespace
}  // namespace zolt::runtimecontext
