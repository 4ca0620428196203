#include "backend/adapters/cliinstall/genstore/payload_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/adapters/cliinstall/genstore/genstore_testing.h"
#include "testsupport/temp_home.h"

namespace zolt::cliinstall::genstore {
namespace {

namespace fs = std::filesystem;
using testing::TarSpec;
using testing::WriteFile;
using testing::ZipSpec;
using testsupport::TempHome;

const std::string kSha(64, 'a');

TEST(DirectoryReceipt, ValidateRefusesEveryBrokenRule) {
  const struct {
    std::string name;
    TreeEntries entries;
    std::string error;
  } cases[] = {
      {"valid", {{.path = "a", .kind = "dir", .mode = 0755}, {.path = "a/x", .kind = "file", .sha256 = kSha, .mode = 0644}}, ""},
      {"empty", {}, "directory receipt entry count invalid"},
      {"bad path", {{.path = "a/../b", .kind = "dir", .mode = 0755}},
       "directory receipt entry 0: binary path contains unsafe segment"},
      {"case collision", {{.path = "a", .kind = "dir"}, {.path = "A", .kind = "dir"}},
       "directory receipt duplicate or case collision: A"},
      {"dir with digest", {{.path = "a", .kind = "dir", .sha256 = kSha}}, "directory receipt directory fields invalid: a"},
      {"file without digest", {{.path = "a", .kind = "file", .size = 1}}, "directory receipt file fields invalid: a"},
      {"over the bound",
       {{.path = "a", .kind = "file", .sha256 = kSha, .size = kMaxTreeBytes},
        {.path = "b", .kind = "file", .sha256 = kSha, .size = 1}},
       "directory receipt exceeds expanded size bound"},
      {"exactly the bound", {{.path = "a", .kind = "file", .sha256 = kSha, .size = kMaxTreeBytes}}, ""},
      {"odd kind", {{.path = "a", .kind = "link"}}, "directory receipt entry kind invalid: a"},
      {"mode 512", {{.path = "a", .kind = "dir", .mode = 512}}, "directory receipt mode invalid: a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ValidateTreeEntries(c.entries);
    EXPECT_EQ(result.has_value(), c.error.empty());
    if (!result) {
      EXPECT_EQ(result.error().Text(), c.error);
    }
  }
  TreeEntries too_many(kMaxTreeEntries + 1);
  for (std::size_t i = 0; i < too_many.size(); ++i) too_many[i] = {.path = fmt::format("d{}", i), .kind = "dir"};
  EXPECT_EQ(ValidateTreeEntries(too_many).error().Text(), "directory receipt entry count invalid");
}

TEST(DirectoryReceipt, DescribesTheTreeAndVerifyCatchesEveryChange) {
  TempHome home;
  const fs::path root = home.root() / "tree";
  WriteFile(root / "bin" / "tool", "tool", 0755);
  WriteFile(root / "a-b", "", 0644);
  WriteFile(root / "lib" / "x.so", "library", 0640);
  auto receipt = DirectoryTreeReceipt(root);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().Text();
  std::vector<std::string> paths;
  for (const auto& e : *receipt) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a-b", "bin", "bin/tool", "lib", "lib/x.so"}));
  EXPECT_EQ((*receipt)[0], (GenerationTreeEntry{.path = "a-b", .kind = "file",
                                               .sha256 = testing::Sha256Of(""), .mode = 0644}));
  EXPECT_EQ((*receipt)[2].sha256, testing::Sha256Of("tool"));
  EXPECT_EQ((*receipt)[2].size, 4);
  EXPECT_EQ((*receipt)[2].mode, 0755);
  ASSERT_TRUE(VerifyDirectoryTree(root, *receipt).has_value());

  const struct {
    std::string name;
    std::function<void()> change;
    std::function<void()> undo;
    std::string error;
  } changes[] = {
      {"added", [&] { WriteFile(root / "lib" / "extra", "x", 0644); }, [&] { fs::remove(root / "lib" / "extra"); },
       "directory payload tree mismatch"},
      {"changed", [&] { WriteFile(root / "bin" / "tool", "TOOL", 0755); },
       [&] { WriteFile(root / "bin" / "tool", "tool", 0755); }, "directory payload tree mismatch at bin/tool"},
      {"read-only", [&] { ::chmod((root / "lib" / "x.so").c_str(), 0440); },
       [&] { ::chmod((root / "lib" / "x.so").c_str(), 0640); }, "directory payload tree mismatch at lib/x.so"},
      {"removed", [&] { fs::rename(root / "a-b", home.root() / "a-b"); },
       [&] { fs::rename(home.root() / "a-b", root / "a-b"); }, "directory payload tree mismatch"},
      {"link", [&] { fs::create_symlink("bin/tool", root / "zz"); }, [&] { fs::remove(root / "zz"); },
       "payload contains unsupported file type: zz"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.change();
    auto verified = VerifyDirectoryTree(root, *receipt);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().Text(), c.error);
    c.undo();
    EXPECT_TRUE(VerifyDirectoryTree(root, *receipt).has_value());
  }

  const fs::path empty = home.root() / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(DirectoryTreeReceipt(empty).error().Text(), "directory receipt entry count invalid");
}

TEST(DirectoryReceipt, CopyReproducesTreeWithModesAndRefusesAChangedSource) {
  TempHome home;
  const fs::path source = home.root() / "source";
  WriteFile(source / "bin" / "tool", "tool", 0755);
  WriteFile(source / "share" / "doc", "doc", 0444);
  ::chmod((source / "share").c_str(), 0555);
  const TreeEntries entries = DirectoryTreeReceipt(source).value();

  const fs::path copy = home.root() / "copy";
  fs::create_directories(copy);
  auto copied = CopyDirectoryTreeDurable(source, copy, entries);
  ASSERT_TRUE(copied.has_value()) << copied.error().Text();
  EXPECT_TRUE(VerifyDirectoryTree(copy, entries).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((copy / "share").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0555u);
  ASSERT_TRUE(RemoveAllNoFollow(copy).has_value());
  EXPECT_FALSE(fs::exists(copy));

  // A source file that grew after its receipt was taken is not copied past
  // its declared size.
  ::chmod((source / "share").c_str(), 0755);
  WriteFile(source / "bin" / "tool", "tool and more", 0755);
  fs::create_directories(copy);
  auto changed = CopyDirectoryTreeDurable(source, copy, entries);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().Text(), "directory payload tree mismatch at bin/tool");
  EXPECT_LE(fs::file_size(copy / "bin" / "tool"), 5u);
}

TEST(ArchivePayloadPath, RefusesUnsafeNamesAndKeepsSafeOnes) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"../x", false}, {"a/../b", false}, {"a//b", false}, {"/etc", false}, {"C:x", false},
      {"con.txt", false}, {"lpt1", false}, {"LpT1", false}, {"nul.txt", false}, {"Con .log", false},
      {"com\u00b9", false}, {"dir./f", false}, {"x ", false}, {"a\\b", false}, {"a\tb", false},
      {"a\xc2\x85" "b", false}, {"a?b", false}, {"a<b", false}, {".", false}, {"./a", false},
      {"", false}, {"bad\xff", false}, {"com0", true}, {"lpt10", true}, {"conin", true},
      {"bin/tool.exe", true}, {"dir/sub/f", true}, {"Espa\u00f1a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ArchivePayloadPath(c.name);
    EXPECT_EQ(result.has_value(), c.safe);
    if (result) {
      EXPECT_EQ(*result, c.name);
    } else {
      EXPECT_TRUE(result.error().Text().starts_with("unsafe archive path \""));
    }
  }
  EXPECT_EQ(ArchivePayloadPath("../x").error().Text(), "unsafe archive path \"../x\"");
}

// Expands `archive` (named `name`) into a fresh destination inside a
// workspace, and reports the outcome together with everything that ended up
// in the workspace outside the destination.
struct Expanded {
  Result<TreeEntries> result;
  std::vector<std::string> outside;
  fs::path destination;
};

Expanded ExpandIntoWorkspace(const TempHome& home, const fs::path& archive, std::string_view name) {
  const fs::path workspace = home.root() / "workspace";
  fs::remove_all(workspace);
  const fs::path destination = workspace / "deep" / "dest";
  fs::create_directories(destination);
  Expanded out{.result = ExpandDirectoryPayload(archive, name, destination), .outside = {},
               .destination = destination};
  for (const std::string& path : testing::ListTree(workspace)) {
    if (path != "deep" && path != "deep/dest" && !path.starts_with("deep/dest/")) out.outside.push_back(path);
  }
  return out;
}

TEST(ExpandDirectoryPayload, RefusesHostileArchivesWithoutWritingOutside) {
  TempHome home;
  std::vector<ZipSpec> many_zip;
  std::vector<TarSpec> many_tar;
  for (int i = 0; i <= 10'000; ++i) {
    many_zip.push_back({.name = fmt::format("f{}", i), .data = "x"});
    many_tar.push_back({.name = fmt::format("d{}/", i), .type = '5', .mode = 0755});
  }
  const uint32_t kOver = (uint32_t{1} << 30) + 1;
  const struct {
    std::string name;
    std::vector<ZipSpec> zip;
    std::vector<TarSpec> tar;
    std::string error;
  } cases[] = {
      {"traversal", {{.name = "ok", .data = "x"}, {.name = "../evil", .data = "x"}}, {}, "unsafe archive path \"../evil\""},
      {"traversal tar", {}, {{.name = "ok", .data = "x"}, {.name = "../../evil", .data = "x"}},
       "unsafe archive path \"../../evil\""},
      {"absolute tar", {}, {{.name = "/tmp/evil", .data = "x"}}, "unsafe archive path \"/tmp/evil\""},
      {"symlink zip", {{.name = "link", .data = "../../evil", .unix_mode = S_IFLNK | 0777}}, {},
       "unsupported archive entry: link"},
      {"symlink tar", {}, {{.name = "link", .type = '2', .link = "../../evil"}}, "unsupported archive entry: link"},
      {"hard link tar", {}, {{.name = "a", .data = "x"}, {.name = "hard", .type = '1', .link = "a"}},
       "unsupported archive entry: hard"},
      {"fifo tar", {}, {{.name = "fifo", .type = '6'}}, "unsupported archive entry: fifo"},
      {"device zip", {{.name = "dev", .unix_mode = S_IFCHR | 0666}}, {}, "unsupported archive entry: dev"},
      {"device name", {{.name = "dir/con.txt", .data = "x"}}, {}, "unsafe archive path \"dir/con.txt\""},
      {"device name tar", {}, {{.name = "AUX", .data = "x"}}, "unsafe archive path \"AUX\""},
      {"case collision zip", {{.name = "Bin/tool.exe", .data = "a"}, {.name = "bin/TOOL.exe", .data = "b"}}, {},
       "archive duplicate or case collision: bin/TOOL.exe"},
      {"case collision tar", {}, {{.name = "Bin/tool.exe", .data = "a"}, {.name = "bin/TOOL.exe", .data = "b"}},
       "archive duplicate or case collision: bin/TOOL.exe"},
      {"10001 entries zip", many_zip, {}, "payload exceeds entry bound"},
      {"10001 entries tar", {}, many_tar, "payload exceeds entry bound"},
      {"entry over 1 GiB zip", {{.name = "big", .declared = kOver}}, {}, "payload exceeds expanded size bound"},
      {"total over 1 GiB zip", {{.name = "a", .data = "xy"}, {.name = "big", .declared = uint32_t{1} << 30}}, {},
       "payload exceeds expanded size bound"},
      {"total over 1 GiB tar", {}, {{.name = "a", .data = "xy"}, {.name = "big", .declared = int64_t{1} << 30}},
       "payload exceeds expanded size bound"},
      {"directory with body zip", {{.name = "dir/", .data = "body", .unix_mode = S_IFDIR | 0755}}, {},
       "archive directory has a body: dir"},
      {"directory with body tar", {}, {{.name = "dir/", .type = '5', .mode = 0755, .declared = 4}},
       "archive directory has a body: dir/"},
      {"dot-slash names zip", {{.name = "./", .unix_mode = S_IFDIR | 0755}, {.name = "./a", .data = "x"}}, {},
       "unsafe archive path \".\""},
      {"dot-slash names tar", {}, {{.name = "./a", .data = "x"}}, "unsafe archive path \"./a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool is_zip = !c.zip.empty();
    const fs::path archive = home.root() / "archives" / (is_zip ? "payload.zip" : "payload.tar.gz");
    if (is_zip) {
      testing::WriteZip(archive, c.zip);
    } else {
      testing::WriteTarGz(archive, c.tar);
    }
    const Expanded expanded = ExpandIntoWorkspace(home, archive, archive.filename().string());
    ASSERT_FALSE(expanded.result.has_value());
    EXPECT_EQ(expanded.result.error().Text(), c.error);
    EXPECT_TRUE(expanded.outside.empty()) << expanded.outside.front();
    EXPECT_FALSE(fs::exists(home.root() / "evil"));
    // A zip is refused before its first byte is written.
    if (is_zip && c.name.find("collision") == std::string::npos && c.name.find("total") == std::string::npos &&
        c.name.find("body") == std::string::npos) {
      EXPECT_TRUE(testing::ListTree(expanded.destination).empty());
    }
  }
}

TEST(ExpandDirectoryPayload, ExpandsZipAndTarGzIntoMatchingReceipts) {
  TempHome home;
  const fs::path zip = home.root() / "a" / "tool.zip";
  testing::WriteZip(zip, {{.name = "dir/", .unix_mode = S_IFDIR | 0750},
                          {.name = "dir/bin/tool", .data = "#!/bin/sh\n", .unix_mode = S_IFREG | 04755},
                          {.name = "readme", .data = "hi", .opsys = 0, .dos_attributes = 0x01}});
  const Expanded from_zip = ExpandIntoWorkspace(home, zip, "tool.zip");
  ASSERT_TRUE(from_zip.result.has_value()) << from_zip.result.error().Text();
  const TreeEntries zip_tree = *from_zip.result;
  ASSERT_EQ(zip_tree.size(), 4u);
  EXPECT_EQ(zip_tree[0], (GenerationTreeEntry{.path = "dir", .kind = "dir", .mode = 0750}));
  EXPECT_EQ(zip_tree[1].path, "dir/bin");  // Implicit parents appear too.
  // Set-id bits never survive; a read-only DOS file is 0444.
  EXPECT_EQ(zip_tree[2], (GenerationTreeEntry{.path = "dir/bin/tool", .kind = "file",
                                              .sha256 = testing::Sha256Of("#!/bin/sh\n"), .size = 10, .mode = 0755}));
  EXPECT_EQ(zip_tree[3].mode, 0444);
  EXPECT_TRUE(VerifyDirectoryTree(from_zip.destination, zip_tree).has_value());

  const fs::path tgz = home.root() / "a" / "tool.tgz";
  testing::WriteTarGz(tgz, {{.name = "dir/", .type = '5', .mode = 0750},
                            {.name = "dir/bin/tool", .data = "#!/bin/sh\n", .mode = 02755},
                            {.name = "readme", .type = '\0', .data = "hi", .mode = 0444}});
  const Expanded from_tar = ExpandIntoWorkspace(home, tgz, "tool.tgz");
  ASSERT_TRUE(from_tar.result.has_value()) << from_tar.result.error().Text();
  EXPECT_EQ(*from_tar.result, zip_tree);

  // Data cut short of the header's size by the end of the stream.
  testing::WriteGzip(tgz, testing::TarHeader({.name = "short", .data = "abc", .declared = 4}) + "abc");
  const Expanded cut = ExpandIntoWorkspace(home, tgz, "tool.tar.gz");
  ASSERT_FALSE(cut.result.has_value());
  EXPECT_EQ(cut.result.error().Text(), "unexpected EOF");

  EXPECT_EQ(ExpandIntoWorkspace(home, zip, "tool.ZIP").result.error().Text(),
            "directory payload requires zip or tar.gz archive");
  const Expanded not_gzip = ExpandIntoWorkspace(home, zip, "tool.tar.gz");
  ASSERT_FALSE(not_gzip.result.has_value());
  EXPECT_EQ(not_gzip.result.error().Text(), "gzip open: gzip: invalid header");
  const Expanded not_zip = ExpandIntoWorkspace(home, tgz, "tool.zip");
  ASSERT_FALSE(not_zip.result.has_value());
  EXPECT_TRUE(not_zip.result.error().Text().starts_with("zip open: ")) << not_zip.result.error().Text();
}

TEST(ExpandDirectoryPayload, TotalOfExactlyTheBoundIsAdmitted) {
  // Declared sizes decide the bound before any data is read, so an entry
  // that brings the total to exactly 1 GiB gets past it (and then fails on
  // its missing data), while one byte more is refused at its header.
  TempHome home;
  const fs::path tgz = home.root() / "a" / "big.tar.gz";
  const struct {
    int64_t declared;
    std::string error;
  } cases[] = {{kMaxTreeBytes - 2, "unexpected EOF"}, {kMaxTreeBytes - 1, "payload exceeds expanded size bound"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    testing::WriteGzip(tgz, testing::TarHeader({.name = "a", .data = "xy"}) + "xy" + std::string(510, '\0') +
                                testing::TarHeader({.name = "big", .declared = c.declared}));
    const Expanded expanded = ExpandIntoWorkspace(home, tgz, "big.tar.gz");
    ASSERT_FALSE(expanded.result.has_value());
    EXPECT_EQ(expanded.result.error().Text(), c.error);
  }
}

TEST(WindowsArchiveDeviceName, MatchesReservedNamesOnly) {
  for (std::string_view name : {"CON", "con", "Con .log", "nul.txt", "CONIN$", "conout$.x", "COM1", "lpt9",
                                "com\u00b9", "LPT\u00b3"}) {
    EXPECT_TRUE(WindowsArchiveDeviceName(name)) << name;
  }
  for (std::string_view name : {"COM0", "LPT0", "lpt10", "console", "CONIN", "c0n", "com\u2074"}) {
    EXPECT_FALSE(WindowsArchiveDeviceName(name)) << name;
  }
}

}  // namespace
}  // namespace zolt::cliinstall::genstore
