#pragma once
// A temporary agent home for one test: a fresh directory holding `home/` (set as
// HOME while the object lives) and `home/.zolt/agent` (set as ZOLT_AGENT_DIR).
// Removed with everything in it on destruction. Thread-safety: one test thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::testsupport {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& agent_home() const { return agent_home_; }

  // Writes `content` to `relative` under the agent home (parents created) and
  // returns the full path.
  std::filesystem::path Write(std::string_view relative, std::string_view content) const;
  // The whole content of a file, or nullopt when it cannot be read.
  static std::optional<std::string> Read(const std::filesystem::path& path);

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path agent_home_;
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_agent_dir_;
};

}  // namespace zolt::testsupport
