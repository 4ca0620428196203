#include "backend/modules/sidecar/toolresults/toolresults.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/primitives/boundedread/boundedread.h"
#include "backend/primitives/sha256/sha256.h"
#include "backend/primitives/sys/root.h"
#include "backend/primitives/utf8/utf8.h"
#include "shell/bindings/describe.h"

namespace zolt::sidecar::toolresults {
namespace {

constexpr std::size_t kMaxSessionID = 128;
constexpr std::size_t kMaxToolCallID = 4096;
constexpr std::size_t kMaxFilenameStem = 180;

bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool AllNameChars(std::string_view text) { return std::all_of(text.begin(), text.end(), IsNameChar); }
bool IsLowerHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

Error NotToolResults(std::string_view given) { return Error(fmt::format("not a tool-results file: {}", given)); }

class AgentHomeReader final : public ResultReader {
 public:
  explicit AgentHomeReader(std::filesystem::path agent_dir) : agent_dir_(std::move(agent_dir)) {}

  Result<std::string> ReadFoldedLog(const std::string& session_id, const std::string& file_name,
                                    std::int64_t limit) override {
    const sys::Root sessions = TRY(sys::Root::Open(agent_dir_ / "sessions"));
    const sys::Root session = TRY(sessions.OpenRoot(session_id));
    const boundedread::Opener opener = [&session](const std::filesystem::path& name) {
      return session.OpenFile(name.string(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    };
    return boundedread::ReadBoundedFileWith(opener, std::filesystem::path("tool-results") / file_name, limit,
                                            "folded tool log");
  }

  Result<std::string> ReadPersisted(const std::string& path, const std::string& given, std::int64_t limit) override {
    // Only beneath the agent home's sessions, through a confined handle.
    const std::filesystem::path sessions = (agent_dir_ / "sessions").lexically_normal();
    const std::filesystem::path inside = std::filesystem::path(path).lexically_relative(sessions);
    if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".") return Fail(NotToolResults(given));
    const sys::Root root = TRY(sys::Root::Open(sessions));
    const boundedread::Opener opener = [&root, &given](const std::filesystem::path& name) -> Result<sys::File> {
      auto file = root.OpenFile(name.string(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (!file) {
        if (errors::Is(file.error(), errors::ErrNotExist)) return Fail(file.error());
        return Fail(NotToolResults(given));
      }
      const struct ::stat info = TRY(file->Stat());
      if (!S_ISREG(info.st_mode)) return Fail(NotToolResults(given));
      return file;
    };
    return boundedread::ReadBoundedFileWith(opener, inside, limit, "persisted tool result");
  }

 private:
  std::filesystem::path agent_dir_;
};

}  // namespace

void from_json(const nlohmann::json& in, FoldedToolLogReference& out) {
  out = FoldedToolLogReference{};
  if (in.is_null()) return;
  out.version = in.value("version", std::int64_t{0});
  out.session_id = in.value("session_id", std::string());
  out.tool_call_id = in.value("tool_call_id", std::string());
  out.sha256 = in.value("sha256", std::string());
  out.bytes = in.value("bytes", std::int64_t{0});
}

void to_json(nlohmann::json& out, const FoldedToolLogReference& in) {
  out = nlohmann::json{{"version", in.version},
                       {"session_id", in.session_id},
                       {"tool_call_id", in.tool_call_id},
                       {"sha256", in.sha256},
                       {"bytes", in.bytes}};
}

std::shared_ptr<ResultReader> NewResultReader(std::filesystem::path agent_dir) {
  return std::make_shared<AgentHomeReader>(std::move(agent_dir));
}

std::string FoldedLogFilename(const std::string& tool_call_id, const std::string& sha256) {
  const std::string stem = fmt::format("test-log-{}-{}", tool_call_id, sha256);
  if (!stem.empty() && stem.size() <= kMaxFilenameStem && AllNameChars(stem)) return stem + ".txt";
  return fmt::format("call~{}.txt", sha256::Sha256Hex(stem));
}

ToolResultsService::ToolResultsService(std::shared_ptr<ResultReader> reader, std::function<bool()> folded_log)
    : reader_(std::move(reader)), folded_log_(std::move(folded_log)) {}

Result<std::string> ToolResultsService::ReadPersistedToolResult(const std::string& path) const {
  if (path.empty()) return Fail("empty tool-result path");
  // Backslashes would separate elements where the engine runs on another
  // system; here they are refused rather than read as part of a name.
  if (path.find('\\') != std::string::npos) return Fail(NotToolResults(path));
  const std::filesystem::path cleaned = std::filesystem::path(path).lexically_normal();
  const std::string file = cleaned.filename().string();
  const auto dot = file.rfind('.');
  const bool txt = dot != std::string::npos && file.substr(dot) == ".txt";
  if (!txt || cleaned.parent_path().filename() != "tool-results") return Fail(NotToolResults(path));
  return reader_->ReadPersisted(cleaned.string(), path, kPersistedLimit);
}

Result<std::string> ToolResultsService::ReadFoldedToolLog(const FoldedToolLogReference& reference) const {
  if (!folded_log_ || !folded_log_()) return Fail("folded test logs are disabled");
  const std::string& digest = reference.sha256;
  const bool valid = reference.version == 1 && !reference.session_id.empty() &&
                     reference.session_id.size() <= kMaxSessionID && AllNameChars(reference.session_id) &&
                     !reference.tool_call_id.empty() && reference.tool_call_id.size() <= kMaxToolCallID &&
                     reference.bytes >= 0 && reference.bytes <= kFoldedLogLimit && digest.size() == 64 &&
                     std::none_of(digest.begin(), digest.end(), [](unsigned char c) { return c >= 'A' && c <= 'Z'; });
  if (!valid) return Fail("invalid folded-log reference");
  if (!std::all_of(digest.begin(), digest.end(), IsLowerHex)) return Fail("invalid folded-log digest");
  const std::string content =
      TRY(reader_->ReadFoldedLog(reference.session_id, FoldedLogFilename(reference.tool_call_id, digest),
                                 kFoldedLogLimit));
  if (static_cast<std::int64_t>(content.size()) != reference.bytes || sha256::Sha256Hex(content) != digest) {
    return Fail("folded-log archive identity mismatch");
  }
  if (!utf8::ValidUTF8(content)) return Fail("invalid folded-log reference");
  return content;
}

Result<std::string> ToolResultsAPI::ReadPersistedToolResult(std::string path) {
  return svc_.ReadPersistedToolResult(path);
}

Result<std::string> ToolResultsAPI::ReadFoldedToolLog(FoldedToolLogReference reference) {
  return svc_.ReadFoldedToolLog(reference);
}

shell::bindings::TypeDescription<ToolResultsAPI> ToolResultsAPI::Describe() {
  using shell::bindings::Method;
  return {"ToolResultsAPI",
          {Method<&ToolResultsAPI::ReadPersistedToolResult>("ReadPersistedToolResult"),
           Method<&ToolResultsAPI::ReadFoldedToolLog>("ReadFoldedToolLog")}};
}

std::shared_ptr<ToolResultsAPI> NewToolResultsAPI(std::filesystem::path agent_dir, std::function<bool()> folded_log) {
  return std::make_shared<ToolResultsAPI>(
      ToolResultsService(NewResultReader(std::move(agent_dir)), std::move(folded_log)));
}

}  // namespace zolt::sidecar::toolresults
