// officecli (stand-in): answers the commands that install smoke checks run.
//
//   --version                    "1.0.149 (stand-in)"
//   help word                    "Elements for docx (stand-in) ..."
//   create FILE                  writes FILE and marks it open
//   add FILE ... / get FILE ...  need FILE; print a line
//   view FILE text --json        prints the text as JSON
//   close FILE                   removes the open mark (fails when not open)
//
// Named lark-cli*, it answers --version with "lark-cli version 1.2.3".
//
// `mcp` serves JSON-RPC on standard input and output (mcp.h, with knobs of its
// own).
//
// Knobs in $HOME/.officecli-standin/knobs.json: "fail" (a command that exits
// 1), "hang" (a command that never ends), "noise_bytes" (bytes printed before
// a failing command exits), "daemon" (create of a .pptx leaves a setsid
// process, recorded in daemon.json as pid and start time). Every call is
// appended to calls.jsonl there (with "daemon_alive" once such a process was
// left); open marks live there too. Scripted exit codes and a hang with a
// child of its own: exits.h.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "standins/officecli/exits.h"
#include "standins/officecli/mcp.h"

namespace {

namespace fs = std::filesystem;
using zolt::standin::officecli::StartTime;

fs::path StateDir() {
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/tmp") / ".officecli-standin";
}

nlohmann::json Knobs() {
  std::ifstream in(StateDir() / "knobs.json");
  if (!in) return nlohmann::json::object();
  nlohmann::json knobs = nlohmann::json::parse(in, nullptr, false);
  return knobs.is_object() ? knobs : nlohmann::json::object();
}

fs::path OpenMark(const std::string& file) { return StateDir() / ("open-" + fs::path(file).filename().string()); }

void LeaveDaemon() {
  const pid_t child = ::fork();
  if (child != 0) return;
  ::setsid();
  if (::fork() != 0) ::_exit(0);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  const pid_t self = ::getpid();
  std::ofstream(StateDir() / "daemon.json")
      << nlohmann::json{{"pid", self}, {"start_time", StartTime(self)}}.dump() << "\n";
  for (;;) ::pause();
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "officecli: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string self = fs::path(argv[0]).filename().string();
  std::error_code ec;
  fs::create_directories(StateDir(), ec);
  nlohmann::json call{{"program", self}, {"args", args}};
  if (std::ifstream daemon(StateDir() / "daemon.json"); daemon) {
    // Whether the resident process left by an earlier create still runs.
    const nlohmann::json left = nlohmann::json::parse(daemon, nullptr, false);
    if (left.is_object()) {
      const pid_t pid = left.value("pid", 0);
      call["daemon_alive"] = pid > 0 && StartTime(pid) == left.value("start_time", "");
    }
  }
  std::ofstream(StateDir() / "calls.jsonl", std::ios::app) << call.dump() << "\n";

  if (self.starts_with("lark-cli")) {
    if (!args.empty() && args[0] == "--version") std::printf("lark-cli version 1.2.3\n");
    return 0;
  }
  if (args.empty()) return Fail("no command");
  const std::string& command = args[0];
  const nlohmann::json knobs = Knobs();
  if (const int rc = zolt::standin::officecli::DotnetMissing(knobs, command); rc >= 0) return rc;
  if (command == "mcp") return zolt::standin::officecli::ServeMCP(knobs, StateDir());
  if (const int rc = zolt::standin::officecli::ScriptedExit(knobs, command, StateDir()); rc >= 0) return rc;
  if (knobs.value("hang", "") == command) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (knobs.value("fail", "") == command) {
    const std::string noise(knobs.value("noise_bytes", 0), 'n');
    std::fwrite(noise.data(), 1, noise.size(), stdout);
    return Fail("scripted failure of " + command);
  }

  if (command == "--version") {
    std::printf("1.0.149 (stand-in)\n");
  } else if (command == "help" && args.size() >= 2 && args[1] == "word") {
    std::printf("Elements for docx (stand-in) … paragraph, table, run\n");
  } else if (command == "create" && args.size() >= 2) {
    std::ofstream(args[1]) << "stand-in document\n";
    if (!std::ofstream(OpenMark(args[1]))) return Fail("cannot mark open");
    if (knobs.value("daemon", false) && args[1].ends_with(".pptx")) LeaveDaemon();
    std::printf("created %s\n", args[1].c_str());
  } else if ((command == "add" || command == "get" || command == "view") && args.size() >= 2) {
    if (!fs::exists(args[1])) return Fail("no such document: " + args[1]);
    if (command == "add") std::ofstream(args[1], std::ios::app) << "paragraph\n";
    if (command == "view") {
      std::printf("%s\n", nlohmann::json{{"text", "stand-in document"}}.dump().c_str());
    } else {
      std::printf("%s ok\n", command.c_str());
    }
  } else if (command == "close" && args.size() >= 2) {
    if (!fs::remove(OpenMark(args[1]), ec)) return Fail("not open: " + args[1]);
    std::printf("closed %s\n", args[1].c_str());
  } else {
    return Fail("unknown command " + command);
  }
  return 0;
}
