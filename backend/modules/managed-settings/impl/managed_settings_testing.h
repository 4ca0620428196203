#pragma once
// Test-only helpers for the managed settings tests: a root-owned folder for
// files a release build must trust, a counting opener, and a recording audit
// emitter.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/platform/managedtrust/trusted_dir_testing.h"
#include "backend/primitives/auditport/auditport.h"
#include "backend/primitives/datafile/datafile.h"

namespace zolt::managedsettings {

using managedtrust::TrustedDir;

inline void WriteFileForTest(const std::filesystem::path& path, const std::string& data, unsigned mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  std::filesystem::permissions(path, std::filesystem::perms(mode));
}

// The data-file opener, counting its calls.
struct CountingOpener {
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);
  boundedread::Opener Opener() const {
    return [opens = opens](const std::filesystem::path& path) {
      ++*opens;
      return datafile::Open(path);
    };
  }
};

// Installs plain and confirming audit emitters that record what reaches
// them; the confirming one answers `confirm`. Removes both on destruction.
class RecordingAudit {
 public:
  explicit RecordingAudit(bool confirm = true) : confirm_(confirm) {
    auditport::SetEmitter([this](const auditport::Event& e) { Add(e); });
    auditport::SetConfirmedEmitter([this](const auditport::Event& e) {
      Add(e);
      return confirm_.load();
    });
  }
  ~RecordingAudit() {
    auditport::SetEmitter({});
    auditport::SetConfirmedEmitter({});
  }
  void SetConfirm(bool confirm) { confirm_ = confirm; }
  std::vector<auditport::Event> Events() const {
    const std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : Events()) names.push_back(e.name);
    return names;
  }

 private:
  void Add(const auditport::Event& e) {
    const std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::atomic<bool> confirm_;
  mutable std::mutex mu_;
  std::vector<auditport::Event> events_;
};

}  // namespace zolt::managedsettings
