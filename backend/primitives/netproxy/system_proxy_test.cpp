#include "backend/primitives/netproxy/system_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testsupport/temp_home.h"

namespace zolt::netproxy {
namespace {

URL MustURL(std::string_view text) {
  auto url = ParseURL(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(URL{});
}

std::string ProxyText(const InternetSettings& settings, std::string_view target) {
  auto proxy = parseWinINETProxy(settings, MustURL(target));
  return proxy ? proxy->String() : "none";
}

TEST(SystemProxy, ProxyServerForms) {
  const struct {
    const char* name;
    std::uint32_t enable;
    const char* server;
    const char* target;
    const char* want;
  } cases[] = {
      {"one endpoint, http", 1, "10.0.0.8:8080", "http://example.com/", "http://10.0.0.8:8080"},
      {"one endpoint, https", 1, "10.0.0.8:8080", "https://example.com/", "http://10.0.0.8:8080"},
      {"per scheme, http", 1, "http=10.0.0.1:80;https=10.0.0.2:443", "http://example.com/", "http://10.0.0.1:80"},
      {"per scheme, https", 1, "http=10.0.0.1:80;https=10.0.0.2:443", "https://example.com/", "http://10.0.0.2:443"},
      {"https endpoint with scheme and slash", 1, "https=https://10.0.0.2:443/", "https://example.com/",
       "https://10.0.0.2:443"},
      {"no entry for http", 1, "https=https://10.0.0.2:443/", "http://example.com/", "none"},
      {"socks for other schemes, http", 1, "ftp=10.0.0.3:21;socks=127.0.0.1:1080", "http://example.com/",
       "socks5://127.0.0.1:1080"},
      {"socks for other schemes, https", 1, "ftp=10.0.0.3:21;socks=127.0.0.1:1080", "https://example.com/",
       "socks5://127.0.0.1:1080"},
      {"unknown scheme", 1, "gopher://10.0.0.4:70", "http://example.com/", "none"},
      {"path", 1, "10.0.0.4:8080/x", "http://example.com/", "none"},
      {"switched off", 0, "10.0.0.8:8080", "http://example.com/", "none"},
      {"blank server", 1, "  ", "http://example.com/", "none"},
      {"later key wins, keys lowered", 1, "HTTP=10.0.0.1:80; http = 10.0.0.9:81", "http://example.com/",
       "http://10.0.0.9:81"},
      {"socks5h scheme maps to socks5", 1, "socks5h://10.0.0.5:1080", "http://example.com/",
       "socks5://10.0.0.5:1080"},
      {"schemeless target counts as http", 1, "http=10.0.0.1:80", "//example.com/", "http://10.0.0.1:80"},
      {"loopback target always direct", 1, "10.0.0.8:8080", "http://127.0.0.5:9/", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InternetSettings settings{.ProxyEnable = c.enable, .ProxyServer = c.server};
    EXPECT_EQ(ProxyText(settings, c.target), c.want);
  }
}

TEST(SystemProxy, BypassRules) {
  const std::string list = "<local>;*.corp.example;10.*";
  const struct {
    const char* host;
    const char* list;
    bool bypassed;
  } cases[] = {
      {"intranet", "<local>;*.corp.example;10.*", true},
      {"a.corp.example", "<local>;*.corp.example;10.*", true},
      {"10.2.3.4", "<local>;*.corp.example;10.*", true},
      {"corp.example", "<local>;*.corp.example;10.*", false},
      {"localhost", "", true},
      {"127.0.0.5", "", true},
      {"::1", "", true},
      {"", "", true},
      {"app.localhost", "", false},
      {"app.localhost", "app.localhost", true},
      {"HOST.Example", " host.example ", true},
      {"host.example", "host.example:8080", false},
      {"x.example", "*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.list);
    EXPECT_EQ(winINETBypasses(c.host, c.list), c.bypassed);
  }
  EXPECT_EQ(winINETOverrideToNoProxyPatterns(list), std::vector<std::string>{".corp.example"});
  EXPECT_EQ(winINETOverrideToNoProxyPatterns(" A.example;a.example;*;a*b;*.x.*;*.y.example;<LOCAL>"),
            (std::vector<std::string>{"a.example", ".y.example"}));
}

TEST(SystemProxy, WildcardMatch) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.corp.example", "a.corp.example", true}, {"*.corp.example", "corp.example", false},
      {"192.168.*", "192.168.1.5", true},         {"a*a", "a", false},
      {"a*a", "aa", true},                         {"*", "", true},
      {"a*b*c", "axxbyyc", true},                  {"a*b*c", "acb", false},
      {"a?c", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(wildcardMatch(c.pattern, c.text), c.match);
  }
}

// Installs settings for the calls made while it lives.
class SettingsForTest {
 public:
  explicit SettingsForTest(std::optional<InternetSettings> settings) {
    SetInternetSettingsReaderForTest([this] {
      ++reads;
      return value;
    });
    value = std::move(settings);
  }
  ~SettingsForTest() { SetInternetSettingsReaderForTest({}); }
  std::optional<InternetSettings> value;
  std::atomic<int> reads{0};
};

TEST(SystemProxy, InterfacesOverSettings) {
  SettingsForTest settings(InternetSettings{
      .ProxyEnable = 0, .ProxyServer = "10.0.0.8:8080", .ProxyOverride = "<local>;*.corp.example;10.*"});
  EXPECT_FALSE(systemProxyURL(MustURL("http://example.com/")));
  // The exception list answers even with the manual proxy off.
  EXPECT_TRUE(systemProxyExceptionBypass("a.corp.example"));
  EXPECT_FALSE(systemProxyExceptionBypass("example.com"));
  EXPECT_TRUE(SystemProxyBypassPatterns().empty());
  EXPECT_FALSE(AutomaticProxyConfigured());

  settings.value->ProxyEnable = 1;
  settings.value->AutoConfigURL = "x";
  RefreshSystemProxy();
  EXPECT_EQ(systemProxyURL(MustURL("http://example.com/"))->String(), "http://10.0.0.8:8080");
  EXPECT_FALSE(systemProxyURL(MustURL("http://a.corp.example/")));
  EXPECT_EQ(SystemProxyBypassPatterns(), std::vector<std::string>{".corp.example"});
  EXPECT_TRUE(AutomaticProxyConfigured());

  settings.value = InternetSettings{.AutoDetect = 1};
  RefreshSystemProxy();
  EXPECT_TRUE(AutomaticProxyConfigured());
  EXPECT_FALSE(systemProxyExceptionBypass("localhost")) << "an empty list bypasses nothing";

  settings.value.reset();
  RefreshSystemProxy();
  EXPECT_FALSE(systemProxyURL(MustURL("http://example.com/")));
  EXPECT_FALSE(systemProxyExceptionBypass("a"));
  EXPECT_FALSE(AutomaticProxyConfigured());
  EXPECT_TRUE(SystemProxyBypassPatterns().empty());
}

TEST(SystemProxy, ReadingsAreKeptUntilRefreshed) {
  SettingsForTest settings(InternetSettings{.ProxyEnable = 1, .ProxyServer = "10.0.0.8:8080"});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(systemProxyURL(MustURL("http://example.com/")));
  EXPECT_EQ(settings.reads.load(), 1);
  settings.value->ProxyEnable = 0;
  EXPECT_TRUE(systemProxyURL(MustURL("http://example.com/"))) << "still the kept reading";
  RefreshSystemProxy();
  EXPECT_FALSE(systemProxyURL(MustURL("http://example.com/")));
  EXPECT_EQ(settings.reads.load(), 2);
}

TEST(SystemProxy, GnomeListingMapsOntoSettings) {
  const std::string manual =
      "org.gnome.system.proxy autoconfig-url ''\n"
      "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '*.corp.example']\n"
      "org.gnome.system.proxy mode 'manual'\n"
      "org.gnome.system.proxy use-same-proxy true\n"
      "org.gnome.system.proxy.ftp host ''\n"
      "org.gnome.system.proxy.ftp port 0\n"
      "org.gnome.system.proxy.http host 'proxy.example'\n"
      "org.gnome.system.proxy.http port 3128\n"
      "org.gnome.system.proxy.https host 'fd00::8'\n"
      "org.gnome.system.proxy.https port 8443\n"
      "org.gnome.system.proxy.socks host 'socks.example'\n"
      "org.gnome.system.proxy.socks port 1080\n";
  auto settings = GnomeProxySettingsFromListing(manual);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->ProxyEnable, 1u);
  EXPECT_EQ(settings->ProxyServer, "http=proxy.example:3128;https=[fd00::8]:8443;socks=socks.example:1080");
  EXPECT_EQ(settings->ProxyOverride, "localhost;127.0.0.0/8;*.corp.example");
  EXPECT_EQ(ProxyText(*settings, "https://example.com/"), "http://[fd00::8]:8443");
  EXPECT_FALSE(parseWinINETProxy(*settings, MustURL("http://a.corp.example/")));

  auto automatic = GnomeProxySettingsFromListing(
      "org.gnome.system.proxy mode 'auto'\norg.gnome.system.proxy autoconfig-url 'http://wpad/wpad.dat'\n"
      "org.gnome.system.proxy ignore-hosts @as []\n");
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->ProxyEnable, 0u);
  EXPECT_EQ(automatic->AutoConfigURL, "http://wpad/wpad.dat");
  EXPECT_EQ(automatic->ProxyOverride, "");

  auto detect = GnomeProxySettingsFromListing("org.gnome.system.proxy mode 'auto'\n");
  ASSERT_TRUE(detect);
  EXPECT_EQ(detect->AutoDetect, 1u);

  EXPECT_FALSE(GnomeProxySettingsFromListing("")) << "no schema";
}

TEST(SystemProxy, KdeConfigMapsOntoSettings) {
  auto manual = KdeProxySettingsFromConfig(
      "[General]\nx=1\n[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.example 3128\n"
      "httpsProxy=http://proxy.example:3129\nsocksProxy=socks://127.0.0.1 1080\n"
      "NoProxyFor=localhost,.corp.example, 10.0.0.1\n");
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->ProxyEnable, 1u);
  EXPECT_EQ(manual->ProxyServer,
            "http=http://proxy.example:3128;https=http://proxy.example:3129;socks=socks://127.0.0.1:1080");
  EXPECT_EQ(ProxyText(*manual, "https://example.com/"), "http://proxy.example:3129");
  EXPECT_EQ(manual->ProxyOverride, "localhost;*.corp.example;10.0.0.1");
  EXPECT_FALSE(parseWinINETProxy(*manual, MustURL("http://a.corp.example/")));

