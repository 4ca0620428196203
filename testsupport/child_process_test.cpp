#include "testsupport/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/child_program.h"
#include "testsupport/temp_home.h"

namespace zolt::testsupport {
namespace {

// Writes args[1] to the file args[0], announces, then waits to be killed.
ZOLT_CHILD_ROUTINE(WriteThenBlock) {
  if (args.size() != 2) return 2;
  std::ofstream(args[0]) << args[1];
  AnnounceForTest("first");
  AnnounceForTest("after-write");
  BlockUntilKilled();
}

// Echoes its arguments and then its stdin to stdout; exits 7.
ZOLT_CHILD_ROUTINE(EchoAndExit) {
  for (const std::string& arg : args) std::cout << arg << "\n";
  std::cout << std::cin.rdbuf() << std::flush;
  return 7;
}

ZOLT_CHILD_ROUTINE(AnnounceOnceAndExit) {
  AnnounceForTest("only");
  return 0;
}

bool IsOurUnreapedChild(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(ChildRoutine, AnnouncesThenDiesBySigkill) {
  TempHome home;
  const auto marker = home.root() / "marker";
  Result<ChildProcess> child = SpawnChildRoutine("WriteThenBlock", {marker.string(), "written"});
  ASSERT_TRUE(child.has_value()) << child.error().Text();

  // "first" comes before and is passed over.
  Result<void> announced = child->WaitAnnouncement("after-write");
  ASSERT_TRUE(announced.has_value()) << announced.error().Text();
  EXPECT_EQ(TempHome::Read(marker), "written");
  EXPECT_FALSE(child->Wait(std::chrono::milliseconds(1)).has_value()) << "the routine blocks";

  ASSERT_TRUE(child->Kill().has_value());
  Result<ExitStatus> status = child->Wait();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(status->signal, SIGKILL) << status->Text();
  EXPECT_FALSE(status->code.has_value());

  // Reaped: the status stays, signals are refused.
  EXPECT_EQ(child->Wait()->signal, SIGKILL);
  Result<void> again = child->Kill();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::Is(again.error(), errors::ErrProcessDone));
}

TEST(ChildRoutine, PassesArgsStdinAndExitCode) {
  Result<ChildProcess> child = SpawnChildRoutine("EchoAndExit", {"one", "two words"},
                                                 {.pipe_stdin = true, .capture_stdout = true});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_TRUE(child->WriteStdin("from stdin").has_value());
  child->CloseStdin();
  Result<std::string> first = child->ReadStdoutLine();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, "one");
  Result<std::string> rest = child->ReadStdout();
  ASSERT_TRUE(rest.has_value()) << rest.error().Text();
  EXPECT_EQ(*rest, "two words\nfrom stdin");
  Result<ExitStatus> status = child->Wait();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(status->code, 7) << status->Text();
}

TEST(ChildRoutine, WaitingForAnAnnouncementNeverMadeFails) {
  Result<ChildProcess> child = SpawnChildRoutine("AnnounceOnceAndExit");
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  Result<void> announced = child->WaitAnnouncement("never");
  ASSERT_FALSE(announced.has_value());
  EXPECT_NE(announced.error().Text().find("ended without announcing \"never\""), std::string::npos)
      << announced.error().Text();
  EXPECT_NE(announced.error().Text().find("only"), std::string::npos) << announced.error().Text();
  EXPECT_EQ(child->Wait()->code, 0);
}

TEST(ChildRoutine, WritingToAChildThatEndedFailsWithoutSigpipe) {
  Result<ChildProcess> child = SpawnChildRoutine("AnnounceOnceAndExit", {}, {.pipe_stdin = true});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_EQ(child->Wait()->code, 0);
  Result<void> written = child->WriteStdin("late");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), "write: broken pipe");
}

TEST(ChildRoutine, UnknownNameIsRefused) {
  Result<ChildProcess> child = SpawnChildRoutine("NoSuchRoutine");
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().Text(), "no child routine named \"NoSuchRoutine\"");
}

