#include "standins/npmregistry/registry.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "standins/npmregistry/tarball.h"
#include "testsupport/temp_home.h"

namespace zolt::standin::npmregistry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zolt::testsupport::TempHome;

constexpr std::string_view kOrigin = "http://127.0.0.1:4873";

void AddPackage(const fs::path& root, const std::string& file, const std::string& manifest) {
  const auto tgz = PackTarball({{.name = "package/package.json", .content = manifest},
                                {.name = "package/index.js", .content = "module.exports = 1;\n"}});
  ASSERT_TRUE(tgz.has_value());
  std::ofstream(root / file, std::ios::binary) << *tgz;
}

TEST(NpmRegistryStandin, ServesPackumentsAndTarballsFromItsDirectory) {
  TempHome home;
  const fs::path root = home.root() / "packages";
  fs::create_directories(root);
  AddPackage(root, "demo-1.0.0.tgz", R"({"name":"demo","version":"1.0.0"})");
  AddPackage(root, "demo-1.10.0.tgz", R"({"name":"demo","version":"1.10.0"})");
  AddPackage(root, "demo-1.9.0.tgz", R"({"name":"demo","version":"1.9.0"})");
  AddPackage(root, "acme-tool-2.0.0.tgz", R"({"name":"@acme/tool","version":"2.0.0","bin":"cli.js"})");
  std::ofstream(root / "notes.txt") << "not a package";

  const struct {
    const char* name;
    std::string method;
    std::string target;
    int status;
    std::string latest;  // Packuments: the latest version.
  } cases[] = {
      {"packument", "GET", "/demo", 200, "1.10.0"},
      {"scoped packument, escaped slash", "GET", "/@acme%2ftool", 200, "2.0.0"},
      {"scoped packument, upper-case escape", "GET", "/@acme%2Ftool", 200, "2.0.0"},
      {"unknown package", "GET", "/absent", 404, ""},
      {"tarball", "GET", "/-/tarballs/demo-1.0.0.tgz", 200, ""},
      {"tarball outside the directory", "GET", "/-/tarballs/..%2fsecret.tgz", 404, ""},
      {"a file that is no tarball", "GET", "/-/tarballs/notes.txt", 404, ""},
      {"publish", "PUT", "/demo", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Handle(root, kOrigin, c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    if (c.latest.empty()) continue;
    const json packument = json::parse(answer.body);
    EXPECT_EQ(packument["dist-tags"]["latest"], c.latest);
    const json& version = packument["versions"][c.latest];
    const std::string tarball = version["dist"]["tarball"];
    EXPECT_TRUE(tarball.starts_with(std::string(kOrigin) + "/-/tarballs/")) << tarball;
    EXPECT_EQ(version["dist"]["shasum"].get<std::string>().size(), 40u);
    EXPECT_TRUE(version["dist"]["integrity"].get<std::string>().starts_with("sha512-"));
    // The tarball the packument names is served, and it is the same bytes.
    const Answer tgz = Handle(root, kOrigin, "GET", tarball.substr(kOrigin.size()));
    EXPECT_EQ(tgz.status, 200);
    EXPECT_TRUE(ReadTarballFile(tgz.body, "package/package.json").has_value());
  }
}

}  // namespace
}  // namespace zolt::standin::npmregistry
