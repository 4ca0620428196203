// Imported workspace confirmation through the port: the real workspace
// authority with the user's dialog (injected), the runtime lease on its lock
// file and the persistent identity reader.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "backend/adapters/workspaceauthority/directory.h"
#include "backend/adapters/workspaceauthority/proof.h"
#include "backend/modules/sessionimport/confirm.h"
#include "backend/modules/sessionimport/lease.h"
#include "backend/modules/sessionimport/port.h"
#include "backend/primitives/filelock/filelock.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::sessionimport {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using nativehost::ImportPeer;
using workspaceauthority::PersistentIdentity;

// An Ed25519 device key held in memory.
class MemorySigner final : public workspaceauthority::Signer {
 public:
  explicit MemorySigner(EVP_PKEY* key) : key_(key) {}
  void Destroy() override {}
  std::string PublicKey() override {
    std::array<unsigned char, 32> raw{};
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_, raw.data(), &size);
    return workspaceauthority::EncodeBase64Raw(raw);
  }
  Result<std::string> Sign(std::string_view message) override {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<unsigned char, 64> signature{};
    std::size_t size = signature.size();
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(md.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      return Fail("sign failed");
    }
    return workspaceauthority::EncodeBase64Raw(signature);
  }

 private:
  EVP_PKEY* key_;
};

// The user at the dialog: answers with a button, or first runs `during`.
struct User {
  std::atomic<int> asked{0};
  std::string answer;
  QuestionDialog last;
  std::function<void()> during;
  bool window = true;

  WindowDialog Window() {
    return [this]() -> ShowDialog {
      if (!window) return {};
      return [this](const QuestionDialog& dialog) -> Result<std::string> {
        ++asked;
        last = dialog;
        if (during) during();
        return answer;
      };
    };
  }
};

struct Rig {
  testsupport::TempHome home;
  testsupport::ScopedEnv env;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          &EVP_PKEY_free};
  User user;
  PersistentIdentity identity{.incarnation = "0123456789abcdef0123456789abcdef", .epoch = "1"};
  std::atomic<bool> identity_current{true};
  std::shared_ptr<workspaceauthority::Service> authority;
  std::shared_ptr<SessionImportPort> port = NewSessionImportPort(nullptr, [] { return std::string("install-1"); });
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  ImportPeer peer{.launch_id = "L",
                  .origin_launch_id = "L",
                  .listener_id = "Li",
                  .agent_dir = "/agent",
                  .actor_id = "actor-1",
                  .identity_scope = "org-1",
                  .identity_generation = 2,
                  .workspace_verified = true,
                  .generation = 1,
                  .current = [alive = alive] { return alive->load(); },
                  .publish = {}};
  fs::path work = home.root() / "work";

  Rig() {
    env.Set("LANGUAGE", "");
    env.Set("LC_ALL", "");
    env.Set("LC_MESSAGES", "");
    env.Set("LANG", "en_US.UTF-8");
    fs::create_directories(work);
    workspaceauthority::Options options;
    options.confirm = [this](const ctx::Context& context, const workspaceauthority::ConfirmRequest& request) {
      return ConfirmImportedWorkspace(context, request, user.Window());
    };
    options.open_signer = [this](const ctx::Context&) -> Result<std::unique_ptr<workspaceauthority::Signer>> {
      return std::make_unique<MemorySigner>(key.get());
    };
    options.runtime_lease = WorkspaceRuntimeLease(home.agent_home(), std::chrono::milliseconds(200));
    authority = std::make_shared<workspaceauthority::Service>(std::move(options));
    port->SetWorkspacePort(authority);
    port->SetWorkspaceIdentity(
        [this](const ctx::Context&, const ImportPeer&, bool) -> Result<PersistentIdentity> { return identity; },
        [this](const ImportPeer&, const PersistentIdentity& got) { return identity_current.load() && got == identity; });
  }
  ~Rig() { port->Close(); }

  std::pair<std::string, json> Call(const std::string& op, const json& payload) {
    const nativehost::ImportResponse r = port->Handle(
        ctx::Context::Background(), peer, {.version = 1, .protocol = "session-import/v1", .op = op, .payload = payload.dump()});
    return {r.error_code, r.members.empty() ? json::object() : json::parse(r.members)};
  }

  std::string Bind() {
    auto [code, members] = Call("import_bind", {{"protocols", {"session-import-workspace.v2"}}});
    EXPECT_EQ(code, "");
    EXPECT_EQ(members["protocols"].back(), "session-import-workspace.v2");
    return members.value("bindingId", "");
  }

  json Confirm(const std::string& id, const std::string& runtime_key = "rt-1") {
    auto dir = workspaceauthority::OpenDirectory(fs::canonical(work).string());
    EXPECT_TRUE(dir.has_value());
    const auto& identity = dir->identity();
    return {{"workspace",
             {{"bindingId", id},
              {"confirm",
               {{"attempt",
                 {{"runtimeSessionKey", runtime_key}, {"sessionId", "session \"1\""}, {"publicationId", "pub-1"},
                  {"requestId", "req-1"}, {"requestGeneration", 1}}},
                {"candidateCwd", fs::canonical(work).string()},
                {"directoryIdentity",
                 {{"volumeId", identity.volume_id}, {"fileId", identity.file_id}, {"birthTime", identity.birth_time},
                  {"filesystemId", identity.filesystem_id}}}}}}}};
  }
};