  auto pac = KdeProxySettingsFromConfig("[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/p.pac\n");
  ASSERT_TRUE(pac);
  EXPECT_EQ(pac->AutoConfigURL, "http://wpad/p.pac");
  auto reversed = KdeProxySettingsFromConfig("[Proxy Settings]\nProxyType=1\nReversedException=true\nNoProxyFor=a\n");
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->ProxyOverride, "") << "an inclusion list is no exception list";
  EXPECT_FALSE(KdeProxySettingsFromConfig("[General]\n"));
}

// The platform source end to end: a gsettings program on PATH, else kioslaverc.
TEST(SystemProxy, PlatformSourceRunsGsettingsElseReadsKioslaverc) {
  testsupport::TempHome home;
  const std::filesystem::path bin = home.root() / "bin";
  std::filesystem::create_directories(bin);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_xdg_text = saved_xdg ? saved_xdg : "";
  ::setenv("PATH", bin.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");

  std::filesystem::create_directories(home.home() / ".config");
  std::ofstream(home.home() / ".config" / "kioslaverc") << "[Proxy Settings]\nProxyType=1\nhttpProxy=10.9.9.9 8080\n";
  auto kde = ReadKdeProxySettings();
  ASSERT_TRUE(kde);
  EXPECT_EQ(kde->ProxyServer, "http=10.9.9.9:8080");
  EXPECT_FALSE(ReadGnomeProxySettings()) << "no gsettings on PATH";

  {
    std::ofstream script(bin / "gsettings");
    script << "#!/bin/sh\n"
              "[ \"$1 $2\" = 'list-recursively org.gnome.system.proxy' ] || exit 1\n"
              "echo \"org.gnome.system.proxy mode 'manual'\"\n"
              "echo \"org.gnome.system.proxy.http host '10.1.1.1'\"\n"
              "echo \"org.gnome.system.proxy.http port 3128\"\n";
  }
  std::filesystem::permissions(bin / "gsettings", std::filesystem::perms::owner_all);
  auto gnome = ReadGnomeProxySettings();
  ASSERT_TRUE(gnome);
  EXPECT_EQ(gnome->ProxyServer, "http=10.1.1.1:3128");

  RefreshSystemProxy();
  EXPECT_EQ(systemProxyURL(MustURL("http://example.com/"))->String(), "http://10.1.1.1:3128");

  // A gsettings without the schema falls back to KDE.
  std::ofstream(bin / "gsettings") << "#!/bin/sh\necho 'No such schema' >&2\nexit 1\n";
  RefreshSystemProxy();
  EXPECT_EQ(systemProxyURL(MustURL("http://example.com/"))->String(), "http://10.9.9.9:8080");

  ::setenv("PATH", saved_path.c_str(), 1);
  if (saved_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg_text.c_str(), 1);
  RefreshSystemProxy();
}

}  // namespace
}  // namespace zolt::netproxy
