#include "shell/shelllog/shelllog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/contract/errors/panic.h"
#include "backend/primitives/applog/capture_testing.h"
#include "backend/primitives/bindingsafe/bindingsafe.h"
#include "backend/primitives/safego/safego.h"

namespace zolt::shell::shelllog {
namespace {

class RecordingOutput final : public Output {
 public:
  void Trace(std::string_view m) override { lines.push_back("trace:" + std::string(m)); }
  void Debug(std::string_view m) override { lines.push_back("debug:" + std::string(m)); }
  void Info(std::string_view m) override { lines.push_back("info:" + std::string(m)); }
  void Warning(std::string_view m) override { lines.push_back("warning:" + std::string(m)); }
  void Error(std::string_view m) override { lines.push_back("error:" + std::string(m)); }
  void Print(std::string_view m) override { lines.push_back("print:" + std::string(m)); }
  void Fatal(std::string_view m) override { lines.push_back("fatal:" + std::string(m)); }
  std::vector<std::string> lines;
};

// Counts how often it is formatted, to show that filtered messages cost no formatting.
struct Counted {
  int* formats;
};

}  // namespace
}  // namespace zolt::shell::shelllog

template <>
struct fmt::formatter<zolt::shell::shelllog::Counted> : fmt::formatter<int> {
  auto format(const zolt::shell::shelllog::Counted& c, format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.formats, ctx);
  }
};

namespace zolt::shell::shelllog {
namespace {

TEST(ShellLogger, PassesMessagesAtOrAboveItsLevel) {
  const struct {
    const char* name;
    std::uint8_t level;
    std::vector<std::string> want;
  } cases[] = {
      {"zero passes all", 0, {"trace:t 1", "debug:d 1", "info:i 1", "warning:w 1", "error:e 1", "print:p {}"}},
      {"trace", 1, {"trace:t 1", "debug:d 1", "info:i 1", "warning:w 1", "error:e 1", "print:p {}"}},
      {"info", 3, {"info:i 1", "warning:w 1", "error:e 1", "print:p {}"}},
      {"error", 5, {"error:e 1", "print:p {}"}},
      {"above error passes only print", 6, {"print:p {}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOutput out;
    Logger log(out);
    log.SetLogLevel(static_cast<LogLevel>(c.level));
    log.Trace("t {}", 1);
    log.Debug("d {}", 1);
    log.Info("i {}", 1);
    log.Warning("w {}", 1);
    log.Error("e {}", 1);
    log.Print("p {}");
    EXPECT_EQ(out.lines, c.want);
  }
}

TEST(ShellLogger, FormatsOnlyWhatPasses) {
  RecordingOutput out;
  Logger log(out);  // info
  int formats = 0;
  log.Debug("value {}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  log.Warning("value {}", Counted{&formats});
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(out.lines, std::vector<std::string>{"warning:value 1"});
}

TEST(ShellLoggerDeathTest, FatalWithTheDefaultOutputWritesFatAndExitsOne) {
  DefaultOutput out;
  Logger log(out);
  EXPECT_EXIT(log.Fatal("broken {}", 7), testing::ExitedWithCode(1), "FAT \\| broken 7");
}

TEST(ShellLoggerDeathTest, FatalOutsideDispatchExitsOneAfterTheLogLine) {
  AppLogOutput out;
  Logger log(out);
  EXPECT_EXIT(log.Fatal("cannot deliver {}", "x"), testing::ExitedWithCode(1), "\\[pavix\\]\\[error\\] cannot deliver x");
}

class AppLogOutputTest : public applog::CapturedLogTest {};

TEST_F(AppLogOutputTest, FatalInsideDispatchFailsOnlyThatMessage) {
  safego::SetPanicHandler([](const Error&, std::string_view) {});
  AppLogOutput out;
  Logger log(out);
  std::string caught;
  {
    bindingsafe::DispatcherMessageScope scope;
    try {
      log.Fatal("json call result: {}", "unwritable");
    } catch (const Panic& p) {
      caught = p.value().Text();
    }
  }
  safego::SetPanicHandler(nullptr);
  EXPECT_EQ(caught,
            "pavix dispatcher fatal contained (a binding result could not be delivered): json call result: unwritable");
  EXPECT_NE(sink_.All().find("[pavix][error] json call result: unwritable"), std::string::npos) << sink_.All();
}

}  // namespace
}  // namespace zolt::shell::shelllog
