#include "backend/contract/pluginblocker/pluginblocker.h"

#include <string>

#include <gtest/gtest.h>

namespace zolt::pluginblocker {
namespace {

constexpr char kAlreadyNote[] =
    "Zolt already shows the user a one-tap button that opens the plugin panel pre-searched for it; point at "
    "that button instead of listing manual navigation steps.";
constexpr char kAlsoNote[] =
    "Zolt also shows the user a one-tap button that opens the plugin panel pre-searched for it; if they would "
    "rather fix it themselves, point at that button instead of listing manual navigation steps.";

TEST(PluginBlocker, MarkerNeedsAKnownKindAndAValidIdentifier) {
  const struct {
    std::string kind;
    std::string plugin;
    std::string marker;
  } cases[] = {
      {"not_installed", "image-generation", "[zolt-plugin-blocked:not_installed:image-generation]"},
      {"auth_required", "lark-cli", "[zolt-plugin-blocked:auth_required:lark-cli]"},
      {"needs_config", "a", "[zolt-plugin-blocked:needs_config:a]"},
      {"needs_config", "9v1.2_x", "[zolt-plugin-blocked:needs_config:9v1.2_x]"},
      {"needs_config", std::string(64, 'p'), "[zolt-plugin-blocked:needs_config:" + std::string(64, 'p') + "]"},
      {"needs_config", std::string(65, 'p'), ""},
      {"needs_config", "-lead", ""},
      {"needs_config", "", ""},
      {"needs_config", "has space", ""},
      {"needs_config", "a:b", ""},
      {"disabled", "lark-cli", ""},
      {"NEEDS_CONFIG", "lark-cli", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.plugin);
    EXPECT_EQ(Marker(c.kind, c.plugin), c.marker);
  }
}

TEST(PluginBlocker, ErrorTextJoinsMessageMarkerNotes) {
  const struct {
    const char* name;
    Error err;
    std::string text;
  } cases[] = {
      {"needs_config with formatted message",
       Errorf(kNeedsConfig, "image-generation", "the {} plugin has no active provider saved yet", "image-generation"),
       std::string("the image-generation plugin has no active provider saved yet "
                   "[zolt-plugin-blocked:needs_config:image-generation] ") +
           kAlreadyNote},
      {"blank extra note gives three parts", ErrorfWithModelNote(kNotInstalled, "speech-generation", " \t ", "missing"),
       std::string("missing [zolt-plugin-blocked:not_installed:speech-generation] ") + kAlreadyNote},
      {"extra note is trimmed and goes before the kind's note",
       ErrorfWithModelNote(kAuthRequired, "lark-cli", "  Sign in again.\n", "lark {} failed", 401),
       std::string("lark 401 failed [zolt-plugin-blocked:auth_required:lark-cli] Sign in again. ") + kAlsoNote},
      {"Unicode white space around the note is trimmed",
       ErrorfWithModelNote(kNeedsConfig, "lark-cli", "\xc2\xa0\xe3\x80\x80" "Configure it.\xe2\x80\xa8", "unset"),
       std::string("unset [zolt-plugin-blocked:needs_config:lark-cli] Configure it. ") + kAlreadyNote},
      {"an invalid byte ends the trimming",
       ErrorfWithModelNote(kNeedsConfig, "lark-cli", " \xff ", "unset"),
       std::string("unset [zolt-plugin-blocked:needs_config:lark-cli] \xff ") + kAlreadyNote},
      {"no marker leaves the plain message", ErrorfWithModelNote("other", "lark-cli", "note", "plain {}", "text"),
       "plain text"},
      {"invalid identifier leaves the plain message", Errorf(kNeedsConfig, "-x", "plain"), "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_TRUE(c.err.node().Unwrap().empty());
  }
}

}  // namespace
}  // namespace zolt::pluginblocker
