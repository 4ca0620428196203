#include "backend/primitives/fsretry/fsretry.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "backend/primitives/sys/path.h"

namespace zolt::fsretry {
namespace {

using namespace std::chrono_literals;

constexpr Wait kStandardSchedule[] = {2ms, 4ms, 6ms, 8ms, 10ms, 12ms, 14ms, 16ms, 18ms};

// The test seams. `active` keeps the common path free of the lock.
struct Seams {
  std::atomic<bool> active{false};
  std::mutex mu;
  WaitHookForTest::Hook wait;  // Guarded by mu.
  FaultForTest::Fault fault;   // Guarded by mu.
};

// Process-wide like the free functions they hook.
Seams& TestSeams() {
  static Seams seams;
  return seams;
}

template <typename Fn>
void SetSeam(Fn Seams::*slot, std::type_identity_t<Fn> fn) {
  Seams& seams = TestSeams();
  std::lock_guard lock(seams.mu);
  seams.*slot = std::move(fn);
  seams.active.store(seams.wait || seams.fault, std::memory_order_release);
}

void Sleep(std::string_view op, const std::string& path, Wait wait) {
  Seams& seams = TestSeams();
  if (seams.active.load(std::memory_order_acquire)) {
    WaitHookForTest::Hook hook;
    {
      std::lock_guard lock(seams.mu);
      hook = seams.wait;
    }
    if (hook) {
      hook(op, path, wait);
      return;
    }
  }
  std::this_thread::sleep_for(wait);
}

std::optional<Error> Injected(std::string_view op, const std::string& path) {
  Seams& seams = TestSeams();
  if (!seams.active.load(std::memory_order_acquire)) return std::nullopt;
  FaultForTest::Fault fault;
  {
    std::lock_guard lock(seams.mu);
    fault = seams.fault;
  }
  return fault ? fault(op, path) : std::nullopt;
}

// A process-wide set of path texts, exactly as callers gave them.
class PathSet {
 public:
  bool Contains(const std::string& path) {
    std::lock_guard lock(mu_);
    return paths_.contains(path);
  }
  void Insert(const std::string& path) {
    std::lock_guard lock(mu_);
    paths_.insert(path);
  }
  void Erase(const std::string& path) {
    std::lock_guard lock(mu_);
    paths_.erase(path);
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> paths_;  // Guarded by mu_.
};

// Paths OpenTracked has opened before. Per process: any caller may open a path
// another caller opened.
PathSet& TrackedPaths() {
  static PathSet set;
  return set;
}

// Paths OpenExpectedPaced last found missing; per process, as above.
PathSet& MissingPaths() {
  static PathSet set;
  return set;
}

bool IsMissing(const Error& err) { return errors::Is(err, errors::ErrNotExist); }

// There is no lasting replace refusal on Linux apart from a busy entry:
// rename(2) replaces a file that readers hold open, and EACCES or EPERM are
// real permission failures that waiting does not cure.
bool IsRefusedReplace(const Error& err) { return IsSharingViolation(err); }

template <typename T, typename Attempt, typename Retry, typename Proceed>
Result<T> RetryLoop(std::span<const Wait> waits, std::string_view op, const std::string& path, Attempt&& attempt,
                    Retry&& retry, Proceed&& proceed) {
  Result<T> result = attempt();
  for (const Wait wait : waits) {
    if (result.has_value() || !retry(result.error())) break;
    Sleep(op, path, wait);
    if (!proceed()) break;
    result = attempt();
  }
  return result;
}

constexpr auto kAlways = [] { return true; };

// One open for reading. A FIFO or device at the path must not make the open
// wait: callers that refuse such entries need the descriptor to see what it is.
Result<sys::File> OpenShared(const std::string& path) {
  if (auto fault = Injected("open", path)) {
    return Fail(Error(std::make_shared<const PathError>("open", path, *fault)));
  }
  return sys::OpenWithoutWaiting(path, O_RDONLY);
}

Result<void> RenameOnce(const std::string& from, const std::string& to) {
  if (auto fault = Injected("rename", from)) return Fail(errors::Make<sys::LinkError>("rename", from, to, *fault));
  return sys::Rename(from, to);
}

Update::FileState CurrentState(const std::string& path) {
  auto info = sys::Stat(path);
  if (!info) return IsMissing(info.error()) ? Update::FileState{false, 0, {}} : Update::FileState{};
  return Update::FileState{true, static_cast<std::int64_t>(info->st_size), info->st_mtim};
}

}  // namespace

std::span<const Wait> StandardSchedule() { return kStandardSchedule; }

bool IsSharingViolation(const Error& err) { return errors::HasErrno(err, {EBUSY, ETXTBSY}); }

Result<sys::File> Open(const std::filesystem::path& path) {
  const std::string& p = path.native();
  return RetryLoop<sys::File>(
      kStandardSchedule, "open", p, [&] { return OpenShared(p); }, IsSharingViolation, kAlways);
}

Result<sys::File> OpenTracked(const std::filesystem::path& path) {
  const std::string& p = path.native();
  const bool tracked = TrackedPaths().Contains(p);
  auto retry = [&](const Error& err) { return IsSharingViolation(err) || (tracked && IsMissing(err)); };
  Result<sys::File> result =
      RetryLoop<sys::File>(kStandardSchedule, "open", p, [&] { return OpenShared(p); }, retry, kAlways);
  if (!result.has_value() && IsMissing(result.error())) {
    TrackedPaths().Erase(p);
  } else {
    TrackedPaths().Insert(p);
  }
  return result;
}

Result<sys::File> OpenExpectedPaced(const std::filesystem::path& path, std::span<const Wait> waits) {
  const std::string& p = path.native();
  const bool was_missing = MissingPaths().Contains(p);
  auto retry = [&](const Error& err) { return IsSharingViolation(err) || (!was_missing && IsMissing(err)); };
  Result<sys::File> result = RetryLoop<sys::File>(waits, "open", p, [&] { return OpenShared(p); }, retry, kAlways);
  if (!result.has_value() && IsMissing(result.error())) {
    MissingPaths().Insert(p);
  } else {
    MissingPaths().Erase(p);
  }
  return result;
}

Result<void> RetrySharingOpen(const std::filesystem::path& path, const std::function<Result<void>()>& operation) {
  auto retry = [](const Error& err) {
    const auto* path_error = errors::As<PathError>(err);
    return path_error != nullptr && path_error->op == "open" && IsSharingViolation(path_error->err);
  };
  return RetryLoop<void>(kStandardSchedule, "open", path.native(), operation, retry, kAlways);
}

Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename(2) is both the replacing move and the replace that readers holding
  // the old file do not block, so every target takes the same path.
  return RetryLoop<void>(
      kStandardSchedule, "rename", from.native(), [&] { return RenameOnce(from.native(), to.native()); },
      IsRefusedReplace, kAlways);
}

Result<void> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto attempt = [&]() -> Result<void> {
    if (auto fault = Injected("rename-noreplace", from.native())) {
      return Fail(errors::Make<sys::LinkError>("rename", from.native(), to.native(), *fault));
    }
    return sys::RenameNoReplace(from, to);
  };
  return RetryLoop<void>(kStandardSchedule, "rename", from.native(), attempt, IsSharingViolation, kAlways);
}

