#include "backend/adapters/workspaceauthority/service.h"

#include <any>
#include <optional>
#include <utility>

#include "backend/adapters/workspaceauthority/proof.h"
#include "backend/primitives/sys/path.h"
#include "backend/primitives/sys/random.h"

namespace zolt::workspaceauthority {

struct Service::Entry {
  std::string key;
  Attempt attempt;
  Owner owner;
  std::optional<Directory> root;  // Absent until installed.
  LeaseRelease release_runtime;   // Empty until retained.
  Binding binding;
  Reference reference;
};

namespace {

// The address is the key under which WithOwner stores the owner.
constexpr char kOwnerKey = 0;

Result<Owner> RequestOwner(const ctx::Context& context) {
  if (auto err = context.Err()) return Fail(*err);
  const std::any* value = context.Value(&kOwnerKey);
  const Owner* owner = value != nullptr ? std::any_cast<Owner>(value) : nullptr;
  if (owner == nullptr || owner->identity.install_id.empty() || !owner->current) {
    return Fail(ErrAuthorityUnavailable);
  }
  if (!owner->current()) return Fail(ErrOwnerChanged);
  return *owner;
}

// Closes the entry's directory and gives its lease back. Lock held.
void CloseEntry(Service::Entry& entry) {
  if (entry.root) {
    entry.root->Close();
    entry.root.reset();
  }
  if (entry.release_runtime) {
    (void)entry.release_runtime();
    entry.release_runtime = nullptr;
  }
}

Result<std::string> NewBindingId() { return sys::RandomHex(16); }

// Destroys the signer on every way out of the scope that opened it.
class SignerScope {
 public:
  explicit SignerScope(std::unique_ptr<Signer> signer) : signer_(std::move(signer)) {}
  ~SignerScope() {
    if (signer_) signer_->Destroy();
  }
  SignerScope(const SignerScope&) = delete;
  SignerScope& operator=(const SignerScope&) = delete;
  Signer& operator*() const { return *signer_; }
  Signer* operator->() const { return signer_.get(); }

 private:
  std::unique_ptr<Signer> signer_;
};

// Gives the confirmation slot back on every way out.
class SlotScope {
 public:
  explicit SlotScope(std::atomic<bool>& slot) : slot_(slot) {}
  ~SlotScope() { slot_.store(false); }
  SlotScope(const SlotScope&) = delete;
  SlotScope& operator=(const SlotScope&) = delete;

 private:
  std::atomic<bool>& slot_;
};

bool EscapesOrSelf(const std::string& relative) {
  return relative == "." || relative == ".." || relative.starts_with("../") || relative.starts_with("/");
}

}  // namespace

ctx::Context WithOwner(const ctx::Context& context, Owner owner) {
  return ctx::WithValue(context, &kOwnerKey, std::any(std::move(owner)));
}

Service::Service(Options options) : options_(std::move(options)) {}

Service::~Service() { Close(); }

Result<std::shared_ptr<Service::Entry>> Service::Begin(const Attempt& attempt, const Owner& owner) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrAuthorityUnavailable);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second->owner.current()) {
      CloseEntry(*it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (auto it = entries_.find(attempt.runtime_session_key); it != entries_.end()) {
    const Entry& old = *it->second;
    if (old.owner.identity == owner.identity && old.attempt.request_generation >= attempt.request_generation) {
      return Fail(ErrOwnerChanged);
    }
    CloseEntry(*it->second);
    entries_.erase(it);
  }
  if (entries_.size() >= kMaxEntries) return Fail(ErrAuthorityBusy);
  auto entry = std::make_shared<Entry>();
  entry->key = attempt.runtime_session_key;
  entry->attempt = attempt;
  entry->owner = owner;
  entries_.emplace(entry->key, entry);
  return entry;
}

bool Service::CurrentLocked(const Entry& entry) const {
  if (closed_) return false;
  const auto it = entries_.find(entry.key);
  if (it == entries_.end() || it->second.get() != &entry) return false;
  if (!entry.owner.current()) return false;
  if (entry.root && options_.allowed && !options_.allowed(entry.root->path())) return false;
  return true;
}

Result<void> Service::Check(const ctx::Context& context, const Entry& entry) {
  if (auto err = context.Err()) return Fail(*err);
  std::lock_guard lock(mu_);
  if (!CurrentLocked(entry)) return Fail(ErrOwnerChanged);
  return Ok();
}

Result<void> Service::RetainRuntime(const ctx::Context& context, Entry& entry) {
  if (!options_.runtime_lease) return Ok();
  auto release = options_.runtime_lease(context);
  if (!release) return Fail(ErrAuthorityUnavailable);
  std::lock_guard lock(mu_);
  if (!CurrentLocked(entry) || context.Done()) {
    if (*release) (void)(*release)();
    return Fail(ErrOwnerChanged);
  }
  entry.release_runtime = std::move(*release);
  return Ok();
}

Result<void> Service::Install(const ctx::Context& context, Entry& entry, Directory& directory,
                              const Binding& binding) {
  if (auto err = context.Err()) return Fail(*err);
  std::lock_guard lock(mu_);
  if (!CurrentLocked(entry)) return Fail(ErrOwnerChanged);
  if (!directory.Current()) return Fail(ErrDirectoryChanged);
  if (options_.allowed && !options_.allowed(directory.path())) return Fail(ErrConfirmationDenied);
  entry.root.emplace(std::move(directory));
  entry.binding = binding;
  entry.reference = Reference{
      .runtime_session_key = entry.attempt.runtime_session_key,
      .session_id = entry.attempt.session_id,
      .publication_id = binding.publication_id,
      .binding_id = binding.binding_id,
      .request_generation = entry.attempt.request_generation,
  };
  return Ok();
}

void Service::DiscardRuntime(const Entry& entry) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(entry.key);
  if (it == entries_.end() || it->second.get() != &entry) return;
  CloseEntry(*it->second);
  entries_.erase(it);
}

