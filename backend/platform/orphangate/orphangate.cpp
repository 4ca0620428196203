#include "backend/platform/orphangate/orphangate.h"

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "backend/contract/errors/result.h"
#include "backend/primitives/applog/logger.h"
#include "backend/primitives/sys/file.h"
#include "backend/primitives/sysproc/procfs.h"

namespace zolt::orphangate {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A browser's processes nest: browser, zygote, renderers. Deeper chains of
// runtime processes are taken as live.
constexpr int kMaxRuntimeAncestors = 8;
// The kernel keeps this many characters of an executable's name.
constexpr std::size_t kCommLength = 15;

std::string ReadText(const std::filesystem::path& path) {
  auto file = sys::Open(path, O_RDONLY);
  if (!file) return {};
  auto text = file->ReadAll();
  return text ? std::move(*text) : std::string{};
}

std::vector<std::string> CommandLine(std::uint32_t pid) {
  const std::string raw = ReadText(fmt::format("/proc/{}/cmdline", pid));
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Result<std::vector<ProcessRow>> ProcessTable() {
  auto stats = TRY(sysproc::ListProcesses());
  std::vector<ProcessRow> rows;
  rows.reserve(stats.size());
  for (const sysproc::ProcStat& stat : stats) {
    std::string image = ReadText(fmt::format("/proc/{}/comm", stat.pid));
    if (!image.empty() && image.back() == '\n') image.pop_back();
    rows.push_back({static_cast<std::uint32_t>(stat.pid), static_cast<std::uint32_t>(stat.ppid), stat.Created(),
                    stat.Exited(), std::move(image)});
  }
  return rows;
}

bool IsRuntime(std::string_view image, std::string_view runtime_image) {
  return image == runtime_image.substr(0, kCommLength);
}

// Whether the host that launched `row` still runs. A process whose host
// exited is adopted by init (pid 1): its parent is then never "gone" here.
bool HostRunning(const ProcessRow& row, std::string_view runtime_image,
                 const std::unordered_map<std::uint32_t, const ProcessRow*>& by_pid) {
  std::uint32_t parent = row.parent;
  std::int64_t created = row.created;
  for (int i = 0; i < kMaxRuntimeAncestors; ++i) {
    if (parent <= 1) return false;
    const auto found = by_pid.find(parent);
    if (found == by_pid.end()) return false;
    const ProcessRow& up = *found->second;
    // The parent pid now belongs to a process created after its child.
    if (created < up.created) return false;
    if (up.exited) return false;
    if (!IsRuntime(up.image, runtime_image)) return true;
    parent = up.parent;
    created = up.created;
  }
  return true;
}

std::string TrimQuotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

std::string PathKey(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string Describe(const std::vector<RuntimeProcess>& orphans) {
  std::string out;
  for (const RuntimeProcess& orphan : orphans) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}:{}", orphan.pid, orphan.kind);
  }
  return out;
}

std::int64_t Millis(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

}  // namespace

bool Within(std::string_view dir, std::string_view folder) {
  const std::string folder_key = PathKey(folder);
  if (folder_key.empty()) return false;
  const std::string dir_key = PathKey(dir);
  if (dir_key == folder_key) return true;
  return dir_key.size() > folder_key.size() && dir_key.starts_with(folder_key) && dir_key[folder_key.size()] == '/';
}

std::vector<RuntimeProcess> Orphans(std::string_view runtime_image, const std::filesystem::path& profile_dir,
                                    const std::vector<ProcessRow>& table,
                                    std::vector<std::string> (*command_line)(std::uint32_t pid)) {
  std::unordered_map<std::uint32_t, const ProcessRow*> by_pid;
  for (const ProcessRow& row : table) by_pid.emplace(row.pid, &row);
  std::vector<RuntimeProcess> orphans;
  for (const ProcessRow& row : table) {
    if (!IsRuntime(row.image, runtime_image) || row.exited) continue;
    if (HostRunning(row, runtime_image, by_pid)) continue;
    std::string dir;
    bool has_dir = false;
    std::string kind = "browser";
    for (const std::string& arg : command_line(row.pid)) {
      if (arg.starts_with("--user-data-dir=")) {
        dir = TrimQuotes(std::string_view(arg).substr(16));
        has_dir = true;
      } else if (arg.starts_with("--type=")) {
        kind = arg.substr(7);
      }
    }
    if (has_dir && Within(dir, profile_dir.string())) orphans.push_back({row.pid, std::move(kind)});
  }
  std::ranges::sort(orphans, {}, &RuntimeProcess::pid);
  return orphans;
}

Gate::Gate(Options options) : options_(std::move(options)), remaining_(options_.budget) {}

void Gate::Await() {
  const applog::Logger base = applog::For("webview2");
  if (remaining_ <= milliseconds(0)) {
    base.Info("this launch has spent its WebView2 wait budget; creating the window without checking again",
              {{"budget_ms", Millis(options_.budget)}});
    return;
  }
  if (options_.profile_dir.empty()) return;
  const applog::Logger log = base.With({{"user_data_folder", options_.profile_dir.string()}});
  const auto scan = [&]() -> Result<std::vector<RuntimeProcess>> {
    const auto table = TRY(ProcessTable());
    return Orphans(options_.runtime_image, options_.profile_dir, table, &CommandLine);
  };

  const Clock::time_point start = Clock::now();
  auto found = scan();
  if (!found) {
    log.Warn("could not read the process table; creating the window without checking for a previous WebView2 runtime",
             {{"err", found.error()}});
    return;
  }
  std::vector<RuntimeProcess> orphans = std::move(*found);
  if (orphans.empty()) return;
  log.Info(
      "a previous instance's WebView2 runtime is still running in this launch's user data folder; waiting for it to "
      "exit before creating the window",
      {{"processes", Describe(orphans)}, {"budget_ms", remaining_.count()}});

  const Clock::time_point deadline = start + remaining_;
  const auto spend = [&] {
    const Clock::duration waited = Clock::now() - start;
    remaining_ -= std::chrono::duration_cast<milliseconds>(waited);
    return waited;
  };
  for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
    // Waiting on processes this program did not start: only polling sees them go.
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, options_.poll));
    found = scan();
    if (!found) {
      const Clock::duration waited = spend();
      log.Warn("could not read the process table while waiting; creating the window now",
               {{"err", found.error()}, {"waited_ms", Millis(waited)}});
      return;
    }
    orphans = std::move(*found);
    if (orphans.empty()) break;
  }
  const Clock::duration waited = spend();
  if (!orphans.empty()) {
    log.Warn("the previous WebView2 runtime is still running after the wait budget; creating the window anyway",
             {{"processes", Describe(orphans)}, {"waited_ms", Millis(waited)}});
    return;
  }
  log.Info("the previous WebView2 runtime exited; creating the window", {{"waited_ms", Millis(waited)}});
}

}  // namespace zolt::orphangate
