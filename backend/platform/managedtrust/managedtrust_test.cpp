#include "backend/platform/managedtrust/managedtrust.h"
#include "backend/platform/managedtrust/trusted_dir_testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/primitives/datafile/datafile.h"

namespace zolt::managedtrust {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
  fs::permissions(path, fs::perms(0644));
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

TEST(ManagedSettingsTrustRefusal, JudgesOwnerModeAclLinksAndParents) {
  TrustedDir root;
  if (const std::string why = root.Unsuitable(); !why.empty()) GTEST_SKIP() << why;
  if (Shell("command -v setfacl >/dev/null") != 0) GTEST_SKIP() << "setfacl is not installed (package acl)";

  const fs::path etc = root.dir() / "etc";
  fs::create_directories(etc);
  fs::permissions(etc, fs::perms(0755));
  const fs::path file = etc / "managed-settings.json";

  struct Case {
    const char* name;
    std::function<fs::path()> arrange;  // Returns the path to open.
    bool trusted;
    std::string reason;
    std::string fix;
    bool acl;
  };
  const Case cases[] = {
      {"root 0644", [&] { return file; }, true, "", "", false},
      {"group-writable, gid 0", [&] { fs::permissions(file, fs::perms(0664)); return file; }, true, "", "", false},
      {"group-writable, other gid",
       [&] {
         fs::permissions(file, fs::perms(0664));
         EXPECT_EQ(::chown(file.c_str(), 0, 65534), 0);
         return file;
       },
       false, "the file is writable by its group (gid 65534)", "chmod go-w " + file.string(), false},
      {"world-writable", [&] { fs::permissions(file, fs::perms(0646)); return file; }, false,
       "the file is writable by others", "chmod go-w " + file.string(), false},
      {"owner 65534",
       [&] {
         EXPECT_EQ(::chown(file.c_str(), 65534, 0), 0);
         return file;
       },
       false, "the file is owned by uid 65534, not by root", "chown root:root " + file.string(), false},
      {"ACL write entry",
       [&] {
         EXPECT_EQ(Shell("setfacl -m u:65534:rw " + file.string()), 0);
         return file;
       },
       false, "the file's access control list grants write to user 65534", "setfacl -b " + file.string(), true},
      {"ACL write entry masked off",
       [&] {
         EXPECT_EQ(Shell("setfacl -m u:65534:rw,m::r " + file.string()), 0);
         return file;
       },
       true, "", "", false},
      {"ACL read entry only",
       [&] {
         EXPECT_EQ(Shell("setfacl -m g:65534:r " + file.string()), 0);
         return file;
       },
       true, "", "", false},
      {"world-writable parent",
       [&] {
         fs::permissions(etc, fs::perms(0757));
         return file;
       },
       false, etc.string() + " is writable by others", "chmod go-w " + etc.string(), false},
      {"parent owned by 65534",
       [&] {
         EXPECT_EQ(::chown(etc.c_str(), 65534, 65534), 0);
         return file;
       },
       false, etc.string() + " is owned by uid 65534, not by root", "chown root:root " + etc.string(), false},
      {"ACL write entry on parent",
       [&] {
         EXPECT_EQ(Shell("setfacl -m g:65534:rwx " + etc.string()), 0);
         return file;
       },
       false, etc.string() + "'s access control list grants write to group 65534", "setfacl -b " + etc.string(),
       true},
      {"symlinked parent",
       [&] {
         fs::create_directory_symlink(etc, root.dir() / "link");
         return root.dir() / "link" / "managed-settings.json";
       },
       false, "it is reached through a symbolic link or mount point (it is really " + file.string() + ")", "", false},
      {"symlinked file",
       [&] {
         fs::create_symlink(file, etc / "alias.json");
         return etc / "alias.json";
       },
       false, "it is reached through a symbolic link or mount point (it is really " + file.string() + ")", "", false},
      {"dot-dot in the path", [&] { return etc / ".." / "etc" / "managed-settings.json"; }, true, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file, "{}");
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(etc.c_str(), 0, 0), 0);
    fs::permissions(etc, fs::perms(0755));
    Shell("setfacl -b " + file.string() + " " + etc.string());
    fs::remove(root.dir() / "link");
    fs::remove(etc / "alias.json");

    const fs::path open_path = c.arrange();
    auto opened = datafile::Open(open_path);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    const auto refusal = ManagedSettingsTrustRefusal(*opened, open_path);
    if (c.trusted) {
      EXPECT_FALSE(refusal.has_value()) << refusal->reason;
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->reason, c.reason);
    EXPECT_EQ(refusal->fix, c.fix);
    EXPECT_EQ(refusal->acl, c.acl);
  }
}

TEST(ManagedSettingsTrustRefusal, FixListsEveryRepairOfTheObject) {
  TrustedDir root;
  if (const std::string why = root.Unsuitable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path file = root.dir() / "odd name.json";
  WriteFile(file, "{}");
  fs::permissions(file, fs::perms(0666));
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto opened = datafile::Open(file);
  ASSERT_TRUE(opened.has_value());
  const auto refusal = ManagedSettingsTrustRefusal(*opened, file);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->reason,
            "the file is owned by uid 65534, not by root; the file is writable by its group (gid 65534); "
            "the file is writable by others");
  const std::string quoted = "'" + file.string() + "'";
  EXPECT_EQ(refusal->fix, "chown root:root " + quoted + "\nchmod go-w " + quoted);
}

TEST(ManagedSettingsTrustRefusal, RelativePathIsRefused) {
  TrustedDir root;
  const fs::path file = root.dir() / "m.json";
  WriteFile(file, "{}");
  auto opened = datafile::Open(file);
  ASSERT_TRUE(opened.has_value());
  const auto refusal = ManagedSettingsTrustRefusal(*opened, "m.json");
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->reason, "its path m.json is not absolute");
}

}  // namespace
}  // namespace zolt::managedtrust
