#include "backend/primitives/agenthome/agenthome.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "testsupport/temp_home.h"

namespace zolt::agenthome {
namespace {

namespace fs = std::filesystem;

class AgentHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEnterpriseForTest();
    ::unsetenv("ZOLT_AGENT_DIR");
  }
  void TearDown() override { ResetEnterpriseForTest(); }

  std::string Home() const { return home_.home().string(); }
  std::string Personal() const { return Home() + "/.zolt/agent"; }

  testsupport::TempHome home_;
};

TEST_F(AgentHomeTest, DirFollowsTheOverrideAndOwnershipFollowsTheDefault) {
  const std::string other = home_.root().string() + "/work/agent";
  fs::create_directories(home_.root() / "real");
  fs::create_symlink(home_.home() / ".zolt", home_.root() / "real" / "zolt-link");
  const struct {
    const char* name;
    const char* env;  // nullptr: unset
    std::string want_dir;
    bool overridden;
    bool owns;
    std::string adjacent;
  } cases[] = {
      {"unset", nullptr, Personal(), false, true, Home() + "/.zolt"},
      {"empty", "", Personal(), false, true, Home() + "/.zolt"},
      {"another directory", other.c_str(), other, true, false, other + "/desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env == nullptr) {
      ::unsetenv("ZOLT_AGENT_DIR");
    } else {
      ::setenv("ZOLT_AGENT_DIR", c.env, 1);
    }
    EXPECT_EQ(Dir().native(), c.want_dir);
    EXPECT_EQ(Overridden(), c.overridden);
    EXPECT_EQ(OwnsMachineState(), c.owns);
    EXPECT_EQ(AdjacentStateDir(Dir()), c.adjacent);
  }
}

TEST_F(AgentHomeTest, TheDefaultSpelledDifferentlyStillOwnsMachineState) {
  fs::create_symlink(home_.home() / ".zolt", home_.root() / "zolt-link");
  const std::string spellings[] = {
      Home() + "//.zolt/./agent/",
      Home() + "/.zolt/agent/../agent",
      home_.root().string() + "/zolt-link/agent",
  };
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    ::setenv("ZOLT_AGENT_DIR", spelling.c_str(), 1);
    EXPECT_EQ(Dir().native(), spelling);  // As written.
    EXPECT_TRUE(Overridden());
    EXPECT_TRUE(OwnsMachineState());
    EXPECT_EQ(AdjacentStateDir(Dir()), Home() + "/.zolt");
  }
  // An owner asked about another directory gets that directory's parent.
  ::unsetenv("ZOLT_AGENT_DIR");
  EXPECT_EQ(AdjacentStateDir(Home() + "/elsewhere//agent/"), Home() + "/elsewhere");
}

TEST_F(AgentHomeTest, WithoutHomeTheDefaultComesFromThePasswordDatabase) {
  ::setenv("HOME", "", 1);
  struct passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(DefaultDir().native(), fs::path(entry->pw_dir).lexically_normal().string() + "/.zolt/agent");
}

