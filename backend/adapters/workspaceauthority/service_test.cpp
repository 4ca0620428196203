#include "backend/adapters/workspaceauthority/service.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/adapters/workspaceauthority/proof.h"
#include "backend/primitives/safego/safego.h"
#include "testsupport/temp_home.h"

namespace zolt::workspaceauthority {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

// A device key held in memory, standing in for the real key store.
class TestKey {
 public:
  TestKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    EXPECT_NE(key, nullptr);
    key_.reset(key);
  }

  std::string PublicKey() const {
    std::array<unsigned char, 32> raw{};
    std::size_t size = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size), 1);
    return EncodeBase64Raw(raw);
  }

  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<unsigned char, 64> signature{};
    std::size_t size = signature.size();
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(md.get(), signature.data(), &size,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    return EncodeBase64Raw(signature);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

class TestSigner final : public Signer {
 public:
  TestSigner(const TestKey& key, std::atomic<int>& destroyed) : key_(key), destroyed_(destroyed) {}
  void Destroy() override { ++destroyed_; }
  std::string PublicKey() override { return key_.PublicKey(); }
  Result<std::string> Sign(std::string_view message) override { return key_.Sign(message); }

 private:
  const TestKey& key_;
  std::atomic<int>& destroyed_;
};

// Options wired to a test key, a confirming prompt, counted leases and an
// adjustable policy.
struct Fixture {
  TestKey key;
  std::atomic<int> signers_destroyed{0};
  std::atomic<int> leases_taken{0};
  std::atomic<int> leases_released{0};
  std::atomic<int> prompts{0};
  std::atomic<bool> answer{true};
  std::atomic<bool> allow{true};

  Options MakeOptions() {
    Options options;
    options.confirm = [this](const ctx::Context&, const ConfirmRequest&) -> Result<bool> {
      ++prompts;
      return answer.load();
    };
    options.open_signer = [this](const ctx::Context&) -> Result<std::unique_ptr<Signer>> {
      return std::make_unique<TestSigner>(key, signers_destroyed);
    };
    options.runtime_lease = [this](const ctx::Context&) -> Result<LeaseRelease> {
      ++leases_taken;
      return LeaseRelease([this]() -> Result<void> {
        ++leases_released;
        return Ok();
      });
    };
    options.allowed = [this](const std::string&) { return allow.load(); };
    return options;
  }
};

Identity TestIdentity() {
  return Identity{
      .install_id = "install-1",
      .actor_id = "actor-1",
      .organization_id = "org-1",
      .revocation_generation = 4,
      .persistent = {.incarnation = "0123456789abcdef0123456789abcdef", .epoch = "7"},
  };
}

struct OwnerState {
  std::atomic<bool> current{true};
  std::atomic<int> asked{0};
};

ctx::Context OwnedContext(OwnerState& state, Identity identity = TestIdentity()) {
  return WithOwner(ctx::Context::Background(), Owner{.identity = std::move(identity), .current = [&state] {
                                                       ++state.asked;
                                                       return state.current.load();
                                                     }});
}

Attempt TestAttempt(std::string key = "runtime-1", std::uint64_t generation = 1) {
  return Attempt{.runtime_session_key = std::move(key),
                 .session_id = "session-1",
                 .publication_id = "pub-1",
                 .request_id = "req-1",
                 .request_generation = generation};
}

void WriteText(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string Canonical(const fs::path& path) { return fs::canonical(path).string(); }

ConfirmRequest ConfirmFor(const fs::path& dir, Attempt attempt = TestAttempt()) {
  auto opened = OpenDirectory(Canonical(dir));
  EXPECT_TRUE(opened.has_value());
  return ConfirmRequest{.attempt = std::move(attempt),
                        .candidate_cwd = Canonical(dir),
                        .directory_identity = opened ? opened->identity() : DirectoryIdentity{}};
}

Reference ReferenceFor(const Attempt& attempt, const Binding& binding) {
  return Reference{.runtime_session_key = attempt.runtime_session_key,
                   .session_id = attempt.session_id,
                   .publication_id = binding.publication_id,
                   .binding_id = binding.binding_id,
                   .request_generation = attempt.request_generation};
}

bool IsErr(const Result<Binding>& result, const Error& want) {
  return !result.has_value() && errors::Is(result.error(), want);
}

// Each test: its own home with a directory "work" in it, test options and an
// owner that stays current until a test says otherwise.
class WorkspaceAuthority : public ::testing::Test {
 protected:
  WorkspaceAuthority() { fs::create_directories(work); }

  TempHome home;
  const fs::path work = home.root() / "work";
  Fixture fixture;
  OwnerState owner;
};

TEST_F(WorkspaceAuthority, ConfirmThenRestoreInALaterServiceRoundTrips) {
  WriteText(work / "readme.txt", "hello");
  const ConfirmRequest request = ConfirmFor(work);

  Binding binding;
  {
    Service service(fixture.MakeOptions());
    auto confirmed = service.Confirm(OwnedContext(owner), request);
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error().Text();
    binding = *confirmed;
    EXPECT_EQ(binding.proof_version, 2u);
    EXPECT_EQ(binding.cwd, Canonical(work));
    EXPECT_EQ(binding.binding_id.size(), 32u);
    EXPECT_EQ(binding.revocation_generation, 4u);
    EXPECT_EQ(fixture.prompts.load(), 1);
    EXPECT_EQ(service.WorkspaceCwd(ReferenceFor(request.attempt, binding), Canonical(work)), Canonical(work));
    EXPECT_GE(fixture.signers_destroyed.load(), 1);
    EXPECT_EQ(fixture.leases_released.load(), 0);
  }
  EXPECT_EQ(fixture.leases_released.load(), fixture.leases_taken.load());

  // The binding travels to the engine as JSON and comes back.
  auto decoded = DecodeBinding(EncodeBinding(binding));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(*decoded, binding);

  Service later(fixture.MakeOptions());
  const Attempt attempt = TestAttempt("runtime-2", 1);
  auto restored = later.Restore(OwnedContext(owner), RestoreRequest{.attempt = attempt, .binding = *decoded});
  ASSERT_TRUE(restored.has_value()) << restored.error().Text();
  EXPECT_EQ(*restored, binding);
  EXPECT_EQ(fixture.prompts.load(), 1);  // Restoring never asks.
  const Reference reference = ReferenceFor(attempt, binding);
  EXPECT_EQ(later.WorkspaceCwd(reference, Canonical(work) + "/"), Canonical(work));
  auto file = later.OpenReadable(reference, Canonical(work), (work / "readme.txt").string());
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  EXPECT_EQ(file->ReadAll().value_or(""), "hello");
}

TEST_F(WorkspaceAuthority, RestoreRefusesBindingsThatNoLongerHold) {
  const fs::path other = home.root() / "other";
  fs::create_directories(other);
  Binding signed_binding;
  {
    Service service(fixture.MakeOptions());
    auto confirmed = service.Confirm(OwnedContext(owner), ConfirmFor(work));
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error().Text();
    signed_binding = *confirmed;
  }
  TestKey other_device;

  struct Case {
    const char* name;
    std::function<void(Binding&)> edit;
    Identity identity;
    const Error* want;
    bool other_key = false;
    std::function<void()> before = nullptr;
  };
  Identity newer = TestIdentity();
  newer.revocation_generation = 5;
  const std::vector<Case> cases = {
      {"edited working directory", [&](Binding& b) { b.cwd = Canonical(other); }, TestIdentity(),
       &ErrConfirmationDenied},
      {"empty binding id", [](Binding& b) { b.binding_id.clear(); }, TestIdentity(), &ErrOwnerChanged},
      {"proof version 1", [](Binding& b) { b.proof_version = 1; }, TestIdentity(), &ErrOwnerChanged},
      {"other session", [](Binding& b) { b.session_id = "session-2"; }, TestIdentity(), &ErrOwnerChanged},
      {"older revocation generation", [](Binding&) {}, newer, &ErrOwnerChanged},
      {"signed by another device", [](Binding&) {}, TestIdentity(), &ErrConfirmationDenied, true},
      {"proof with padding", [](Binding& b) { b.proof += "=="; }, TestIdentity(), &ErrConfirmationDenied},
  };
  std::uint64_t generation = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Binding binding = signed_binding;
    c.edit(binding);
    Options options = fixture.MakeOptions();
    if (c.other_key) {
      options.open_signer = [&](const ctx::Context&) -> Result<std::unique_ptr<Signer>> {
        return std::make_unique<TestSigner>(other_device, fixture.signers_destroyed);
      };
    }
    Service service(std::move(options));
    const int released = fixture.leases_released.load();
    const Attempt attempt = TestAttempt("runtime-r", ++generation);
    auto restored = service.Restore(OwnedContext(owner, c.identity), RestoreRequest{attempt, binding});
    ASSERT_FALSE(restored.has_value());
    EXPECT_TRUE(errors::Is(restored.error(), *c.want)) << restored.error().Text();
    // The failed attempt leaves nothing bound and its lease given back.
    EXPECT_EQ(service.WorkspaceCwd(ReferenceFor(attempt, binding), binding.cwd), "");
    EXPECT_EQ(fixture.leases_released.load(), released + 1);
  }
}

TEST_F(WorkspaceAuthority, RestoreRefusesADirectoryDeletedAndCreatedAgain) {
  Service service(fixture.MakeOptions());
  auto confirmed = service.Confirm(OwnedContext(owner), ConfirmFor(work));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().Text();
  const Reference reference = ReferenceFor(TestAttempt(), *confirmed);
  ASSERT_EQ(service.WorkspaceCwd(reference, Canonical(work)), Canonical(work));

  // Same path, and quite possibly the same inode number.
  fs::remove(work);
  fs::create_directories(work);
  EXPECT_EQ(service.WorkspaceCwd(reference, Canonical(work)), "");
  EXPECT_TRUE(errors::Is(service.OpenReadable(reference, Canonical(work), (work / "x").string()).error(),
                         ErrOwnerChanged));

  auto restored = service.Restore(OwnedContext(owner), RestoreRequest{TestAttempt("runtime-2"), *confirmed});
  EXPECT_TRUE(IsErr(restored, ErrDirectoryChanged)) << (restored ? "restored" : restored.error().Text());
}

TEST_F(WorkspaceAuthority, SecondConfirmWhileOnePromptIsOpenIsBusy) {
  Options options = fixture.MakeOptions();
  std::promise<void> prompt_open;
  std::promise<void> answer_prompt;
  std::shared_future<void> answered = answer_prompt.get_future().share();
  std::atomic<int> calls{0};
  options.confirm = [&](const ctx::Context&, const ConfirmRequest&) -> Result<bool> {
    if (++calls == 1) {
      prompt_open.set_value();
      answered.wait();
    }
    return true;
  };
  Service service(std::move(options));

  std::promise<Result<Binding>> first;
  std::future<Result<Binding>> first_done = first.get_future();
  const ctx::Context context = OwnedContext(owner);
  const ConfirmRequest first_request = ConfirmFor(work, TestAttempt("runtime-1"));
  safego::Go("test-first-confirm", [&] { first.set_value(service.Confirm(context, first_request)); });
  prompt_open.get_future().wait();

  auto second = service.Confirm(context, ConfirmFor(work, TestAttempt("runtime-2")));
  EXPECT_TRUE(IsErr(second, ErrAuthorityBusy)) << (second ? "confirmed" : second.error().Text());
  answer_prompt.set_value();
  auto first_result = first_done.get();
  ASSERT_TRUE(first_result.has_value()) << first_result.error().Text();

  // Once the first prompt has returned, a new one can prompt.
  auto third = service.Confirm(context, ConfirmFor(work, TestAttempt("runtime-3")));
  EXPECT_TRUE(third.has_value()) << third.error().Text();
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(WorkspaceAuthority, ConfirmRefusesCandidatesThatAreNotTheCanonicalDirectory) {
  fs::create_directory_symlink(work, home.root() / "link");
  Service service(fixture.MakeOptions());
  const ConfirmRequest good = ConfirmFor(work);

  struct Case {
    const char* name;
    std::function<void(ConfirmRequest&)> edit;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"through a link", [&](ConfirmRequest& r) { r.candidate_cwd = (home.root() / "link").string(); },
       &ErrDirectoryChanged},
      {"trailing separator", [](ConfirmRequest& r) { r.candidate_cwd += "/"; }, &ErrDirectoryChanged},
      {"relative", [](ConfirmRequest& r) { r.candidate_cwd = "work"; }, &ErrDirectoryChanged},
      {"missing", [](ConfirmRequest& r) { r.candidate_cwd += "-gone"; }, &ErrDirectoryChanged},
      {"other identity", [](ConfirmRequest& r) { r.directory_identity.file_id = "1"; }, &ErrDirectoryChanged},
      {"other birth time", [](ConfirmRequest& r) { r.directory_identity.birth_time = "1"; },
       &ErrDirectoryChanged},
  };
  std::uint64_t generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmRequest request = good;
    request.attempt.request_generation = ++generation;
    c.edit(request);
    auto result = service.Confirm(OwnedContext(owner), request);
    EXPECT_TRUE(IsErr(result, *c.want)) << (result ? "confirmed" : result.error().Text());
  }
  EXPECT_EQ(fixture.prompts.load(), 0);
}

