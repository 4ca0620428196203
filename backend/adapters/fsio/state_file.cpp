#include "backend/adapters/fsio/state_file.h"

#include <sys/stat.h>

#include <array>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/sys/path.h"

namespace zolt::fsio {

const Error ErrStateFileKept =
    errors::New("state file kept in place: not taken in, not quarantined, not written over this run");
const Error ErrStateFileNewer = errors::New("written by a newer version");

namespace {

constexpr int kQuarantineSlots = 3;

std::string SlotSuffix(int slot) { return slot == 0 ? ".corrupt" : ".corrupt." + std::to_string(slot); }

std::string SlotName(const std::string& path, int slot) { return path + SlotSuffix(slot); }

// "<ErrStateFileKept>: <path>: <detail>", matchable as ErrStateFileKept.
Error KeptError(const std::string& path, const std::string& detail) {
  return errors::WrapText(ErrStateFileKept.Text() + ": " + path + ": " + detail, ErrStateFileKept);
}

}  // namespace

void StateFileLoad::Log(const LogFunc& log) const {
  if (!err.has_value()) return;
  std::vector<std::string> pairs = {"path", path, "err", err->Text()};
  if (copied) {
    pairs.insert(pairs.end(), {"disposition",
                               "copied to quarantine, starting fresh; the original is written over by the next write",
                               "quarantine", quarantined_as});
  } else if (!quarantined_as.empty()) {
    pairs.insert(pairs.end(), {"disposition", "quarantined, starting fresh", "quarantine", quarantined_as});
  } else {
    pairs.insert(pairs.end(),
                 {"disposition", "kept in place, starting fresh in memory; writes refused until an explicit reset or "
                                 "the next run",
                  "kept", kept.has_value() ? kept->Text() : std::string()});
  }
  log(stage + " failed", pairs);
}

StateFileLoad StateFileGuard::Load(const std::filesystem::path& path, std::int64_t limit, std::string_view label,
                                   const ParseFunc& parse) {
  kept_.reset();
  StateFileLoad outcome{.path = path.native()};
  auto data = boundedread::ReadBoundedFile(path, limit, label);
  if (!data.has_value()) {
    const Error& err = data.error();
    if (errors::Is(err, errors::ErrNotExist)) return outcome;
    if (errors::As<boundedread::TooLargeError>(err) != nullptr) return Quarantine(path, nullptr, "read", err);
    kept_ = KeptError(path.native(), "read failed: " + err.Text());
    outcome.stage = "read";
    outcome.err = err;
    outcome.kept = kept_;
    return outcome;
  }
  if (ascii::TrimSpace(*data).empty()) return outcome;
  auto parsed = parse(*data);
  if (parsed.has_value()) return outcome;
  const Error& err = parsed.error();
  if (errors::Is(err, ErrStateFileNewer)) {
    // A newer program wrote it: its content is good, only not ours to read.
    // Moving it aside or writing over it would lose that program's state.
    kept_ = KeptError(path.native(), err.Text());
    outcome.stage = "parse";
    outcome.err = err;
    outcome.kept = kept_;
    return outcome;
  }
  return Quarantine(path, &*data, "parse", err);
}

StateFileLoad StateFileGuard::Quarantine(const std::filesystem::path& path, const std::string* data, std::string stage,
                                         Error cause) {
  StateFileLoad outcome{.path = path.native(), .stage = std::move(stage), .err = std::move(cause)};
  auto keep = [&](const Error& why) {
    kept_ = KeptError(path.native(), why.Text());
    outcome.kept = kept_;
    return outcome;
  };
  auto slot = MakeRoom(path.native());
  if (!slot.has_value()) return keep(slot.error());
  auto moved = MoveFile(path, *slot);
  if (moved.has_value()) {
    outcome.quarantined_as = *slot;
    return outcome;
  }
  Error failure = errors::Wrap(moved.error(), "could not be quarantined");
  if (data != nullptr) {
    auto copied = WriteCopy(*slot, *data);
    if (copied.has_value()) {
      outcome.quarantined_as = *slot;
      outcome.copied = true;
      return outcome;
    }
    failure = errors::WrapText(failure.Text() + "; nor copied there: " + copied.error().Text(), failure);
  }
  return keep(failure);
}

Result<std::string> StateFileGuard::MakeRoom(const std::string& path) {
  int free_slot = kQuarantineSlots - 1;
  for (int slot = 0; slot < kQuarantineSlots; ++slot) {
    auto info = sys::Lstat(SlotName(path, slot));
    if (info.has_value()) continue;
    if (!errors::Is(info.error(), errors::ErrNotExist)) {
      return Fail(errors::Wrap(info.error(), "could not make room to quarantine it"));
    }
    free_slot = slot;
    break;
  }
  for (int slot = free_slot; slot >= 1; --slot) {
    TRY_CTX(MoveFile(SlotName(path, slot - 1), SlotName(path, slot)), "could not make room to quarantine it");
  }
  return SlotName(path, 0);
}

Result<void> StateFileGuard::MoveFile(const std::filesystem::path& from, const std::filesystem::path& to) const {
  return options_.rename ? options_.rename(from, to) : ReplaceFile(from, to);
}

Result<void> StateFileGuard::WriteCopy(const std::filesystem::path& path, std::string_view data) const {
  return options_.write_copy ? options_.write_copy(path, data) : fsio::AtomicWrite(path, data, {.perm = 0600});
}

Result<void> StateFileGuard::Writable() const {
  if (kept_.has_value()) return Fail(*kept_);
  return Ok();
}

Result<void> StateFileGuard::AtomicWrite(const std::filesystem::path& path, std::string_view data,
                                         const AtomicWriteOptions& options) {
  TRY(Writable());
  return fsio::AtomicWrite(path, data, options);
}

Result<void> StateFileGuard::Reset(const std::function<Result<void>()>& fn) {
  std::optional<Error> saved = std::exchange(kept_, std::nullopt);
  Result<void> result = fn();
  if (!result.has_value()) kept_ = std::move(saved);
  return result;
}

Result<void> StateFileGuard::ResetByRemoving(const std::filesystem::path& path) {
  return Reset([&]() -> Result<void> {
    auto removed = sys::Remove(path);
    if (!removed.has_value() && !errors::Is(removed.error(), errors::ErrNotExist)) return removed;
    return Ok();
  });
}

Result<void> StateFileGuard::ResetReloading(const std::filesystem::path& path, std::int64_t limit,
                                            std::string_view label, const ParseFunc& parse, const LogFunc& log,
                                            const std::function<Result<void>()>& fn) {
  if (kept_.has_value()) {
    StateFileLoad outcome = Load(path, limit, label, parse);
    outcome.Log(log);
    if (outcome.kept.has_value()) return Fail(*outcome.kept);
  }
  return fn();
}

Result<std::string> StateFileGuard::QuarantineCopy(const std::filesystem::path& path, std::string_view data) {
  const std::string slot0 = SlotName(path.native(), 0);
  if (auto info = sys::Lstat(slot0);
      info.has_value() && S_ISREG(info->st_mode) && static_cast<std::uint64_t>(info->st_size) == data.size()) {
    auto held = boundedread::ReadBoundedFile(slot0, info->st_size, sys::BaseName(slot0));
    if (held.has_value() && *held == data) return slot0;
  }
  auto copy = [&]() -> Result<std::string> {
    std::string slot = TRY(MakeRoom(path.native()));
    TRY(WriteCopy(slot, data));
    return slot;
  };
  auto copied = copy();
  if (copied.has_value()) return copied;
  kept_ = KeptError(path.native(),
                    "taken in only in part, and could not be copied to quarantine: " + copied.error().Text());
  return Fail(*kept_);
}

bool IsStateFileQuarantineName(std::string_view name, int slots) {
  for (int slot = 0; slot < slots; ++slot) {
    const std::string suffix = SlotSuffix(slot);
    if (name.ends_with(suffix)) return name.size() > suffix.size();
  }
  return false;
}

}  // namespace zolt::fsio