Result<void> RemovePaced(const std::filesystem::path& path, std::span<const Wait> waits) {
  auto attempt = [&]() -> Result<void> {
    if (auto fault = Injected("remove", path.native())) {
      return Fail(Error(std::make_shared<const PathError>("remove", path.native(), *fault)));
    }
    return sys::Remove(path);
  };
  return RetryLoop<void>(waits, "remove", path.native(), attempt, IsRefusedReplace, kAlways);
}

bool Update::FileState::operator==(const FileState& other) const {
  return size != -1 && other.size != -1 && exists == other.exists && size == other.size &&
         mod.tv_sec == other.mod.tv_sec && mod.tv_nsec == other.mod.tv_nsec;
}

Result<sys::File> Update::OpenExisting(const std::filesystem::path& path) {
  const std::string& p = path.native();
  auto retry = [](const Error& err) { return IsSharingViolation(err) || IsMissing(err); };
  Result<sys::File> result =
      RetryLoop<sys::File>(kStandardSchedule, "open", p, [&] { return OpenShared(p); }, retry, kAlways);
  path_ = sys::CleanPath(p);
  opened_ = true;
  read_ = FileState{};
  if (!result.has_value()) {
    if (IsMissing(result.error())) read_ = FileState{false, 0, {}};
  } else if (auto info = result->Stat()) {
    read_ = FileState{true, static_cast<std::int64_t>(info->st_size), info->st_mtim};
  }
  return result;
}

Result<void> Update::Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto proceed = [&] {
    if (!opened_) return true;
    return sys::CleanPath(to.native()) == path_ && CurrentState(to.native()) == read_;
  };
  return RetryLoop<void>(
      kStandardSchedule, "rename", from.native(), [&] { return RenameOnce(from.native(), to.native()); },
      IsRefusedReplace, proceed);
}

WaitHookForTest::WaitHookForTest(Hook hook) { SetSeam(&Seams::wait, std::move(hook)); }
WaitHookForTest::~WaitHookForTest() { SetSeam(&Seams::wait, nullptr); }
FaultForTest::FaultForTest(Fault fault) { SetSeam(&Seams::fault, std::move(fault)); }
FaultForTest::~FaultForTest() { SetSeam(&Seams::fault, nullptr); }

}  // namespace zolt::fsretry
