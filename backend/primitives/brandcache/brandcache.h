#pragma once
// The launch brand cache: the product names and logo lockup an organisation's
// hub gave the program, kept in `launch-brand.json` in the agent home so the
// next start shows the right brand before any network answer. Every value is
// cleaned on the way in and out; a value that breaks its rule becomes empty.
// Also holds the process-wide source of "the current hub".

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"

namespace zolt::brandcache {

inline constexpr std::string_view kFileName = "launch-brand.json";
inline constexpr std::size_t kMaxFileBytes = 147'456;      // Accepted on reading.
inline constexpr std::size_t kMaxNameChars = 64;           // Product names, in characters.
inline constexpr std::size_t kMaxLockupBytes = 131'072;
inline constexpr std::size_t kMaxSourceBytes = 512;

struct Snapshot {
  // Display fields.
  std::string product_name{};     // "productName"
  std::string product_name_zh{};  // "productNameZh"
  std::string product_name_en{};  // "productNameEn"
  std::string lockup_data_url{};  // "lockupDataUrl": a data:image/...;base64,... URL.
  // Source fields: references to where the values came from.
  std::string names_from{};       // "namesFrom"
  std::string lockup_from{};      // "lockupFrom"
  std::string hub{};              // "hub": key of the hub the brand was stored for.

  // True when the four display fields are all empty.
  bool Empty() const;
  // A copy with the source fields emptied: what the page may see.
  Snapshot Presentation() const;

  bool operator==(const Snapshot&) const = default;
};

// Every field trimmed and checked: product names at most 64 characters of
// valid UTF-8 without control characters; the lockup at most 128 KiB, a
// "data:image/<subtype>;base64," URL with a payload and no control characters;
// source fields at most 512 bytes of valid UTF-8 without control characters.
Snapshot Sanitize(const Snapshot& snapshot);

// `agent_home` is the agent home directory, asked afresh by the caller for
// each call. Blocking file I/O; any thread. Reads and writes are not locked
// against each other: a reader sees the old or the new whole file.

// <agent_home>/launch-brand.json
std::filesystem::path Path(const std::filesystem::path& agent_home);

// The stored snapshot, cleaned; empty when the file is missing, unreadable,
// not a regular file, over 144 KiB or not a JSON object of text fields.
Snapshot Read(const std::filesystem::path& agent_home);

// Cleans `snapshot` and stores it (creating the agent home 0700 if needed) by
// a uniquely named temporary file renamed over the old one; an empty cleaned
// snapshot removes the file instead (Clear). Returns the file system's error;
// the old file stays when the rename did not happen.
[[nodiscard]] Result<void> Write(const std::filesystem::path& agent_home, const Snapshot& snapshot);

// Removes the file; a missing file is success.
[[nodiscard]] Result<void> Clear(const std::filesystem::path& agent_home);

// Returns the key of the hub that is current now.
using HubProvider = std::function<std::string()>;

// Installs the current-hub provider (empty: none). Atomic; any thread.
void SetCurrentHub(HubProvider provider);
// The installed provider's answer, or empty text when none is installed.
std::string CurrentHub();
// The key stored in Snapshot::hub for a hub base: the base itself, or "none"
// when it is empty.
std::string HubKey(std::string_view hub_base);
// Whether `snapshot` was stored for the current hub: its hub is not empty and
// equals CurrentHub() exactly. Any other snapshot is treated as empty.
bool SameHub(const Snapshot& snapshot);

}  // namespace zolt::brandcache
