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

TEST(ValidateAndSanitizeURL, AllowsOnlyPlainWebAndMailLinksAndAnswersTheirCanonicalText) {
  const struct {
    const char* name;
    std::string url;
    std::string canonical;  // Empty: refused with `error`.
    std::string error;
  } cases[] = {
      {"https", "https://example.com/a?b=1&c=2#d", "https://example.com/a?b=1&c=2#d", ""},
      {"http with port", "http://localhost:5173/", "http://localhost:5173/", ""},
      {"mailto without host", "mailto:someone@example.com", "mailto:someone@example.com", ""},
      {"upper-case scheme", "HTTPS://example.com", "https://example.com", ""},
      {"blank in the path is escaped", "https://example.com/a b/\xC3\xA9", "https://example.com/a%20b/%C3%A9", ""},
      {"NUL byte", std::string("https://example.com/\0x", 21), "", "null bytes not allowed in URL"},
      {"javascript in any case", "JavaScript:alert(1)", "", "scheme not allowed"},
      {"data", "data:text/html,hi", "", "scheme not allowed"},
      {"file", "file:///etc/passwd", "", "scheme not allowed"},
      {"ftp", "ftp://example.com/", "", "scheme not allowed"},
      {"custom scheme", "zolt://chat", "", "scheme not allowed"},
      {"no scheme", "example.com/page", "", "scheme not allowed"},
      {"no host", "https:///path", "", "missing host for https URL"},
      {"blank in the query", "https://example.com/?q=a b", "", "shell metacharacters not allowed"},
      {"parentheses", "https://example.com/$(reboot)", "", "shell metacharacters not allowed"},
      {"tilde in the query", "https://example.com/?a=~", "", "shell metacharacters not allowed"},
      {"backtick", "https://example.com/?`id`", "", "shell metacharacters not allowed"},
      {"no-break space in the fragment", "https://example.com/#a\u00A0b", "", "unicode dangerous characters not allowed"},
      {"right-to-left override", "https://example.com/?\u202Efdp.exe", "", "unicode dangerous characters not allowed"},
      {"zero-width space", "https://example.com/#\u200B", "", "unicode dangerous characters not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> canonical = ValidateAndSanitizeURL(c.url);
    if (!c.canonical.empty()) {
      ASSERT_TRUE(canonical) << canonical.error().Text();
      EXPECT_EQ(*canonical, c.canonical);
    } else {
      ASSERT_FALSE(canonical) << *canonical;
      EXPECT_EQ(canonical.error().Text(), c.error);
    }
  }
  // The parser refuses control characters before any later rule looks.
  for (const std::string url : {"https://[::1", "https://example.com/?a=\nx"}) {
    Result<std::string> refused = ValidateAndSanitizeURL(url);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Text().starts_with("invalid URL format: ")) << refused.error().Text();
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
  BrowserOpenURL("https://example.com/a b", log_);
  // What is opened is the canonical text, as one argument.
  EXPECT_EQ(Opened(), "https://example.com/a?b=1&c=2\nmailto:someone@example.com\nhttps://example.com/a%20b\n");
  EXPECT_NE(sink_.All().find("Invalid URL javascript:alert(1): scheme not allowed"), std::string::npos) << sink_.All();

  const testsupport::ScopedEnv failing("XDG_OPEN_EXIT", "3");
  BrowserOpenURL("https://example.com/", log_);
  EXPECT_NE(sink_.All().find("Unable to open default system browser: "), std::string::npos) << sink_.All();
}

}  // namespace
}  // namespace zolt::shell::browseropen
