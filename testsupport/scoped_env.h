#pragma once
// Environment variables set or unset for one test (or one scope of it) and put
// back as they were afterwards. Thread-safety: one test thread; the environment
// belongs to the whole process.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zolt::testsupport {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Shorthand for one Set.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  // Undoes the changes newest first, so a name set twice ends with the value
  // it had before the first Set.
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or unsets it for nullopt.
  void Set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zolt::testsupport
