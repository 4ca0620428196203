#pragma once
// Helpers of the one-shot calls' tests: one engine stand-in, run by the real
// supervisor, shared by the tests of a suite (starting one takes seconds),
// with its scripted replies and announced features put back before each
// test, and the requests it recorded since a mark.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/modules/sidecar/relay/relay_testing.h"
#include "backend/primitives/ascii/ascii.h"

namespace zolt::sidecar::oneshot::testing {

// Every feature the stand-in announces for the memory calls.
inline const std::vector<std::string> kMemoryFeatures = {"memory_cloud_cache_v1", "memory_cloud_sync_v2",
                                                         "memory_delete_all_v1", "memory_governance_overlay_v1"};

// The first value of header `name` (any case) of a recorded request; "" when absent.
inline std::string HeaderValue(const nlohmann::json& request, std::string_view name) {
  for (const auto& pair : request.value("headers", nlohmann::json::array())) {
    if (pair.size() == 2 && ascii::EqualFold(pair[0].get<std::string>(), name)) return pair[1].get<std::string>();
  }
  return "";
}

class SharedEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = new relay::testing::StandinEngine();
    engine_->Start();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    ASSERT_EQ(engine_->Call("DELETE", "/api/standin/routes", ""), 200);
    SetFeatures(kMemoryFeatures);
    mark_ = engine_->Requests().size();
  }

  static relay::testing::StandinEngine& engine() { return *engine_; }
  static sidecar::Supervisor* supervisor() { return &engine_->supervisor(); }

  // Replaces the scripted replies of the routes named (a JSON list).
  static void Script(const nlohmann::json& routes) {
    ASSERT_EQ(engine_->Call("PUT", "/api/standin/routes", nlohmann::json{{"routes", routes}}.dump()), 200);
  }
  static void SetFeatures(const std::vector<std::string>& features) {
    ASSERT_EQ(engine_->Call("PUT", "/api/standin/features", nlohmann::json{{"features", features}}.dump()), 200);
  }

  // The requests recorded since the test began (or since Mark), without the
  // test's own calls to the stand-in's controls.
  std::vector<nlohmann::json> Since() const {
    std::vector<nlohmann::json> out;
    const auto all = engine_->Requests();
    for (std::size_t i = mark_; i < all.size(); ++i) {
      if (!all[i].value("target", "").starts_with("/api/standin/")) out.push_back(all[i]);
    }
    return out;
  }
  void Mark() { mark_ = engine_->Requests().size(); }

  // The recorded requests of the desktop's own calls to `target` (they carry
  // the bearer token; the supervisor's health probes do not).
  std::vector<nlohmann::json> Calls(std::string_view target) const {
    std::vector<nlohmann::json> out;
    for (const auto& request : Since()) {
      if (request.value("target", "") == target && relay::testing::HasHeader(request, "Authorization")) {
        out.push_back(request);
      }
    }
    return out;
  }

 private:
  static inline relay::testing::StandinEngine* engine_ = nullptr;
  std::size_t mark_ = 0;
};

}  // namespace zolt::sidecar::oneshot::testing
