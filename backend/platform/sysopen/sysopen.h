#pragma once
// Hands things to the desktop: a web URL opens in the default browser, a file
// or folder in its default application (xdg-open, always run by argv), and a
// reveal shows the folder that holds a path with the item selected (the
// freedesktop file manager interface over D-Bus, else the folder is opened).
// Also: file URIs of absolute paths, and the command that opens a page of
// the system settings. The errors reach the page as plain text.
//
// Thread-safety: any thread. Reveals are serialised by one process-wide slot:
// a second one while the first runs is refused, never queued.

#include <chrono>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/sysproc/command.h"

namespace zolt::sysopen {

// "[attachments] opener timed out"; returned wrapped.
extern const Error ErrOpenerTimedOut;
// "[attachments] the file manager has not answered the previous reveal yet"
extern const Error ErrRevealBusy;
// "sysopen: only http(s) URLs can be opened in a browser"; returned wrapped.
extern const Error ErrOnlyWebSchemes;

// The platform name this build passes to the *ForPlatform functions.
inline constexpr std::string_view kPlatform = "linux";

// Opens an http(s) URL (surrounding white space trimmed; the text itself is
// opened, not a re-serialised form) in the default browser. Blocks until the
// opener exits, at most 10 s. Errors: "sysopen: web URL is empty",
// "sysopen: parse web URL: <cause>", ErrOnlyWebSchemes + ": <scheme quoted>",
// "sysopen: web URL has no host", "sysopen: prepare web URL: <cause>", and
// those of RunOpenCommand.
Result<void> OpenWebURL(std::string_view url);

// Opens a file or folder in its default application; OpenWithDefaultAppForPlatform
// for kPlatform.
Result<void> OpenWithDefaultApp(std::string_view path);

// On "linux": trims the path (empty: "[attachments] path is empty"), makes it
// absolute, and runs xdg-open on it, except for ".desktop" files and
// executables, which would run a program: those are revealed in their folder
// instead (RevealPath). The path is not checked to exist first. Errors:
// "[attachments] prepare open path: <cause>" and those of OpenCmdForPlatform,
// RunOpenCommand and RevealPath.
Result<void> OpenWithDefaultAppForPlatform(std::string_view platform, std::string_view path);

// Shows the folder that holds `path` with the item selected. Refused at once
// with ErrRevealBusy while another reveal runs. Waits up to 10 s for the file
// manager; then returns "<ErrOpenerTimedOut> after 10s; the file manager may
// still open the folder" and leaves the reveal running (the slot stays taken
// until it ends). Other errors: "[attachments] prepare reveal path: <cause>",
// "[attachments] reveal: could not <operation>: <cause>".
Result<void> RevealPath(std::string_view path);

// "file://" and the absolute path written as a URL path: ASCII letters and
// digits, "-_.~" and "$&+,/:;=@" stay, every other byte becomes %XX (upper
// case). Errors: "[attachments] path is empty", "[attachments] path is not
// absolute: <path quoted>".
Result<std::string> ToFileURI(std::string_view path);

// The unstarted command that opens a settings pane: on "windows" `cmd /c start
// "" <windows_uri>`, on "darwin" `open <mac_uri>`; elsewhere the error
// "<pane_label> settings pane is unsupported on <platform>".
Result<sysproc::Cmd> SettingsPaneCommand(std::string_view platform, std::string_view pane_label,
                                         std::string_view mac_uri, std::string_view windows_uri);

// Runs a new hidden command with the program, arguments, working directory
// and environment of `command` (nothing else of it) under a fresh 10 s
// deadline and waits for it. Errors: "<ErrOpenerTimedOut> after 10s: <run
// error>" when the deadline passed, else "[attachments] opener failed: <cause>"
// (a non-zero exit included).
Result<void> RunOpenCommand(const sysproc::Cmd& command);

// The opener command of a platform: "darwin" `open <target>`, "linux"
// `xdg-open <target>`. Errors: "[attachments] Windows open uses ShellExecuteW,
// not cmd.exe" for "windows", "[attachments] unsupported platform: <name>".
Result<sysproc::Cmd> OpenCmdForPlatform(std::string_view platform, std::string_view target);

// Test seams, process-wide: the reveal's wait and the opener's deadline
// (10 s each; zero restores them).
void SetRevealTimeoutForTest(std::chrono::nanoseconds timeout);
void SetOpenerTimeoutForTest(std::chrono::nanoseconds timeout);

}  // namespace zolt::sysopen