Result<Binding> Service::Confirm(const ctx::Context& context, const ConfirmRequest& request) {
  if (!ValidAttempt(request.attempt)) return Fail(ErrConfirmationDenied);
  const Owner owner = TRY(RequestOwner(context));
  const std::shared_ptr<Entry> entry = TRY(Begin(request.attempt, owner));
  // The new entry stays registered, without a directory, when the candidate
  // cannot be opened: a repeat must then come with a newer generation.
  Directory directory = TRY(OpenDirectory(request.candidate_cwd));
  bool installed = false;
  struct Cleanup {
    Service& service;
    const Entry& entry;
    Directory& directory;
    bool& installed;
    ~Cleanup() {
      if (installed) return;
      directory.Close();
      service.DiscardRuntime(entry);
    }
  } cleanup{*this, *entry, directory, installed};

  TRY(RetainRuntime(context, *entry));
  // The candidate must already be the canonical path of that very directory.
  if (directory.path() != request.candidate_cwd || directory.identity() != request.directory_identity) {
    return Fail(ErrDirectoryChanged);
  }
  if (!options_.confirm || !options_.open_signer) return Fail(ErrAuthorityUnavailable);
  bool expected = false;
  if (!confirming_.compare_exchange_strong(expected, true)) return Fail(ErrAuthorityBusy);
  const SlotScope slot(confirming_);

  TRY(Check(context, *entry));
  const bool confirmed = TRY(options_.confirm(context, request));
  TRY(Check(context, *entry));
  if (!confirmed) return Fail(ErrConfirmationDenied);
  if (!directory.Current()) return Fail(ErrDirectoryChanged);
  auto opened = options_.open_signer(context);
  if (!opened || !*opened) return Fail(ErrAuthorityUnavailable);
  const SignerScope signer(std::move(*opened));
  TRY(Check(context, *entry));
  auto binding_id = NewBindingId();
  if (!binding_id) return Fail(ErrAuthorityUnavailable);
  if (!ValidPersistentIdentity(owner.identity.persistent)) return Fail(ErrAuthorityUnavailable);

  Binding binding{
      .session_id = request.attempt.session_id,
      .publication_id = request.attempt.publication_id,
      .binding_id = std::move(*binding_id),
      .cwd = directory.path(),
      .directory_identity = directory.identity(),
      .install_id = owner.identity.install_id,
      .actor_id = owner.identity.actor_id,
      .organization_id = owner.identity.organization_id,
      .revocation_generation = owner.identity.revocation_generation,
      .proof_version = 2,
      .persistent = owner.identity.persistent,
      .proof = {},
  };
  auto frame = BindingFrame(binding);
  if (!frame) return Fail(ErrAuthorityUnavailable);
  auto proof = signer->Sign(*frame);
  if (!proof) return Fail(ErrAuthorityUnavailable);
  binding.proof = std::move(*proof);
  TRY(Install(context, *entry, directory, binding));
  installed = true;
  return binding;
}