TEST_F(AgentHomeTest, EnterpriseCandidateTable) {
  const std::string root = home_.root().string();
  fs::create_directories(home_.root() / "links");
  fs::create_symlink(home_.agent_home(), home_.root() / "links" / "into-personal");
  const std::string managed = root + "/etc/zolt/managed-settings.json";
  const struct {
    const char* name;
    std::optional<std::string> env;
    std::string ns;
    std::string managed_path;
    std::string managed_source;
    std::optional<Error> err;
    std::string agent_home = {};
    std::string agent_home_source = {};
  } cases[] = {
      {"defaults", std::nullopt, "", managed, "managed", std::nullopt, Home() + "/.zolt-ee/agent", "managed"},
      {"sibling of the personal home", Home() + "/.zolt-ee/agent", "", managed, "env", std::nullopt,
       Home() + "/.zolt-ee/agent", "env"},
      {"cleaned", root + "//corp/./agent/", "", managed, "env", std::nullopt, root + "/corp/agent", "env"},
      {"relative", "corp/agent", "", managed, "managed", ErrEnterpriseAgentRootInvalid},
      {"dot-dot element", root + "/corp/../agent", "", managed, "managed", ErrEnterpriseAgentRootInvalid},
      {"trailing dot-dot", root + "/corp/..", "", managed, "managed", ErrEnterpriseAgentRootInvalid},
      {"the personal home", Personal(), "", managed, "managed", ErrEnterpriseAgentRootPersonalOverlap},
      {"inside the personal home", Personal() + "/enterprise", "", managed, "managed",
       ErrEnterpriseAgentRootPersonalOverlap},
      {"parent of the personal home", Home(), "", managed, "managed", ErrEnterpriseAgentRootPersonalOverlap},
      {"the root", "/", "", managed, "managed", ErrEnterpriseAgentRootPersonalOverlap},
      {"through a link into the personal home", root + "/links/into-personal/corp", "", managed, "managed",
       ErrEnterpriseAgentRootPersonalOverlap},
      {"empty managed source", std::nullopt, "", managed, "", ErrEnterpriseManagedSourceInvalid},
      {"managed source in other case", std::nullopt, "", managed, "ENV", ErrEnterpriseManagedSourceInvalid},
      {"relative managed settings path", std::nullopt, "", "managed-settings.json", "managed",
       ErrEnterpriseManagedSourceInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      ::setenv("ZOLT_AGENT_DIR", c.env->c_str(), 1);
    } else {
      ::unsetenv("ZOLT_AGENT_DIR");
    }
    auto candidate = EnterpriseCandidate(c.ns, c.managed_path, c.managed_source);
    if (c.err) {
      ASSERT_FALSE(candidate.has_value());
      EXPECT_TRUE(errors::Is(candidate.error(), *c.err)) << candidate.error().Text();
      EXPECT_EQ(candidate.error().Text(), c.err->Text());
      continue;
    }
    ASSERT_TRUE(candidate.has_value()) << candidate.error().Text();
    EXPECT_EQ(candidate->agent_home.native(), c.agent_home);
    EXPECT_EQ(candidate->agent_home_source, c.agent_home_source);
    EXPECT_EQ(candidate->keychain_namespace, "ee");
    EXPECT_EQ(candidate->namespace_source, "managed");
    EXPECT_EQ(candidate->managed_settings_path, c.managed_path);
    EXPECT_EQ(candidate->managed_settings_source, c.managed_source);
  }
}

TEST_F(AgentHomeTest, EnterpriseCandidateTakesTheNamespaceAndNeedsAnAbsoluteHome) {
  auto candidate = EnterpriseCandidate("acme", "/etc/zolt/managed-settings.json", "env");
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(candidate->keychain_namespace, "acme");
  EXPECT_EQ(candidate->namespace_source, "env");

  for (const char* home : {"relative/home", "/", "//"}) {
    SCOPED_TRACE(home);
    ::setenv("HOME", home, 1);
    auto refused = EnterpriseCandidate("", "/etc/zolt/managed-settings.json", "managed");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(errors::Is(refused.error(), ErrEnterpriseHomeInvalid));
  }
}

