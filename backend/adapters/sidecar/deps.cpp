#include "backend/adapters/sidecar/deps.h"

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "backend/adapters/sidecar/digest.h"
#include "backend/adapters/sidecar/elfdeps/elf_deps.h"
#include "backend/contract/errors/panic.h"

namespace zolt::sidecar {
namespace {

class ElfDependencyChecker final : public KernelDependencyChecker {
 public:
  Result<std::vector<std::string>> MissingDependencies(const std::string& binary,
                                                       const std::vector<std::string>& env) override {
    return elfdeps::MissingElfLibraries(binary, env);
  }
};

// The installed checker: process-wide, because the platform decides how
// executables are examined, not the supervisor.
struct DepsState {
  std::mutex checker_mu;
  std::shared_ptr<KernelDependencyChecker> checker = NewElfDependencyChecker();  // Guarded by checker_mu.
};

DepsState& State() {
  static DepsState state;
  return state;
}

// The value of the first entry named `name` (letter case ignored).
std::string EnvAssignment(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    const std::size_t eq = entry.find('=');
    if (eq != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < eq && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(entry[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return entry.substr(eq + 1);
  }
  return {};
}

}  // namespace

std::shared_ptr<KernelDependencyChecker> NewElfDependencyChecker() { return std::make_shared<ElfDependencyChecker>(); }

std::shared_ptr<KernelDependencyChecker> InstallKernelDependencyChecker(
    std::shared_ptr<KernelDependencyChecker> checker) {
  DepsState& state = State();
  const std::lock_guard lock(state.checker_mu);
  std::swap(state.checker, checker);
  return checker;
}

KernelDepsReport KernelDependencyCheck::Check(const std::string& binary, const std::vector<std::string>& env) {
  DepsState& state = State();
  std::shared_ptr<KernelDependencyChecker> checker;
  {
    const std::lock_guard lock(state.checker_mu);
    checker = state.checker;
  }
  KernelDepsReport report{.binary = binary};
  if (!checker || binary.empty()) return report;
  const Result<FileIdentity> identity = StatIdentity(binary);
  if (!identity) {
    report.err = identity.error();
    return report;
  }
  // The search variables of the engine's environment decide the answer too.
  std::string key;
  for (const std::string& part : {binary, std::to_string(identity->mtime_ns), std::to_string(identity->size),
                                  EnvAssignment(env, "PATH"), EnvAssignment(env, "LD_LIBRARY_PATH")}) {
    key += part;
    key += '\0';
  }
  const std::lock_guard lock(mu_);
  if (!memo_key_.empty() && key == memo_key_) return memo_;
  try {
    auto missing = checker->MissingDependencies(binary, env);
    if (missing) {
      report.missing = std::move(*missing);
    } else {
      report.err = missing.error();
    }
  } catch (...) {
    report.err = Error(fmt::format("dependency self-check panicked: {}", CatchCurrent().value.Text()));
  }
  if (!report.err && report.missing.empty()) {
    memo_key_ = key;
    memo_ = report;
  } else {
    memo_key_.clear();
  }
  return report;
}

}  // namespace zolt::sidecar
