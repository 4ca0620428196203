#include "backend/adapters/cliinstall/opjournal/test_seams.h"

#include "backend/adapters/cliinstall/opjournal/internal.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace zolt::cliinstall::opjournal {
namespace {

// The installed seams. Tests install them before operations start; the
// atomic flags keep the production path to one load.
std::mutex g_seam_mu;
std::shared_ptr<const KillPointHook> g_kill_hook;   // Guarded by g_seam_mu.
std::shared_ptr<const AppendFault> g_append_fault;  // Guarded by g_seam_mu.
std::atomic<bool> g_kill_hook_set{false};
std::atomic<bool> g_append_fault_set{false};

template <typename Fn>
void Install(std::shared_ptr<const Fn>& slot, std::atomic<bool>& set, Fn fn) {
  std::lock_guard<std::mutex> guard(g_seam_mu);
  slot = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
  set.store(slot != nullptr);
}

template <typename Fn>
Fn Current(const std::shared_ptr<const Fn>& slot) {
  std::lock_guard<std::mutex> guard(g_seam_mu);
  return slot ? *slot : Fn();
}

}  // namespace

void KillPointForTest(std::string_view point, std::string_view detail) {
  if (!g_kill_hook_set.load()) return;
  std::shared_ptr<const KillPointHook> hook;
  {
    std::lock_guard<std::mutex> guard(g_seam_mu);
    hook = g_kill_hook;
  }
  // Called outside the seam lock: a hook may block until the process is killed.
  if (hook) (*hook)(point, detail);
}

std::optional<Error> internal::AppendFaultFor(std::string_view journal_path,
                                    const opsnapshot::OperationSnapshot& snapshot) {
  if (!g_append_fault_set.load()) return std::nullopt;
  std::shared_ptr<const AppendFault> fault;
  {
    std::lock_guard<std::mutex> guard(g_seam_mu);
    fault = g_append_fault;
  }
  return fault ? (*fault)(journal_path, snapshot) : std::nullopt;
}

KillPointHookForTest::KillPointHookForTest(KillPointHook hook) : saved_(Current(g_kill_hook)) {
  Install(g_kill_hook, g_kill_hook_set, std::move(hook));
}

KillPointHookForTest::~KillPointHookForTest() {
  Install(g_kill_hook, g_kill_hook_set, std::move(saved_));
}

AppendFaultForTest::AppendFaultForTest(AppendFault fault) : saved_(Current(g_append_fault)) {
  Install(g_append_fault, g_append_fault_set, std::move(fault));
}

AppendFaultForTest::~AppendFaultForTest() {
  Install(g_append_fault, g_append_fault_set, std::move(saved_));
}

}  // namespace zolt::cliinstall::opjournal
