#pragma once
// A page for tests of product-bridge confirmations: records every
// confirmation request it is sent while it is attached.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/modules/sessionmcp/productbridge/confirm.h"

namespace zolt::sessionmcp::productbridge {

struct RecordingPage {
  std::mutex mu;
  std::vector<nlohmann::json> requests;  // Guarded by mu.
  bool attached = true;

  std::function<Confirmations::PageEmit()> Window() {
    return [this]() -> Confirmations::PageEmit {
      if (!attached) return {};
      return [this](const nlohmann::json& request) {
        std::lock_guard lock(mu);
        requests.push_back(request);
      };
    };
  }
  // The request id of the n-th request (from 1), waiting up to 30 s for it.
  std::string WaitRequest(std::size_t n) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mu);
        if (requests.size() >= n) return requests[n - 1]["req_id"];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
};

}  // namespace zolt::sessionmcp::productbridge
