#pragma once
// The workspace authority: binds one runtime session of the engine to one
// directory, known by its path and its identity, and afterwards answers
// questions about that directory only for the exact reference of a live
// binding, and only while the directory, the owner and the permission policy
// still agree.
//
//   Confirm         after the user confirmed the folder; returns a binding
//                   signed with the device key.
//   Restore         without asking, by re-validating a binding this device
//                   signed earlier.
//   ActivateNative  without asking or signing, for a native session whose
//                   folder the engine's runtime states.
//
// Bindings live in memory for the life of the service. Thread-safety: every
// member may be called from any thread at once.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/adapters/workspaceauthority/directory.h"
#include "backend/adapters/workspaceauthority/records.h"
#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sys/root.h"

namespace zolt::workspaceauthority {

// The device key, opened for one signature or verification.
class Signer {
 public:
  virtual ~Signer() = default;
  // Wipes the key from memory.
  virtual void Destroy() = 0;
  // The Ed25519 public key (32 bytes) as unpadded standard base64.
  virtual std::string PublicKey() = 0;
  // The Ed25519 signature (64 bytes) of `message` as unpadded standard base64.
  virtual Result<std::string> Sign(std::string_view message) = 0;
};

// Gives back a runtime lease. Its error is ignored by the service.
using LeaseRelease = std::function<Result<void>()>;

// Each member may be left empty. Without `confirm` or `open_signer` nothing
// can be confirmed, and without `open_signer` nothing restored
// (ErrAuthorityUnavailable); without `runtime_lease` no lease is taken; without
// `allowed` every directory is allowed.
struct Options {
  // Asks the user whether to bind the session to the candidate folder.
  // Called without the service's lock.
  std::function<Result<bool>(const ctx::Context&, const ConfirmRequest&)> confirm;
  // Opens the device key. Called without the lock.
  std::function<Result<std::unique_ptr<Signer>>(const ctx::Context&)> open_signer;
  // Takes a lease that a bound entry holds until it is closed. Called without
  // the lock; its release function is called with the lock held.
  std::function<Result<LeaseRelease>(const ctx::Context&)> runtime_lease;
  // Whether the permission policy lets a bound session read in `path`. Called
  // with the lock held: it must not call into the service.
  std::function<bool(const std::string& path)> allowed;
};

// The service as the session import port sees it.
class Port {
 public:
  virtual ~Port() = default;
  virtual Result<Reference> ActivateNative(const ctx::Context& context, const RuntimeStatement& statement) = 0;
  virtual Result<Binding> Confirm(const ctx::Context& context, const ConfirmRequest& request) = 0;
  virtual Result<Binding> Restore(const ctx::Context& context, const RestoreRequest& request) = 0;
};

// `context` with `owner` attached; Confirm, Restore and ActivateNative take
// their owner from there.
ctx::Context WithOwner(const ctx::Context& context, Owner owner);

class Service final : public Port {
 public:
  // At most this many entries are registered at once.
  static constexpr std::size_t kMaxEntries = 256;

  explicit Service(Options options);
  ~Service() override;  // Closes every entry, as Close does.
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds after the user's confirmation and returns the signed binding.
  // Blocks while the user is asked; a second call meanwhile fails at once with
  // ErrAuthorityBusy. Errors: the records' errors, the context's own, or the
  // prompt's own.
  Result<Binding> Confirm(const ctx::Context& context, const ConfirmRequest& request) override;
  // Re-validates a binding this device signed; returns it unchanged. A binding
  // made for another revocation generation of the owner is refused.
  Result<Binding> Restore(const ctx::Context& context, const RestoreRequest& request) override;
  // Binds a native session to its stated folder and returns the reference.
  Result<Reference> ActivateNative(const ctx::Context& context, const RuntimeStatement& statement) override;

  // The bound directory's path, or the empty text when `reference` and `cwd`
  // do not name a live, unchanged binding.
  std::string WorkspaceCwd(const Reference& reference, std::string_view cwd);
  // Opens a regular file inside the bound directory for reading.
  Result<sys::File> OpenReadable(const Reference& reference, std::string_view cwd, std::string_view path);
  // Opens a sub-directory of the bound directory as a confined handle.
  // `target` must be absolute and lie strictly beneath the directory.
  Result<sys::Root> OpenPreviewRoot(const Reference& reference, std::string_view cwd, std::string_view target);

  // Closes every entry (handles closed, leases released) and refuses all later
  // work. Later calls do nothing.
  void Close();

  struct Entry;

 private:
  // Registers a new entry for `attempt` (already valid) and `owner`.
  Result<std::shared_ptr<Entry>> Begin(const Attempt& attempt, const Owner& owner);
  bool CurrentLocked(const Entry& entry) const;
  Result<void> Check(const ctx::Context& context, const Entry& entry);
  Result<void> RetainRuntime(const ctx::Context& context, Entry& entry);
  Result<void> Install(const ctx::Context& context, Entry& entry, Directory& directory, const Binding& binding);
  void DiscardRuntime(const Entry& entry);
  // The installed entry that `reference` and `cwd` name, checked as current;
  // null otherwise. Lock held.
  Entry* GateLocked(const Reference& reference, std::string_view cwd);

  const Options options_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // Guarded by mu_.
  bool closed_ = false;                                    // Guarded by mu_.
  std::atomic<bool> confirming_{false};                    // The one confirmation slot.
};

}  // namespace zolt::workspaceauthority
