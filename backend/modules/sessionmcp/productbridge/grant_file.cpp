#include "backend/modules/sessionmcp/productbridge/grant_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backend/primitives/agenthome/agenthome.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/atomicfile/atomicfile.h"

namespace zolt::sessionmcp::productbridge {

namespace fs = std::filesystem;

fs::path GrantFilePath(const fs::path& agent_home) {
  if (agent_home.empty()) return {};
  const fs::path clean = agent_home.lexically_normal();
  const std::string last = clean.has_filename() ? clean.filename().string() : clean.parent_path().filename().string();
  if (agenthome::OwnsMachineState() && !agenthome::IsDefaultDir(clean) && last != "agent") {
    return clean / kGrantFileName;
  }
  return fs::path(agenthome::AdjacentStateDir(clean)) / kGrantFileName;
}

Result<void> PublishGrantFile(Gate& gate, const std::string& url, const fs::path& agent_home) {
  const applog::Logger log = applog::For("mcp");
  if (url.empty() || agent_home.empty()) return Ok();
  std::error_code ec;
  const fs::path root = fs::absolute(agent_home, ec);
  if (ec) {
    log.Warn("product-bridge grant file skipped: resolve workspace", {{"err", ec.message()}});
    return Fail(ec.message());
  }
  auto grant = gate.Issue(root.string());
  if (!grant) {
    log.Warn("product-bridge grant file skipped: issue", {{"err", grant.error().Text()}});
    return Fail(grant.error());
  }
  const fs::path path = GrantFilePath(root);
  if (path.empty()) return Ok();
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    log.Warn("product-bridge grant file skipped: mkdir", {{"path", path.string()}, {"err", ec.message()}});
    return Fail(ec.message());
  }
  nlohmann::ordered_json body{{"schema", kGrantSchema},
                              {"url", url},
                              {"grant", grant->id},
                              {"boot_id", grant->boot_id},
                              {"workspace", root.string()}};
  const std::string text = body.dump() + "\n";
  // The name must not lead anywhere but to a regular file of this user's.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())) {
    log.Warn("product-bridge grant file skipped: write",
             {{"path", path.string()}, {"err", "not a regular file owned by this user"}});
    return Fail("product-bridge grant file is not a regular file owned by this user");
  }
  auto written = atomicfile::AtomicWriteFunc(
      path, [&](sys::File& temp) { return temp.Write(text); }, {.perm = 0600, .fsync = true, .private_file = true});
  if (!written) {
    log.Warn("product-bridge grant file skipped: write", {{"path", path.string()}, {"err", written.error().Text()}});
    return Fail(written.error());
  }
  return Ok();
}

void RetractGrantFile(const fs::path& agent_home) {
  if (agent_home.empty()) return;
  std::error_code ec;
  const fs::path path = GrantFilePath(fs::absolute(agent_home, ec));
  if (ec || path.empty()) return;
  if (fs::symlink_status(path, ec).type() == fs::file_type::regular) fs::remove(path, ec);
}

}  // namespace zolt::sessionmcp::productbridge