TEST_F(WorkspaceAuthority, InvalidAttemptsAreDeniedBeforeTheOwnerIsAsked) {
  Service service(fixture.MakeOptions());
  struct Case {
    const char* name;
    std::function<void(Attempt&)> edit;
  };
  const std::vector<Case> cases = {
      {"257-byte key", [](Attempt& a) { a.runtime_session_key = std::string(257, 'k'); }},
      {"empty request id", [](Attempt& a) { a.request_id.clear(); }},
      {"line feed", [](Attempt& a) { a.session_id = "a\nb"; }},
      {"carriage return", [](Attempt& a) { a.publication_id = "a\rb"; }},
      {"NUL", [](Attempt& a) { a.request_id = std::string("a\0b", 3); }},
      {"generation 0", [](Attempt& a) { a.request_generation = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt attempt = TestAttempt();
    c.edit(attempt);
    const ConfirmRequest request{.attempt = attempt, .candidate_cwd = "/nonexistent", .directory_identity = {}};
    EXPECT_TRUE(IsErr(service.Confirm(OwnedContext(owner), request), ErrConfirmationDenied));
    EXPECT_TRUE(IsErr(service.Restore(OwnedContext(owner), RestoreRequest{attempt, {}}), ErrConfirmationDenied));
  }
  EXPECT_EQ(owner.asked.load(), 0);
  // A 256-byte text is still fine.
  Attempt longest = TestAttempt(std::string(256, 'k'));
  EXPECT_TRUE(ValidAttempt(longest));
}

TEST_F(WorkspaceAuthority, RepeatedAttemptsMustBeNewerFromTheSameOwner) {
  Service service(fixture.MakeOptions());
  auto first = service.Confirm(OwnedContext(owner), ConfirmFor(work, TestAttempt("k", 5)));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const Reference first_ref = ReferenceFor(TestAttempt("k", 5), *first);

  EXPECT_TRUE(IsErr(service.Confirm(OwnedContext(owner), ConfirmFor(work, TestAttempt("k", 5))), ErrOwnerChanged));
  EXPECT_TRUE(IsErr(service.Restore(OwnedContext(owner), RestoreRequest{TestAttempt("k", 4), *first}),
                    ErrOwnerChanged));
  // The refused repeat left the registered binding in place.
  EXPECT_EQ(service.WorkspaceCwd(first_ref, Canonical(work)), Canonical(work));

  const int released = fixture.leases_released.load();
  auto newer = service.Restore(OwnedContext(owner), RestoreRequest{TestAttempt("k", 6), *first});
  ASSERT_TRUE(newer.has_value()) << newer.error().Text();
  EXPECT_EQ(fixture.leases_released.load(), released + 1);  // The replaced entry's lease.
  EXPECT_EQ(service.WorkspaceCwd(first_ref, Canonical(work)), "");
  EXPECT_EQ(service.WorkspaceCwd(ReferenceFor(TestAttempt("k", 6), *first), Canonical(work)), Canonical(work));

  // Another owner identity replaces the entry whatever its generation.
  Identity other = TestIdentity();
  other.actor_id = "actor-2";
  auto replaced = service.Confirm(OwnedContext(owner, other), ConfirmFor(work, TestAttempt("k", 1)));
  EXPECT_TRUE(replaced.has_value()) << replaced.error().Text();
}

TEST_F(WorkspaceAuthority, TableHoldsAtMost256Entries) {
  Service service(fixture.MakeOptions());
  RuntimeStatement statement{.runtime_session_key = "", .session_id = "native-1", .request_id = "r",
                             .request_generation = 1, .cwd = Canonical(work)};
  for (std::size_t i = 0; i < Service::kMaxEntries; ++i) {
    statement.runtime_session_key = "key-" + std::to_string(i);
    ASSERT_TRUE(service.ActivateNative(OwnedContext(owner), statement).has_value()) << i;
  }
  statement.runtime_session_key = "one-more";
  auto refused = service.ActivateNative(OwnedContext(owner), statement);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ErrAuthorityBusy));
  // A newer attempt under a registered key removes the old entry first.
  statement.runtime_session_key = "key-7";
  statement.request_generation = 2;
  EXPECT_TRUE(service.ActivateNative(OwnedContext(owner), statement).has_value());
}

