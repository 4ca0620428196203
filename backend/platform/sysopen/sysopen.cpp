#include "backend/platform/sysopen/sysopen.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "backend/primitives/ascii/ascii.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/netproxy/url.h"
#include "backend/primitives/quote/quote.h"
#include "backend/primitives/safego/safego.h"
#include "backend/primitives/sys/path.h"
#include "backend/primitives/timetext/timetext.h"

namespace zolt::sysopen {

const Error ErrOpenerTimedOut = errors::New("[attachments] opener timed out");
const Error ErrRevealBusy = errors::New("[attachments] the file manager has not answered the previous reveal yet");
const Error ErrOnlyWebSchemes = errors::New("sysopen: only http(s) URLs can be opened in a browser");

namespace {

using quote::Quote;

constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(10);

std::atomic<std::chrono::nanoseconds::rep> reveal_timeout_for_test{0};
std::atomic<std::chrono::nanoseconds::rep> opener_timeout_for_test{0};

// The one reveal slot of the process: taken from the start of a reveal until
// its task ends.
std::atomic<bool> reveal_slot{false};

std::chrono::nanoseconds Timeout(const std::atomic<std::chrono::nanoseconds::rep>& override_for_test) {
  const auto value = override_for_test.load();
  return value > 0 ? std::chrono::nanoseconds(value) : kDefaultTimeout;
}

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Error InvalidArgument(std::string_view context) {
  return errors::WrapText(fmt::format("{}: {}", context, errors::ErrInvalid.Text()), errors::ErrInvalid);
}

Error Wrapped(std::string_view context, const Error& cause) { return errors::Wrap(cause, context); }

bool KeptInFileURI(unsigned char c) {
  if (std::isalnum(c) != 0 && c < 0x80) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Would opening this path with its default application run a program?
bool RunsAProgram(const std::string& path) {
  auto desktop_entry = [](std::string_view name) {
    if (name.size() < 8) return false;
    return ascii::Lower(name.substr(name.size() - 8)) == ".desktop";
  };
  if (desktop_entry(path)) return true;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved != nullptr) {
    const bool entry = desktop_entry(resolved);
    ::free(resolved);
    if (entry) return true;
  }
  struct ::stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Error RevealError(const std::string& operation, const Error& cause) {
  return errors::WrapText(fmt::format("[attachments] reveal: could not {}: {}", operation, cause.Text()), cause);
}

// Asks the file manager to show `uri` selected, over the session bus.
Result<void> ShowItemOverDBus(const std::string& uri) {
  // A file URI holds no quote, backslash or comma that could break the
  // argument's syntax: they are all escaped.
  sysproc::Cmd gdbus = sysproc::Command(
      "gdbus", {"call", "--session", "--timeout", "10", "--dest", "org.freedesktop.FileManager1", "--object-path",
                "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                "['" + uri + "']", "''"});
  // Command leaves the bare name in place when PATH has no such program.
  if (gdbus.path.find('/') != std::string::npos) return RunOpenCommand(gdbus);
  sysproc::Cmd dbus_send = sysproc::Command(
      "dbus-send", {"--session", "--print-reply", "--reply-timeout=10000", "--dest=org.freedesktop.FileManager1",
                    "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                    "array:string:" + uri, "string:"});
  return RunOpenCommand(dbus_send);
}

// The reveal itself, on the reveal task.
Result<void> ShellReveal(const std::string& path, const std::atomic<bool>& abandoned) {
  if (HoldsNul(path)) return Fail(InvalidArgument("[attachments] prepare reveal path"));
  auto absolute = sys::AbsPath(path);
  if (!absolute) return Fail(Wrapped("[attachments] prepare reveal path", absolute.error()));
  struct ::stat info {};
  if (::lstat(absolute->c_str(), &info) != 0) {
    return Fail(RevealError(fmt::format("resolve {}", Quote(path)), errors::PathErrno("lstat", *absolute, errno)));
  }
  const std::string uri = TRY(ToFileURI(*absolute));
  if (abandoned.load()) return Fail(ErrOpenerTimedOut);
  if (ShowItemOverDBus(uri)) return Ok();
  // No file manager answers on the bus: open the folder that holds it.
  if (abandoned.load()) return Fail(ErrOpenerTimedOut);
  sysproc::Cmd folder = TRY(OpenCmdForPlatform(kPlatform, sys::DirName(*absolute)));
  if (auto opened = RunOpenCommand(folder); !opened) {
    return Fail(RevealError(fmt::format("show {} in the file manager", Quote(path)), opened.error()));
  }
  return Ok();
}

// Where the reveal task leaves its result; never blocks the task.
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<void>> result;  // Guarded by mu.
  std::atomic<bool> abandoned{false};
};

}  // namespace

Result<void> OpenWebURL(std::string_view url) {
  const std::string_view text = ascii::TrimSpace(url);
  if (text.empty()) return Fail("sysopen: web URL is empty");
  auto parsed = netproxy::ParseURL(text);
  if (!parsed) return Fail(Wrapped("sysopen: parse web URL", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    const std::size_t colon = text.find(':');
    const std::string_view written = colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
    return Fail(errors::WrapText(fmt::format("{}: {}", ErrOnlyWebSchemes.Text(), Quote(written)), ErrOnlyWebSchemes));
  }
  if (parsed->Hostname().empty()) return Fail("sysopen: web URL has no host");
  if (HoldsNul(text)) return Fail(InvalidArgument("sysopen: prepare web URL"));
  sysproc::Cmd opener = TRY(OpenCmdForPlatform(kPlatform, text));
  return RunOpenCommand(opener);
}

Result<void> OpenWithDefaultApp(std::string_view path) { return OpenWithDefaultAppForPlatform(kPlatform, path); }

Result<void> OpenWithDefaultAppForPlatform(std::string_view platform, std::string_view path) {
  const std::string_view trimmed = ascii::TrimSpace(path);
  if (trimmed.empty()) return Fail("[attachments] path is empty");
  if (HoldsNul(trimmed)) return Fail(InvalidArgument("[attachments] prepare open path"));
  if (platform != kPlatform) {
    sysproc::Cmd opener = TRY(OpenCmdForPlatform(platform, trimmed));
    return RunOpenCommand(opener);
  }
  // Absolute, so the opener never takes it for an option or a URL.
  auto absolute = sys::AbsPath(trimmed);
  if (!absolute) return Fail(Wrapped("[attachments] prepare open path", absolute.error()));
  if (RunsAProgram(*absolute)) return RevealPath(*absolute);
  sysproc::Cmd opener = TRY(OpenCmdForPlatform(platform, *absolute));
  return RunOpenCommand(opener);
}

Result<void> RevealPath(std::string_view path) {
  bool expected = false;
  if (!reveal_slot.compare_exchange_strong(expected, true)) return Fail(ErrRevealBusy);
  auto mailbox = std::make_shared<Mailbox>();
  std::string cleaned = sys::CleanPath(path);
  safego::Go("sysopen.reveal", [mailbox, cleaned = std::move(cleaned)] {
    // Freed before the result is delivered, so that a caller who got its
    // answer can reveal again at once; and freed exactly once, even when the
    // reveal panics, so that it never frees a later reveal's slot.
    bool freed = false;
    struct FreeSlot {
      bool& freed;
      ~FreeSlot() {
        if (!freed) reveal_slot.store(false);
      }
    } free_slot{freed};
    Result<void> result = ShellReveal(cleaned, mailbox->abandoned);
    freed = true;
    reveal_slot.store(false);
    std::lock_guard lock(mailbox->mu);
    mailbox->result = std::move(result);
    mailbox->cv.notify_all();
  });
  const std::chrono::nanoseconds timeout = Timeout(reveal_timeout_for_test);
  std::unique_lock lock(mailbox->mu);
  if (mailbox->cv.wait_for(lock, timeout, [&] { return mailbox->result.has_value(); })) {
    return std::move(*mailbox->result);
  }
  mailbox->abandoned = true;
  return Fail(errors::WrapText(fmt::format("{} after {}; the file manager may still open the folder",
                                           ErrOpenerTimedOut.Text(), timetext::FormatDuration(timeout)),
                               ErrOpenerTimedOut));
}

Result<std::string> ToFileURI(std::string_view path) {
  const std::string_view trimmed = ascii::TrimSpace(path);
  if (trimmed.empty()) return Fail("[attachments] path is empty");
  if (trimmed.front() != '/') return Fail(fmt::format("[attachments] path is not absolute: {}", Quote(trimmed)));
  std::string uri = "file://";
  for (const char ch : trimmed) {
    const auto c = static_cast<unsigned char>(ch);
    if (KeptInFileURI(c)) {
      uri += ch;
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

Result<sysproc::Cmd> SettingsPaneCommand(std::string_view platform, std::string_view pane_label,
                                         std::string_view mac_uri, std::string_view windows_uri) {
  if (platform == "windows") return sysproc::Command("cmd", {"/c", "start", "", std::string(windows_uri)});
  if (platform == "darwin") return sysproc::Command("open", {std::string(mac_uri)});
  return Fail(fmt::format("{} settings pane is unsupported on {}", pane_label, platform));
}

Result<void> RunOpenCommand(const sysproc::Cmd& command) {
  const std::chrono::nanoseconds timeout = Timeout(opener_timeout_for_test);
  const ctx::Cancelable deadline = ctx::WithTimeout(ctx::Context::Background(), timeout);
  std::vector<std::string> args;
  if (command.args.size() > 1) args.assign(command.args.begin() + 1, command.args.end());
  sysproc::Cmd run = sysproc::CommandContext(deadline.context, command.path, std::move(args));
  run.dir = command.dir;
  run.env = command.env;
  auto status = run.Run();
  deadline.cancel();
  Result<void> outcome = Ok();
  if (!status) {
    outcome = Fail(status.error());
  } else if (!status->Success()) {
    outcome = Fail(status->Text());
  }
  if (outcome) return Ok();
  if (deadline.context.Err() && errors::Is(*deadline.context.Err(), ctx::ErrDeadlineExceeded)) {
    // Both the timeout and the run's own error stay recognisable.
    return Fail(errors::WrapText(fmt::format("{} after {}: {}", ErrOpenerTimedOut.Text(),
                                             timetext::FormatDuration(timeout), outcome.error().Text()),
                                 errors::Join({ErrOpenerTimedOut, outcome.error()})));
  }
  return Fail(Wrapped("[attachments] opener failed", outcome.error()));
}

Result<sysproc::Cmd> OpenCmdForPlatform(std::string_view platform, std::string_view target) {
  if (platform == "darwin") return sysproc::Command("open", {std::string(target)});
  if (platform == "linux") return sysproc::Command("xdg-open", {std::string(target)});
  if (platform == "windows") return Fail("[attachments] Windows open uses ShellExecuteW, not cmd.exe");
  return Fail(fmt::format("[attachments] unsupported platform: {}", platform));
}

void SetRevealTimeoutForTest(std::chrono::nanoseconds timeout) { reveal_timeout_for_test = timeout.count(); }

void SetOpenerTimeoutForTest(std::chrono::nanoseconds timeout) { opener_timeout_for_test = timeout.count(); }

}  // namespace zolt::sysopen
