#include "backend/appwiring/apphost/native_host.h"

#include <memory>

#include "backend/adapters/nativehost/listener.h"
#include "backend/adapters/nativehost/service.h"
#include "backend/adapters/nativehost/wire.h"
#include "backend/primitives/applog/logger.h"

namespace zolt::apphost {
namespace {

struct NativeHost {
  std::shared_ptr<nativehost::Service> service;
  std::unique_ptr<nativehost::Listener> listener;
};

// Never destroyed: launches handed to supervisors refer to the service, and
// supervisor tasks may outlive every App of the process.
NativeHost& ProcessNativeHost() {
  static NativeHost* host = [] {
    auto* made = new NativeHost();
    // Recursive governance is on for every engine of this program.
    made->service = nativehost::WireRecursiveNativeHost({.options = {}, .recursive_enabled = [] { return true; },
                                                         .identity = {}})
                        .service;
    if (auto listener = nativehost::Listener::Start(*made->service, {}); listener) {
      made->listener = std::move(*listener);
    } else {
      applog::For("nativehost").Error("native host listener failed; engines start ungoverned",
                                      {{"err", listener.error()}});
    }
    return made;
  }();
  return *host;
}

}  // namespace

void wireRecursiveNativeHost(sidecar::Supervisor& supervisor) {
  NativeHost& host = ProcessNativeHost();
  if (!host.listener) return;
  supervisor.SetNativeHostAuthority(host.service);
}

}  // namespace zolt::apphost