std::string Hex(std::uint64_t v) {
  char out[32];
  std::snprintf(out, sizeof out, "%llx", static_cast<unsigned long long>(v));
  return out;
}

TEST(ImportedWorkspace, ConfirmedBindingCarriesTheDirectoryIdentityAndRestores) {
  Rig rig;
  rig.user.answer = "Confirm binding";
  const std::string id = rig.Bind();
  auto [code, members] = rig.Call("import_workspace_confirm", rig.Confirm(id));
  ASSERT_EQ(code, "") << members.dump();
  EXPECT_EQ(rig.user.asked, 1);
  const json binding = members["workspaceBinding"];
  struct stat info{};
  ASSERT_EQ(::stat(rig.work.c_str(), &info), 0);
  EXPECT_EQ(binding["directoryIdentity"]["fileId"], Hex(info.st_ino));
  EXPECT_EQ(binding["directoryIdentity"]["volumeId"], Hex(info.st_dev));
  EXPECT_EQ(binding["cwd"], fs::canonical(rig.work).string());
  EXPECT_EQ(binding["persistentIdentity"]["incarnation"], rig.identity.incarnation);
  EXPECT_EQ(members["authority"]["actorScope"]["persistentIdentity"]["epoch"], "1");
  EXPECT_EQ(rig.user.last.buttons, (std::vector<std::string>{"Cancel", "Confirm binding"}));

  const json restore = {{"workspace",
                         {{"bindingId", id},
                          {"restore",
                           {{"attempt",
                             {{"runtimeSessionKey", "rt-2"}, {"sessionId", "session \"1\""},
                              {"publicationId", "pub-1"}, {"requestId", "req-2"}, {"requestGeneration", 1}}},
                            {"binding", binding}}}}}};
  auto [restored_code, restored] = rig.Call("import_workspace_restore", restore);
  ASSERT_EQ(restored_code, "");
  EXPECT_EQ(restored["workspaceBinding"], binding);
  EXPECT_EQ(rig.user.asked, 1);  // Restoring asks nobody.
}

