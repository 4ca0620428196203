#include "standins/engine/agent_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zolt::standin::engine {
namespace {

// Closes on destruction; the stand-in has no use for the close error here
// beyond what fsync already reported.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::PathErrno("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<void> SyncDir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(errors::PathErrno("open", dir.string(), errno));
  if (::fsync(fd.get()) != 0) return Fail(errors::PathErrno("fsync", dir.string(), errno));
  return Ok();
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const auto dir = path.parent_path();
  const auto temp = dir / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(),
                                      temp_counter.fetch_add(1) + 1);
  const std::string temp_text = temp.string();
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return Fail(errors::PathErrno("open", temp_text, errno));
    auto written = [&]() -> Result<void> {
      if (::fchmod(fd.get(), mode) != 0) return Fail(errors::PathErrno("chmod", temp_text, errno));
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return Fail(errors::PathErrno("stat", temp_text, errno));
      if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return Fail(errors::PathErrno("open", temp_text, EPERM));
      }
      TRY(WriteAll(fd.get(), data, temp_text));
      if (::fsync(fd.get()) != 0) return Fail(errors::PathErrno("fsync", temp_text, errno));
      return Ok();
    }();
    if (!written) {
      ::unlink(temp.c_str());
      return written;
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(errors::PathErrno("rename", path.string(), err));
  }
  return SyncDir(dir);
}

Result<std::string> NewToken() {
  unsigned char bytes[32];
  size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::Wrap(errors::Errno(errno), "getrandom"));
    }
    have += static_cast<size_t>(n);
  }
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

std::string EndpointRecord(const EndpointFacts& facts, std::string_view fields_json) {
  nlohmann::ordered_json record = {
      {"schema_version", 1},
      {"http_base", facts.http_base},
      {"ws_url", "ws" + facts.http_base.substr(facts.http_base.find(':')) + "/ws"},
      {"pid", facts.pid},
      {"started_at", facts.started_at},
      {"version", facts.version},
      {"token_file", facts.token_file},
  };
  const auto fields = nlohmann::ordered_json::parse(fields_json, nullptr, false);
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) record[key] = value;
  }
  return record.dump(2) + "\n";
}

Result<void> MakePrivateDirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(errors::PathErrno("mkdir", at.string(), errno));
    }
  }
  return Ok();
}

Result<void> AppendSelfHeal(const std::filesystem::path& agent_home, const SelfHealRecord& record,
                            std::int64_t at_ms) {
  const auto path = agent_home / kSelfHealFile;
  TRY(MakePrivateDirs(path.parent_path()));
  const std::string line = nlohmann::ordered_json{{"at_ms", at_ms},
                                                  {"kind", record.kind},
                                                  {"file", record.file},
                                                  {"original", record.original}}
                               .dump() +
                           "\n";
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(errors::PathErrno("open", path.string(), errno));
  return WriteAll(fd.get(), line, path.string());
}

void RemoveIfStill(const std::filesystem::path& path, std::string_view content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str() == content) ::unlink(path.c_str());
}

}  // namespace zolt::standin::engine
