#pragma once
// Test-only: a temporary log directory in UTC with a fake clock, and helpers
// to lay out files with chosen sizes and modification times.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "backend/contract/clock/clock.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_home.h"

namespace zolt::logbudget {

using Time = std::chrono::system_clock::time_point;

// A UTC calendar time.
inline Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

inline void SetMtime(const std::filesystem::path& path, Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                    {.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class LogDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tz_.emplace("TZ", "UTC");
    ::tzset();
    for (const char* name : {"ZOLT_LOG_MAX_FILE_BYTES", "ZOLT_LOG_DIR_BUDGET_BYTES", "ZOLT_LOG_MAX_AGE_DAYS"}) {
      ::unsetenv(name);
    }
    dir_ = home_.agent_home() / "logs";
  }
  void TearDown() override {
    tz_.reset();
    ::tzset();
  }

  // Writes `content` to `name` in the log directory, modified at `mod`.
  std::filesystem::path Put(const std::string& name, std::string_view content, std::optional<Time> mod = {}) {
    std::filesystem::create_directories(dir_);
    const std::filesystem::path path = dir_ / name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f != nullptr) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    if (mod) SetMtime(path, *mod);
    return path;
  }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) names.insert(entry.path().filename());
    return names;
  }

  std::string Read(const std::string& name) const {
    return testsupport::TempHome::Read(dir_ / name).value_or("<missing>");
  }

  testsupport::TempHome home_;
  std::filesystem::path dir_;
  clock::FakeClock clock_{At(2024, 3, 5, 7, 8, 9) + std::chrono::milliseconds(500)};

 private:
  std::optional<testsupport::ScopedEnv> tz_;
};

}  // namespace zolt::logbudget
