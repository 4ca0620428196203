#include "shell/browseropen/browseropen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "backend/primitives/applog/capture_testing.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::shell::browseropen {
namespace {

namespace fs = std::filesystem;

TEST(ValidateURL, AllowsOnlyPlainWebAndMailLinks) {
  const struct {
    const char* name;
    std::string url;
    const char* error;  // Null: allowed.
  } cases[] = {
      {"https", "https://example.com/a?b=1&c=2#d", nullptr},
      {"http with port", "http://localhost:5173/", nullptr},
      {"mailto", "mailto:someone@example.com", nullptr},
      {"upper-case scheme", "HTTPS://example.com", nullptr},
      {"NUL byte", std::string("https://example.com/\0x", 21), "URL contains a NUL byte"},
      {"javascript", "javascript:alert(1)", "URL scheme not allowed: javascript"},
      {"data", "data:text/html,hi", "URL scheme not allowed: data"},
      {"file", "file:///etc/passwd", "URL scheme not allowed: file"},
      {"ftp", "ftp://example.com/", "URL scheme not allowed: ftp"},
      {"no scheme", "example.com/page", "URL scheme not allowed: "},
      {"no host", "https:///path", "URL has no host"},
      {"shell metacharacter", "https://example.com/$(reboot)", "URL contains a shell metacharacter"},
      {"backtick", "https://example.com/`id`", "URL contains a shell metacharacter"},
      {"line feed", "https://example.com/\nx", "URL contains a control or invisible character"},
      {"zero-width space", "https://exa\u200Bmple.com/", "URL contains a control or invisible character"},
      {"right-to-left override", "https://example.com/\u202Efdp.exe", "URL contains a control or invisible character"},
      {"invalid UTF-8", "https://example.com/\xff", "URL contains a control or invisible character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> scheme = ValidateURL(c.url);
    if (c.error == nullptr) {
      EXPECT_TRUE(scheme) << scheme.error().Text();
    } else {
      ASSERT_FALSE(scheme);
      EXPECT_EQ(scheme.error().Text(), c.error);
    }
  }
}

class BrowserOpenURLTest : public applog::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    fs::create_directories(bin_);
    const fs::path script = bin_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << record_.string()
                          << "\"\nexit ${XDG_OPEN_EXIT:-0}\n";
    fs::permissions(script, fs::perms::owner_all);
    path_.emplace("PATH", bin_.string());
  }
  void TearDown() override {
    path_.reset();
    CapturedLogTest::TearDown();
  }
  std::string Opened() const {
    std::ifstream in(record_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testsupport::TempHome home_;
  fs::path bin_ = home_.root() / "bin";
  fs::path record_ = home_.root() / "opened.txt";
  std::optional<testsupport::ScopedEnv> path_;
  shelllog::AppLogOutput output_;
  shelllog::Logger log_{output_};
};

TEST_F(BrowserOpenURLTest, OpensAllowedLinksByArgvAndLogsTheRest) {
  BrowserOpenURL("https://example.com/a?b=1&c=2", log_);
  BrowserOpenURL("mailto:someone@example.com", log_);
  BrowserOpenURL("javascript:alert(1)", log_);
  EXPECT_EQ(Opened(), "https://example.com/a?b=1&c=2\nmailto:someone@example.com\n");
  EXPECT_NE(sink_.All().find("Invalid URL javascript:alert(1): URL scheme not allowed: javascript"), std::string::npos)
      << sink_.All();

  const testsupport::ScopedEnv failing("XDG_OPEN_EXIT", "3");
  BrowserOpenURL("https://example.com/", log_);
  EXPECT_NE(sink_.All().find("Unable to open default system browser: "), std::string::npos) << sink_.All();
}

}  // namespace
}  // namespace zolt::shell::browseropen