TEST(ImportedWorkspace, RefusalsOfTheUserTheDirectoryAndTheOwner) {
  const struct Case {
    const char* name;
    std::string answer;
    bool window;
    bool replace_dir;
    bool identity_moves;
    const char* code;
    int asked;
  } cases[] = {
      {"the user cancels", "Cancel", true, false, false, "workspace_confirmation_denied", 1},
      {"another button", "Confirmar vínculo", true, false, false, "workspace_confirmation_denied", 1},
      {"the directory is replaced during the dialog", "Confirm binding", true, true, false,
       "workspace_directory_changed", 1},
      {"the workspace identity moves during the dialog", "Confirm binding", true, false, true,
       "workspace_owner_changed", 1},
      {"no window", "Confirm binding", false, false, false, "workspace_authority_unavailable", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.user.answer = c.answer;
    rig.user.window = c.window;
    rig.user.during = [&] {
      if (c.replace_dir) {
        fs::rename(rig.work, rig.home.root() / "old-work");
        fs::create_directories(rig.work);
      }
      if (c.identity_moves) rig.identity_current = false;
    };
    const std::string id = rig.Bind();
    auto [code, members] = rig.Call("import_workspace_confirm", rig.Confirm(id));
    EXPECT_EQ(code, c.code);
    EXPECT_FALSE(members.contains("workspaceBinding"));
    EXPECT_EQ(rig.user.asked, c.asked);
  }
}

TEST(ImportedWorkspace, WithoutCollaboratorsTheAnswerIsUnavailable) {
  Rig rig;
  const std::string id = rig.Bind();
  rig.port->SetWorkspaceIdentity({}, {});
  EXPECT_EQ(rig.Call("import_workspace_confirm", rig.Confirm(id)).first, "workspace_authority_unavailable");
  rig.port->SetWorkspacePort(nullptr);
  EXPECT_EQ(rig.Call("import_workspace_confirm", rig.Confirm(id)).first, "workspace_authority_unavailable");
  EXPECT_EQ(rig.user.asked, 0);
}

// A child process holds the runtime lock exclusively until it is killed.
class ExclusiveHolder {
 public:
  explicit ExclusiveHolder(const fs::path& path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      struct flock lock{};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_len = 1;
      const char ok = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1');
    ::close(ready[0]);
  }
  ~ExclusiveHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(ImportedWorkspace, TheRuntimeLeaseIsASharedLockThatAnExclusiveHolderRefuses) {
  Rig rig;
  rig.user.answer = "Confirm binding";
  const fs::path lock = rig.home.agent_home() / std::string(kWorkspaceRuntimeLockFile);
  const std::string id = rig.Bind();
  {
    ExclusiveHolder holder(lock);
    EXPECT_EQ(rig.Call("import_workspace_confirm", rig.Confirm(id)).first, "workspace_authority_unavailable");
  }
  // Once the holder is gone the lease is taken, shared: another shared holder
  // is no obstacle while the binding holds it.
  auto shared = filelock::TryAcquireShared(ctx::Context::Background(), lock);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(rig.Call("import_workspace_confirm", rig.Confirm(id, "rt-2")).first, "");
  ASSERT_TRUE(shared->Close().has_value());
  // The binding still holds its lease.
  auto exclusive = filelock::TryAcquire(ctx::Context::Background(), lock);
  ASSERT_FALSE(exclusive.has_value());
  EXPECT_TRUE(errors::Is(exclusive.error(), filelock::ErrHeld));
}

TEST(ImportedWorkspace, DialogTextFollowsTheLocaleWithEnglishForTheRest) {
  const struct Case {
    const char* language;
    const char* lc_all;
    const char* title;
    const char* confirm;
  } cases[] = {
      {"es_ES.UTF-8", "", "Confirmar carpeta de la sesión importada", "Confirmar vínculo"},
      {"", "es_MX.UTF-8", "Confirmar carpeta de la sesión importada", "Confirmar vínculo"},
      {"fr_FR.UTF-8", "es_ES.UTF-8", "Confirm imported session workspace", "Confirm binding"},
      {"pt_BR:en", "", "Confirmar pasta da sessão importada", "Confirmar vínculo"},
      {"zh_CN.UTF-8", "", "确认导入会话的工作区", "确认绑定"},
      {"", "", "Confirm imported session workspace", "Confirm binding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    testsupport::ScopedEnv env;
    env.Set("LANGUAGE", c.language);
    env.Set("LC_ALL", c.lc_all);
    env.Set("LC_MESSAGES", "");
    env.Set("LANG", "");
    User user;
    user.answer = c.confirm;
    workspaceauthority::ConfirmRequest request;
    request.attempt.session_id = "s\"1\\";
    request.candidate_cwd = "/w/a\tb";
    auto confirmed = ConfirmImportedWorkspace(ctx::Context::Background(), request, user.Window());
    ASSERT_TRUE(confirmed.has_value());
    EXPECT_TRUE(*confirmed);
    EXPECT_EQ(user.last.title, c.title);
    EXPECT_EQ(user.last.default_button, user.last.cancel_button);
    EXPECT_EQ(user.last.buttons.back(), c.confirm);
    EXPECT_NE(user.last.message.find(R"("s\"1\\")"), std::string::npos) << user.last.message;
    EXPECT_NE(user.last.message.find(R"("/w/a\tb")"), std::string::npos) << user.last.message;
  }
  // An ended context answers unavailable without a dialog.
  User user;
  auto ended = ctx::WithCancel(ctx::Context::Background());
  ended.cancel();
  auto refused = ConfirmImportedWorkspace(ended.context, {}, user.Window());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "workspace_authority_unavailable");
  EXPECT_EQ(user.asked, 0);
}

}  // namespace
}  // namespace zolt::sessionimport