TEST_F(WorkspaceAuthority, ActivateNativeBindsWithoutAskingAndKeepsFailedEntries) {
  Service service(fixture.MakeOptions());

  struct Case {
    const char* session_id;
    bool accepted;
  };
  const Case cases[] = {{"external-other", false}, {"external-zolt-1", true}, {"plain", true}};
  std::uint64_t generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session_id);
    const RuntimeStatement statement{.runtime_session_key = std::string("k-") + c.session_id,
                                     .session_id = c.session_id,
                                     .request_id = "r",
                                     .request_generation = ++generation,
                                     .cwd = Canonical(work)};
    auto reference = service.ActivateNative(OwnedContext(owner), statement);
    ASSERT_EQ(reference.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(errors::Is(reference.error(), ErrConfirmationDenied));
      continue;
    }
    EXPECT_EQ(reference->publication_id, "");
    EXPECT_EQ(service.WorkspaceCwd(*reference, Canonical(work)), Canonical(work));
  }
  EXPECT_EQ(fixture.prompts.load(), 0);
  EXPECT_EQ(fixture.leases_taken.load(), 0);

  // A folder that does not exist leaves the entry registered without a
  // directory: the same generation is then refused, a newer one proceeds.
  RuntimeStatement missing{.runtime_session_key = "k-missing", .session_id = "s", .request_id = "r",
                           .request_generation = 3, .cwd = Canonical(work) + "/absent"};
  auto failed = service.ActivateNative(OwnedContext(owner), missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(errors::Is(failed.error(), ErrDirectoryChanged));
  missing.cwd = Canonical(work);
  auto repeated = service.ActivateNative(OwnedContext(owner), missing);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_TRUE(errors::Is(repeated.error(), ErrOwnerChanged));
  missing.request_generation = 4;
  EXPECT_TRUE(service.ActivateNative(OwnedContext(owner), missing).has_value());
}

