#include "backend/primitives/brandcache/brandcache.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/temp_home.h"

namespace zolt::brandcache {
namespace {

namespace fs = std::filesystem;
using testsupport::TempHome;

const std::string kHan = "\xe4\xb8\xad";  // One CJK character, three bytes.

std::string Repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A lockup data URL of exactly `bytes` bytes.
std::string Lockup(std::size_t bytes) {
  const std::string head = "data:image/png;base64,";
  return head + std::string(bytes - head.size(), 'A');
}

int TempFilesIn(const fs::path& dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(".tmp")) ++count;
  }
  return count;
}

TEST(BrandCache, SanitizeKeepsValuesWithinTheirLimits) {
  const struct {
    const char* name;
    std::string Snapshot::*field;
    std::string in;
    std::string out;
  } cases[] = {
      {"64 CJK characters", &Snapshot::product_name, Repeat(kHan, 64), Repeat(kHan, 64)},
      {"65 CJK characters", &Snapshot::product_name_zh, Repeat(kHan, 65), ""},
      {"64 characters after trimming", &Snapshot::product_name_en, "  " + std::string(64, 'n') + "\t\n",
       std::string(64, 'n')},
      {"surrounding blanks trimmed", &Snapshot::product_name, " \xe3\x80\x80 Acme Agent \xc2\xa0", "Acme Agent"},
      {"tab inside", &Snapshot::product_name, "Acme\tAgent", ""},
      {"line feed inside", &Snapshot::product_name, "Acme\nAgent", ""},
      {"DEL inside", &Snapshot::product_name, "Acme\x7f", ""},
      {"invalid UTF-8 name", &Snapshot::product_name, "Acme\xff", ""},
      {"lockup of 131072 bytes", &Snapshot::lockup_data_url, Lockup(131'072), Lockup(131'072)},
      {"lockup of 131073 bytes", &Snapshot::lockup_data_url, Lockup(131'073), ""},
      {"lockup with a one-letter subtype", &Snapshot::lockup_data_url, "data:image/x;base64,A",
       "data:image/x;base64,A"},
      {"lockup without payload", &Snapshot::lockup_data_url, "data:image/png;base64,", ""},
      {"lockup payload only blanks", &Snapshot::lockup_data_url, "data:image/png;base64,   ", ""},
      {"lockup with empty subtype", &Snapshot::lockup_data_url, "data:image/;base64,AAAA", ""},
      {"lockup that is not an image", &Snapshot::lockup_data_url, "data:text/plain;base64,AAAA", ""},
      {"lockup without base64 mark", &Snapshot::lockup_data_url, "data:image/svg+xml,<svg/>", ""},
      {"lockup with a line break", &Snapshot::lockup_data_url, "data:image/png;base64,AA\nAA", ""},
      {"source of 512 bytes", &Snapshot::names_from, std::string(512, 's'), std::string(512, 's')},
      {"source of 513 bytes", &Snapshot::lockup_from, std::string(513, 's'), ""},
      {"source of 170 CJK characters", &Snapshot::hub, Repeat(kHan, 170), Repeat(kHan, 170)},
      {"source of 171 CJK characters", &Snapshot::hub, Repeat(kHan, 171), ""},
      {"source with invalid UTF-8", &Snapshot::hub, "https://hub\xfe", ""},
      {"source with a control character", &Snapshot::names_from, "org\x01", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot in;
    in.*c.field = c.in;
    const Snapshot clean = Sanitize(in);
    EXPECT_EQ(clean.*c.field, c.out);
    Snapshot want;
    want.*c.field = c.out;
    EXPECT_EQ(clean, want);  // No other field appears.
  }
}

TEST(BrandCache, WriteStoresCompactJsonAndReadGivesItBack) {
  TempHome home;
  const Snapshot snapshot{.product_name = " Acme ",
                          .product_name_zh = kHan,
                          .product_name_en = "",
                          .lockup_data_url = "data:image/png;base64,iVBOR",
                          .names_from = "org <acme> & co",
                          .lockup_from = "",
                          .hub = "https://hub.acme.test"};
  ASSERT_TRUE(Write(home.agent_home(), snapshot).has_value());
  EXPECT_EQ(Path(home.agent_home()), home.agent_home() / "launch-brand.json");
  EXPECT_EQ(TempHome::Read(Path(home.agent_home())),
            R"({"productName":"Acme","productNameZh":")" + kHan +
                R"(","productNameEn":"","lockupDataUrl":"data:image/png;base64,iVBOR",)"
                R"("namesFrom":"org \u003cacme\u003e \u0026 co","hub":"https://hub.acme.test"})");
  EXPECT_EQ(Read(home.agent_home()), Sanitize(snapshot));
  EXPECT_EQ(TempFilesIn(home.agent_home()), 0);

  // A second write replaces the first whole.
  ASSERT_TRUE(Write(home.agent_home(), {.product_name_en = "Beta"}).has_value());
  EXPECT_EQ(Read(home.agent_home()), (Snapshot{.product_name_en = "Beta"}));
  EXPECT_EQ(TempFilesIn(home.agent_home()), 0);
}

TEST(BrandCache, WriteCreatesAMissingAgentHomeOwnerOnly) {
  TempHome home;
  const fs::path agent = home.root() / "fresh" / "agent";
  ASSERT_TRUE(Write(agent, {.product_name = "Acme"}).has_value());
  EXPECT_EQ(Read(agent).product_name, "Acme");
  struct ::stat info {};
  ASSERT_EQ(::stat(agent.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(BrandCache, BlankDisplayFieldsClearTheFile) {
  TempHome home;
  const Snapshot blank{.product_name = "  ", .lockup_data_url = "data:image/png;base64,", .hub = "h"};
  ASSERT_TRUE(Write(home.agent_home(), {.product_name = "Acme"}).has_value());
  ASSERT_TRUE(fs::exists(Path(home.agent_home())));
  ASSERT_TRUE(Write(home.agent_home(), blank).has_value());
  EXPECT_FALSE(fs::exists(Path(home.agent_home())));
  // Nothing to remove is success too, for Write and Clear alike.
  EXPECT_TRUE(Write(home.agent_home(), blank).has_value());
  EXPECT_TRUE(Clear(home.agent_home()).has_value());
}

TEST(BrandCache, FailedStoreReturnsTheErrorAndLeavesNoTemporary) {
  TempHome home;
  // The target is a directory with something in it: the rename must fail.
  fs::create_directories(Path(home.agent_home()) / "inside");
  Result<void> written = Write(home.agent_home(), {.product_name = "Acme"});
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(fs::is_directory(Path(home.agent_home()) / "inside"));
  EXPECT_EQ(TempFilesIn(home.agent_home()), 0);
  EXPECT_EQ(Read(home.agent_home()), Snapshot{});  // Not a regular file: no brand.

  // An agent home that is a file cannot hold the cache.
  const fs::path not_dir = home.Write("plain-file", "x");
  EXPECT_FALSE(Write(not_dir, {.product_name = "Acme"}).has_value());
}

TEST(BrandCache, ReadDoesNotWaitOnAFifo) {
  TempHome home;
  ASSERT_EQ(::mkfifo(Path(home.agent_home()).c_str(), 0600), 0);
  EXPECT_EQ(Read(home.agent_home()), Snapshot{});
}

TEST(BrandCache, ReadFoldsEveryFailureIntoAnEmptySnapshot) {
  const std::string head = R"({"productName":"Acme")";
  const auto padded = [&](std::size_t total) { return head + std::string(total - head.size() - 1, ' ') + "}"; };
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file.
    Snapshot want;
  } cases[] = {
      {"no file", std::nullopt, {}},
      {"file of 147456 bytes", padded(147'456), {.product_name = "Acme"}},
      {"file of 147457 bytes", padded(147'457), {}},
      {"JSON array", R"([{"productName":"Acme"}])", {}},
      {"not JSON", "productName=Acme", {}},
      {"truncated", R"({"productName":"Ac)", {}},
      {"known key of the wrong type", R"({"productName":"Acme","hub":7})", {}},
      {"unknown keys ignored, null skipped", R"({"productName":"Acme","version":3,"extra":{},"hub":null})",
       {.product_name = "Acme"}},
      {"values cleaned on the way out", R"({"productName":"A\tB","productNameEn":" En ","lockupFrom":"x"})",
       {.product_name_en = "En", .lockup_from = "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.content) home.Write("launch-brand.json", *c.content);
    EXPECT_EQ(Read(home.agent_home()), c.want);
  }
}

TEST(BrandCache, EmptyAndPresentation) {
  const Snapshot sources_only{.names_from = "a", .lockup_from = "b", .hub = "c"};
  EXPECT_TRUE(sources_only.Empty());
  EXPECT_FALSE((Snapshot{.lockup_data_url = "data:image/png;base64,A"}).Empty());
  const Snapshot full{.product_name = "P", .product_name_zh = "Z", .product_name_en = "E",
                      .lockup_data_url = "L", .names_from = "N", .lockup_from = "F", .hub = "H"};
  EXPECT_EQ(full.Presentation(), (Snapshot{.product_name = "P", .product_name_zh = "Z", .product_name_en = "E",
                                           .lockup_data_url = "L"}));
}

TEST(BrandCache, SameHubNeedsAStoredHubEqualToTheCurrentOne) {
  SetCurrentHub(nullptr);
  EXPECT_EQ(CurrentHub(), "");
  EXPECT_FALSE(SameHub({.product_name = "P", .hub = ""}));
  EXPECT_FALSE(SameHub({.product_name = "P", .hub = "https://hub.acme.test"}));

  SetCurrentHub([] { return std::string("https://hub.acme.test"); });
  EXPECT_EQ(CurrentHub(), "https://hub.acme.test");
  EXPECT_TRUE(SameHub({.product_name = "P", .hub = "https://hub.acme.test"}));
  EXPECT_FALSE(SameHub({.product_name = "P", .hub = "https://hub.acme.test/"}));
  EXPECT_FALSE(SameHub({.product_name = "P", .hub = ""}));

  SetCurrentHub([] { return std::string(); });
  EXPECT_FALSE(SameHub({.product_name = "P", .hub = ""}));
  SetCurrentHub(nullptr);

  EXPECT_EQ(HubKey(""), "none");
  EXPECT_EQ(HubKey("https://hub.acme.test"), "https://hub.acme.test");
}

}  // namespace
}  // namespace zolt::brandcache
