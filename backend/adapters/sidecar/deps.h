#pragma once
// Which shared libraries of the engine executable the system loader will not
// find, checked before each start so that an engine that dies for want of a
// library can be told apart and the library named. Any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/contract/errors/result.h"

namespace zolt::sidecar {

// The last check of the libraries the engine executable needs.
struct KernelDepsReport {
  std::string binary{};
  std::vector<std::string> missing{};  // As the executable names them, in its order.
  std::optional<Error> err{};          // Why the check could not run; then nothing is missing.
};

class KernelDependencyChecker {
 public:
  virtual ~KernelDependencyChecker() = default;
  // The libraries `binary` needs that the loader will not find when the
  // binary starts with environment `env` ("NAME=value" entries).
  virtual Result<std::vector<std::string>> MissingDependencies(const std::string& binary,
                                                               const std::vector<std::string>& env) = 0;
};

// The checker of ELF executables (installed from the start).
std::shared_ptr<KernelDependencyChecker> NewElfDependencyChecker();

// Replaces the process's checker; null removes it. Returns the previous one.
std::shared_ptr<KernelDependencyChecker> InstallKernelDependencyChecker(
    std::shared_ptr<KernelDependencyChecker> checker);

// The dependency check of one supervisor's engine starts, with the memo of
// its last clean report. Thread-safety: any thread; concurrent checks run one
// after another.
class KernelDependencyCheck {
 public:
  // Checks `binary` for `env` with the installed checker. Without a checker
  // or a path: nothing missing. A clean answer (nothing missing, no error) is
  // remembered for the executable's path, modification time and size and the
  // library search variables, so repeated starts of one engine examine the
  // file once. A panic of the checker becomes the report's error
  // "dependency self-check panicked: ...".
  KernelDepsReport Check(const std::string& binary, const std::vector<std::string>& env);

 private:
  std::mutex mu_;          // Held across a whole check.
  std::string memo_key_;   // Guarded by mu_.
  KernelDepsReport memo_;  // Guarded by mu_.
};

}  // namespace zolt::sidecar
