#pragma once
// The proxy legs of the desktop's own HTTP clients: the proxy managed policy
// locks, and the user's global proxy from settings.json read through a cache
// keyed on the file's size, modification time and the save counter, because
// the chain asks for it on every request.
//
// Thread-safety: any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "backend/contract/errors/result.h"

namespace zolt::sidecar::providerproxy {

class userProxyCache {
 public:
  using ReadFunc = std::function<Result<std::string>()>;
  using GenerationFunc = std::function<std::uint64_t()>;
  userProxyCache(std::filesystem::path path, ReadFunc read, GenerationFunc generation);

  // The global proxy text ("" = none); a failed read keeps the last good
  // value, with one warning per run of failures. Never holds the lock while
  // reading the file.
  std::string get();

 private:
  const std::filesystem::path path_;
  const ReadFunc read_;
  const GenerationFunc generation_;

  std::mutex mu_;
  bool valid_ = false;                               // Guarded by mu_.
  std::int64_t size_ = 0;                            // Guarded by mu_.
  std::filesystem::file_time_type mod_time_{};       // Guarded by mu_.
  std::uint64_t gen_ = 0;                            // Guarded by mu_.
  std::string value_{};                              // Guarded by mu_.
  std::string good_{};                               // Guarded by mu_.
  bool failing_ = false;                             // Guarded by mu_.
};

// Installs the governed locked proxy as the managed leg of the desktop's
// proxy chain and the user's global proxy (through a userProxyCache of
// `agent_home`) as its user leg. Run once at boot.
void WireDesktopEgressProxy(const std::filesystem::path& agent_home);
void wireDesktopUserProxy(const std::filesystem::path& agent_home);

}  // namespace zolt::sidecar::providerproxy
