#pragma once
// Helpers shared by the journal tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/opjournal/journal.h"
#include "testsupport/child_process.h"

namespace zolt::cliinstall::opjournal::testing {

namespace fs = std::filesystem;

inline const std::string kKeyHash = "5e1f0c4b9a3d2e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f";
inline const std::string kOtherKeyHash = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

inline void WriteBytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// SHA-256 of `bytes` as the system's sha256sum program computes it: a check
// that owes nothing to the code under test.
inline std::string Sha256sum(const fs::path& scratch_dir, std::string_view bytes) {
  const fs::path file = scratch_dir / "sha256sum-input";
  WriteBytes(file, bytes);
  auto child = testsupport::SpawnProgram("/usr/bin/sha256sum", {file.string()}, {.capture_stdout = true});
  if (!child) throw std::runtime_error(child.error().Text());
  auto out = child->ReadStdout();
  if (!out || out->size() < 64) throw std::runtime_error("sha256sum gave no digest");
  fs::remove(file);
  return out->substr(0, 64);
}

inline OperationSnapshot Snap(std::string id, uint64_t seq, std::string state) {
  return OperationSnapshot{.operation_id = std::move(id), .seq = seq, .state = std::move(state),
                           .updated_at = timetext::ParseRFC3339("2024-05-01T10:00:00Z").value().time};
}

// One encoded line with its line feed.
inline std::string Line(const OperationSnapshot& snapshot, const std::string& key_hash = kKeyHash) {
  return EncodeOperationJournalLine(key_hash, snapshot).value() + "\n";
}

inline std::string Lines(const std::vector<OperationSnapshot>& snapshots) {
  std::string bytes;
  for (const auto& snapshot : snapshots) bytes += Line(snapshot);
  return bytes;
}

}  // namespace zolt::cliinstall::opjournal::testing