TEST_F(WorkspaceAuthority, GatedOperationsStayInsideTheBoundDirectory) {
  fs::create_directories(work / "sub");
  WriteText(home.root() / "secret.txt", "secret");
  WriteText(work / "sub" / "inner.txt", "inner");
  fs::create_symlink(home.root() / "secret.txt", work / "escape.txt");
  ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0600), 0);
  Service service(fixture.MakeOptions());
  auto reference = service.ActivateNative(
      OwnedContext(owner), RuntimeStatement{"k", "s", "r", 1, Canonical(work)});
  ASSERT_TRUE(reference.has_value()) << reference.error().Text();
  const std::string cwd = Canonical(work);

  struct ReadCase {
    const char* name;
    std::string path;
    const Error* want;  // Null: opens.
  };
  const std::vector<ReadCase> reads = {
      {"file below", cwd + "/sub/inner.txt", nullptr},
      {"file in the parent", cwd + "/../secret.txt", &ErrConfirmationDenied},
      {"link leading out", cwd + "/escape.txt", &sys::ErrPathEscapes},
      {"sub-directory", cwd + "/sub", &ErrConfirmationDenied},
      {"fifo", cwd + "/fifo", &ErrConfirmationDenied},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(c.name);
    auto file = service.OpenReadable(*reference, cwd, c.path);
    if (c.want == nullptr) {
      ASSERT_TRUE(file.has_value()) << file.error().Text();
      EXPECT_EQ(file->ReadAll().value_or(""), "inner");
    } else {
      ASSERT_FALSE(file.has_value());
      EXPECT_TRUE(errors::Is(file.error(), *c.want)) << file.error().Text();
    }
  }

  EXPECT_TRUE(errors::Is(service.OpenPreviewRoot(*reference, cwd, cwd).error(), ErrConfirmationDenied));
  EXPECT_TRUE(errors::Is(service.OpenPreviewRoot(*reference, cwd, "sub").error(), ErrConfirmationDenied));
  auto preview = service.OpenPreviewRoot(*reference, cwd, cwd + "/sub");
  ASSERT_TRUE(preview.has_value()) << preview.error().Text();
  EXPECT_TRUE(preview->Stat("inner.txt").has_value());

  // The policy withdrawing the directory closes the gate.
  fixture.allow = false;
  EXPECT_EQ(service.WorkspaceCwd(*reference, cwd), "");
  fixture.allow = true;
  EXPECT_EQ(service.WorkspaceCwd(*reference, cwd), cwd);
  // So does the owner going away.
  owner.current = false;
  EXPECT_TRUE(errors::Is(service.OpenReadable(*reference, cwd, cwd + "/sub/inner.txt").error(), ErrOwnerChanged));
}