Result<Binding> Service::Restore(const ctx::Context& context, const RestoreRequest& request) {
  if (!ValidAttempt(request.attempt)) return Fail(ErrConfirmationDenied);
  const Owner owner = TRY(RequestOwner(context));
  const std::shared_ptr<Entry> entry = TRY(Begin(request.attempt, owner));
  bool installed = false;
  struct Cleanup {
    Service& service;
    const Entry& entry;
    bool& installed;
    ~Cleanup() {
      if (!installed) service.DiscardRuntime(entry);
    }
  } cleanup{*this, *entry, installed};

  TRY(RetainRuntime(context, *entry));
  if (!ValidPersistentIdentity(owner.identity.persistent)) return Fail(ErrAuthorityUnavailable);
  const Binding& binding = request.binding;
  const Identity& identity = owner.identity;
  // The revocation generation is compared too: a binding signed before the
  // owner's grants were revoked must not come back to life.
  if (binding.session_id != request.attempt.session_id ||
      binding.publication_id != request.attempt.publication_id || binding.binding_id.empty() ||
      binding.install_id != identity.install_id || binding.actor_id != identity.actor_id ||
      binding.organization_id != identity.organization_id ||
      binding.revocation_generation != identity.revocation_generation || binding.proof_version != 2 ||
      binding.persistent != identity.persistent) {
    return Fail(ErrOwnerChanged);
  }
  if (!options_.open_signer) return Fail(ErrAuthorityUnavailable);
  auto opened = options_.open_signer(context);
  if (!opened || !*opened) return Fail(ErrAuthorityUnavailable);
  const SignerScope signer(std::move(*opened));
  auto frame = BindingFrame(binding);
  if (!frame) return Fail(ErrConfirmationDenied);
  const std::optional<std::string> public_key = DecodeBase64Raw(signer->PublicKey());
  const std::optional<std::string> proof = DecodeBase64Raw(binding.proof);
  if (!public_key || !proof || !VerifyEd25519(*public_key, *proof, *frame)) {
    return Fail(ErrConfirmationDenied);
  }
  TRY(Check(context, *entry));
  Directory directory = TRY(OpenDirectory(binding.cwd));
  if (directory.path() != binding.cwd || directory.identity() != binding.directory_identity) {
    directory.Close();
    return Fail(ErrDirectoryChanged);
  }
  if (auto done = Install(context, *entry, directory, binding); !done) {
    directory.Close();
    return Fail(done.error());
  }
  installed = true;
  return binding;
}

Result<Reference> Service::ActivateNative(const ctx::Context& context, const RuntimeStatement& statement) {
  if (statement.session_id.starts_with("external-") && !statement.session_id.starts_with("external-zolt-")) {
    return Fail(ErrConfirmationDenied);
  }
  const Attempt attempt{
      .runtime_session_key = statement.runtime_session_key,
      .session_id = statement.session_id,
      .publication_id = "native",
      .request_id = statement.request_id,
      .request_generation = statement.request_generation,
  };
  if (!ValidAttempt(attempt)) return Fail(ErrConfirmationDenied);
  const Owner owner = TRY(RequestOwner(context));
  // From here on a failure leaves the new entry registered without a
  // directory, so a repeat needs a newer generation.
  const std::shared_ptr<Entry> entry = TRY(Begin(attempt, owner));
  Directory directory = TRY(OpenDirectory(statement.cwd));
  auto binding_id = NewBindingId();
  if (!binding_id) {
    directory.Close();
    return Fail(ErrAuthorityUnavailable);
  }
  // Only the session, the binding id and the directory: nobody was asked and
  // nothing is signed.
  Binding binding;
  binding.session_id = statement.session_id;
  binding.binding_id = std::move(*binding_id);
  binding.cwd = directory.path();
  binding.directory_identity = directory.identity();
  if (auto done = Install(context, *entry, directory, binding); !done) {
    directory.Close();
    return Fail(done.error());
  }
  std::lock_guard lock(mu_);
  return entry->reference;
}

Service::Entry* Service::GateLocked(const Reference& reference, std::string_view cwd) {
  const auto it = entries_.find(reference.runtime_session_key);
  if (it == entries_.end()) return nullptr;
  Entry& entry = *it->second;
  if (entry.reference != reference || !entry.root || !CurrentLocked(entry)) return nullptr;
  if (sys::CleanPath(cwd) != entry.root->path() || !entry.root->Current()) return nullptr;
  return &entry;
}

std::string Service::WorkspaceCwd(const Reference& reference, std::string_view cwd) {
  std::lock_guard lock(mu_);
  const Entry* entry = GateLocked(reference, cwd);
  return entry != nullptr ? entry->root->path() : std::string();
}

Result<sys::File> Service::OpenReadable(const Reference& reference, std::string_view cwd, std::string_view path) {
  std::lock_guard lock(mu_);
  const Entry* entry = GateLocked(reference, cwd);
  if (entry == nullptr) return Fail(ErrOwnerChanged);
  sys::File file = TRY(entry->root->OpenReadable(path));
  if (!CurrentLocked(*entry)) return Fail(ErrOwnerChanged);
  return file;
}

Result<sys::Root> Service::OpenPreviewRoot(const Reference& reference, std::string_view cwd,
                                           std::string_view target) {
  std::lock_guard lock(mu_);
  const Entry* entry = GateLocked(reference, cwd);
  if (entry == nullptr) return Fail(ErrOwnerChanged);
  const std::optional<std::string> relative = sys::RelPath(entry->root->path(), target);
  if (!relative || EscapesOrSelf(*relative)) return Fail(ErrConfirmationDenied);
  sys::Root sub = TRY(entry->root->root().OpenRoot(*relative));
  if (!CurrentLocked(*entry)) return Fail(ErrOwnerChanged);
  return sub;
}

void Service::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& [key, entry] : entries_) CloseEntry(*entry);
  entries_.clear();
}

}  // namespace zolt::workspaceauthority