TEST_F(AgentHomeTest, SelectionHappensOnceAndWinsOverTheEnvironment) {
  auto first = EnterpriseCandidate("", "/etc/zolt/managed-settings.json", "managed");
  ASSERT_TRUE(first.has_value());
  EnterpriseIdentity no_namespace = *first;
  no_namespace.keychain_namespace.clear();
  auto invalid = SelectEnterprise(no_namespace);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(errors::Is(invalid.error(), ErrEnterpriseIdentityInvalid));
  EXPECT_FALSE(SelectedEnterprise().has_value());

  ASSERT_TRUE(SelectEnterprise(*first).has_value());
  ASSERT_TRUE(SelectEnterprise(*first).has_value());  // Equal: no change, no error.
  EnterpriseIdentity second = *first;
  second.agent_home = home_.root().string() + "/second";
  auto refused = SelectEnterprise(second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ErrEnterpriseIdentityAlreadySelected));

  ::setenv("ZOLT_AGENT_DIR", (home_.root() / "ignored").c_str(), 1);
  EXPECT_EQ(Dir().native(), first->agent_home.native());
  ASSERT_TRUE(Override().has_value());
  EXPECT_EQ(Override()->native(), first->agent_home.native());
  EXPECT_FALSE(OwnsMachineState());
  EXPECT_EQ(SelectedEnterprise(), *first);
  EXPECT_EQ(AdjacentStateDir(Dir()), first->agent_home.native() + "/desktop");
}

TEST_F(AgentHomeTest, SelectEnterpriseRefusesWhatItCannotTrust) {
  const EnterpriseIdentity good{.agent_home = home_.root().string() + "/corp",
                                .keychain_namespace = "ee",
                                .managed_settings_path = "/etc/zolt/managed-settings.json",
                                .agent_home_source = "env",
                                .namespace_source = "managed",
                                .managed_settings_source = "managed"};
  const struct {
    const char* name;
    void (*spoil)(EnterpriseIdentity&, const std::string& personal);
  } cases[] = {
      {"relative agent home", [](EnterpriseIdentity& i, const std::string&) { i.agent_home = "corp"; }},
      {"relative managed path",
       [](EnterpriseIdentity& i, const std::string&) { i.managed_settings_path = "settings.json"; }},
      {"overlap", [](EnterpriseIdentity& i, const std::string& personal) { i.agent_home = personal; }},
      {"bad source", [](EnterpriseIdentity& i, const std::string&) { i.namespace_source = "user"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnterpriseIdentity spoiled = good;
    c.spoil(spoiled, Personal());
    auto result = SelectEnterprise(spoiled);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(errors::Is(result.error(), ErrEnterpriseIdentityInvalid));
  }
  EXPECT_FALSE(SelectedEnterprise().has_value());
}

TEST_F(AgentHomeTest, ConcurrentSelectionsOfDifferentIdentitiesHaveOneWinner) {
  constexpr int kRacers = 8;
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        const EnterpriseIdentity identity{.agent_home = home_.root().string() + "/corp" + std::to_string(i),
                                          .keychain_namespace = "ee",
                                          .managed_settings_path = "/etc/zolt/managed-settings.json",
                                          .agent_home_source = "env",
                                          .namespace_source = "managed",
                                          .managed_settings_source = "managed"};
        auto result = SelectEnterprise(identity);
        if (result.has_value()) {
          ++won;
        } else if (errors::Is(result.error(), ErrEnterpriseIdentityAlreadySelected)) {
          ++refused;
        }
      });
    }
  }
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), kRacers - 1);
}

TEST_F(AgentHomeTest, OverlapsPersonalByIdentityLexicallyAndResolved) {
  fs::create_directories(home_.root() / "shared");
  fs::create_symlink(home_.home(), home_.root() / "shared" / "home-link");
  const struct {
    const char* name;
    std::string dir;
    bool overlaps;
  } cases[] = {
      {"sibling", Home() + "/.zolt-ee/agent", false},
      {"name that merely begins alike", Home() + "/.zolt/agentx", false},
      {"missing directory inside", Personal() + "/a/b", true},
      {"link to an ancestor", home_.root().string() + "/shared/home-link", true},
      {"missing path inside, through a link", home_.root().string() + "/shared/home-link/.zolt/agent/new/x", true},
      {"missing path beside, through a link", home_.root().string() + "/shared/home-link/new/x", false},
      {"unrelated", home_.root().string() + "/shared", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OverlapsPersonal(c.dir), c.overlaps);
  }
}

}  // namespace
}  // namespace zolt::agenthome