TEST_F(WorkspaceAuthority, WorkspaceCwdNeedsAllFiveReferenceValues) {
  Service service(fixture.MakeOptions());
  auto confirmed = service.Confirm(OwnedContext(owner), ConfirmFor(work));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().Text();
  const Reference good = ReferenceFor(TestAttempt(), *confirmed);
  ASSERT_EQ(service.WorkspaceCwd(good, Canonical(work)), Canonical(work));
  const std::vector<std::function<void(Reference&)>> edits = {
      [](Reference& r) { r.runtime_session_key += "x"; }, [](Reference& r) { r.session_id += "x"; },
      [](Reference& r) { r.publication_id += "x"; },      [](Reference& r) { r.binding_id += "x"; },
      [](Reference& r) { r.request_generation += 1; },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(i);
    Reference reference = good;
    edits[i](reference);
    EXPECT_EQ(service.WorkspaceCwd(reference, Canonical(work)), "");
  }
  EXPECT_EQ(service.WorkspaceCwd(good, Canonical(work) + "/other"), "");
}

TEST_F(WorkspaceAuthority, ConfirmOutcomesOfPromptAndOptions) {

  fixture.answer = false;
  {
    Service service(fixture.MakeOptions());
    EXPECT_TRUE(IsErr(service.Confirm(OwnedContext(owner), ConfirmFor(work)), ErrConfirmationDenied));
    EXPECT_EQ(fixture.leases_released.load(), fixture.leases_taken.load());
  }
  fixture.answer = true;
  {
    Options options = fixture.MakeOptions();
    options.open_signer = nullptr;
    Service service(std::move(options));
    EXPECT_TRUE(IsErr(service.Confirm(OwnedContext(owner), ConfirmFor(work)), ErrAuthorityUnavailable));
  }
  {
    Service service(fixture.MakeOptions());
    Identity invalid = TestIdentity();
    invalid.persistent.incarnation = "0123456789ABCDEF0123456789ABCDEF";
    EXPECT_TRUE(IsErr(service.Confirm(OwnedContext(owner, invalid), ConfirmFor(work)), ErrAuthorityUnavailable));
    // No owner attached at all.
    EXPECT_TRUE(IsErr(service.Confirm(ctx::Context::Background(), ConfirmFor(work)), ErrAuthorityUnavailable));
  }
  {
    Options options = fixture.MakeOptions();
    const Error prompt_failed = errors::New("dialog failed");
    options.confirm = [&](const ctx::Context&, const ConfirmRequest&) -> Result<bool> { return Fail(prompt_failed); };
    Service service(std::move(options));
    EXPECT_TRUE(IsErr(service.Confirm(OwnedContext(owner), ConfirmFor(work)), prompt_failed));
  }
  {
    Service service(fixture.MakeOptions());
    fixture.allow = false;
    EXPECT_TRUE(IsErr(service.Confirm(OwnedContext(owner), ConfirmFor(work)), ErrConfirmationDenied));
    fixture.allow = true;
  }
}