TEST(ChildRoutine, DroppedHandleKillsAndReapsTheChild) {
  TempHome home;
  pid_t pid = -1;
  {
    Result<ChildProcess> child =
        SpawnChildRoutine("WriteThenBlock", {(home.root() / "m").string(), "x"});
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    ASSERT_TRUE(child->WaitAnnouncement("after-write").has_value());
    pid = child->pid();
    ASSERT_TRUE(IsOurUnreapedChild(pid));
  }
  EXPECT_FALSE(IsOurUnreapedChild(pid));
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProgram, SimpleModes) {
  ::setenv("ZOLT_CHILD_MARK", "marked", 1);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<int> code;
    std::optional<int> signal;
    std::string out;  // Expected stdout; a line of env's output when `contains`.
    bool contains = false;
  } cases[] = {
      {"exit", {"exit", "3"}, 3, {}, ""},
      {"print", {"print", "hello there"}, 0, {}, "hello there\n"},
      {"stderr", {"stderr", "to stderr"}, 0, {}, ""},
      {"sleep", {"sleep", "1"}, 0, {}, ""},
      {"cwd", {"cwd"}, 0, {}, std::filesystem::current_path().string() + "\n"},
      {"env", {"env"}, 0, {}, "ZOLT_CHILD_MARK=marked\n", true},
      {"crash", {"crash-segv"}, {}, SIGSEGV, ""},
      {"unknown mode", {"no-such-mode"}, 2, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ChildProcess> child = SpawnProgram(ChildProgramPath(), c.args, {.capture_stdout = true});
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    Result<std::string> out = child->ReadStdout();
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    if (c.contains) {
      EXPECT_NE(("\n" + *out).find("\n" + c.out), std::string::npos) << *out;
    } else {
      EXPECT_EQ(*out, c.out);
    }
    Result<ExitStatus> status = child->Wait();
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_EQ(status->code, c.code) << status->Text();
    EXPECT_EQ(status->signal, c.signal) << status->Text();
  }
  ::unsetenv("ZOLT_CHILD_MARK");
}

TEST(ChildProgram, StdinEcho) {
  Result<ChildProcess> child = SpawnProgram(ChildProgramPath(), {"stdin-echo"},
                                            {.pipe_stdin = true, .capture_stdout = true});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_TRUE(child->WriteStdin("no newline").has_value());
  Result<std::string> out = child->ReadStdoutLine(std::chrono::milliseconds(1));
  EXPECT_FALSE(out.has_value()) << "nothing echoed before a newline: " << *out;
  ASSERT_TRUE(child->WriteStdin("\n").has_value());
  out = child->ReadStdoutLine();
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "no newline");
  child->CloseStdin();
  EXPECT_EQ(child->ReadStdout().value_or("read failed"), "");
  EXPECT_EQ(child->Wait()->code, 0);
}

// The parent pid and session of `pid`, from /proc.
struct ProcInfo {
  pid_t ppid = -1;
  pid_t sid = -1;
};
ProcInfo ReadProcInfo(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')': state ppid pgrp session.
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  char state = 0;
  ProcInfo info;
  pid_t pgrp = -1;
  rest >> state >> info.ppid >> pgrp >> info.sid;
  return info;
}

TEST(ChildProgram, SpawnChildrenStartsWaitingChildren) {
  Result<ChildProcess> child =
      SpawnProgram(ChildProgramPath(), {"spawn-children", "2", "--setsid-one"},
                   {.capture_stdout = true});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    Result<std::string> line = child->ReadStdoutLine();
    ASSERT_TRUE(line.has_value()) << line.error().Text();
    pids.push_back(std::stoi(*line));
  }
  for (const pid_t pid : pids) {
    const ProcInfo info = ReadProcInfo(pid);
    EXPECT_EQ(info.ppid, child->pid());
  }
  EXPECT_EQ(ReadProcInfo(pids[0]).sid, pids[0]);
  EXPECT_EQ(ReadProcInfo(pids[1]).sid, ::getsid(0));
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
}

TEST(ChildProgram, ForkOnTermSurvivesTermAndStartsAChild) {
  Result<ChildProcess> child =
      SpawnProgram(ChildProgramPath(), {"fork-on-term"}, {.capture_stdout = true});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_EQ(child->ReadStdoutLine().value_or("read failed"), "ready");
  ASSERT_TRUE(child->Kill(SIGTERM).has_value());
  Result<std::string> line = child->ReadStdoutLine();
  ASSERT_TRUE(line.has_value()) << line.error().Text();
  const pid_t grandchild = std::stoi(*line);
  EXPECT_EQ(ReadProcInfo(grandchild).ppid, child->pid());
  EXPECT_FALSE(child->Wait(std::chrono::milliseconds(1)).has_value()) << "TERM ended it";
  ::kill(grandchild, SIGKILL);
}

TEST(ChildProgram, AnnounceAndBlockWaitsForItsKill) {
  Result<ChildProcess> child =
      SpawnProgram(ChildProgramPath(), {"announce-and-block"}, {.capture_stdout = true});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_EQ(child->ReadStdoutLine().value_or("read failed"), "ready");
  EXPECT_FALSE(child->Wait(std::chrono::milliseconds(1)).has_value());
  ASSERT_TRUE(child->Kill().has_value());
  EXPECT_EQ(child->Wait()->signal, SIGKILL);
}

}  // namespace
}  // namespace zolt::testsupport