TEST_F(WorkspaceAuthority, CloseReleasesEverythingAndRefusesLaterWork) {
  Service service(fixture.MakeOptions());
  auto confirmed = service.Confirm(OwnedContext(owner), ConfirmFor(work));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().Text();
  const Reference reference = ReferenceFor(TestAttempt(), *confirmed);
  service.Close();
  service.Close();
  EXPECT_EQ(fixture.leases_released.load(), 1);
  EXPECT_EQ(service.WorkspaceCwd(reference, Canonical(work)), "");
  EXPECT_TRUE(IsErr(service.Restore(OwnedContext(owner), RestoreRequest{TestAttempt("k2"), *confirmed}),
                    ErrAuthorityUnavailable));
  auto native = service.ActivateNative(OwnedContext(owner), RuntimeStatement{"k3", "s", "r", 1, Canonical(work)});
  ASSERT_FALSE(native.has_value());
  EXPECT_TRUE(errors::Is(native.error(), ErrAuthorityUnavailable));
}

TEST(WorkspaceAuthorityRecords, FrameAndBase64Forms) {
  Binding binding;
  binding.cwd = "/a<b>&c";
  auto frame = BindingFrame(binding);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), 98u);
  EXPECT_TRUE(frame->starts_with("zolt/session-workspace-binding/v2/"));
  EXPECT_NE(EncodeBinding(binding).find("\\u003cb\\u003e\\u0026c"), std::string::npos);
  // The proof is not part of what is signed.
  Binding with_proof = binding;
  with_proof.proof = "abc";
  EXPECT_EQ(BindingFrame(with_proof).value(), *frame);
  with_proof.cwd = "/a";
  EXPECT_NE(BindingFrame(with_proof).value(), *frame);

  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},  {"Zg", std::string("f")}, {"Zm8", std::string("fo")}, {"Zm9v", std::string("foo")},
      {"Zh", std::nullopt},  // Non-zero trailing bits.
      {"Zg==", std::nullopt}, {"Z", std::nullopt},     {"Zm9v!", std::nullopt},   {"Zm-v", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeBase64Raw(c.text), c.bytes);
  }
  const auto encoded =
      EncodeBase64Raw(std::span(reinterpret_cast<const unsigned char*>(frame->data()), frame->size()));
  EXPECT_EQ(DecodeBase64Raw(encoded), *frame);

  EXPECT_FALSE(DecodeBinding(R"({"sessionId":"s"})").has_value());
  std::string json = EncodeBinding(binding);
  json.insert(1, R"("extra":1,)");
  EXPECT_FALSE(DecodeBinding(json).has_value());
}

TEST(WorkspaceAuthorityRecords, PersistentIdentityValidity) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string incarnation;
    std::string epoch;
    bool valid;
  };
  const Case cases[] = {
      {hex32, "1", true},
      {hex32, "18446744073709551615", true},
      {hex32, "18446744073709551616", false},
      {hex32, "0", false},
      {hex32, "01", false},
      {hex32, "+1", false},
      {hex32, "", false},
      {"0123456789ABCDEF0123456789abcdef", "1", false},
      {hex32 + "0", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.incarnation + " " + c.epoch);
    EXPECT_EQ(ValidPersistentIdentity({c.incarnation, c.epoch}), c.valid);
  }
}

}  // namespace
}  // namespace zolt::workspaceauthority
