// A stand-in for a browser process: its command line carries the browser's
// switches, its executable name is what the gate is told to look for.
//   fakechromium [--fake-detach] [--fake-life-ms=N] <browser switches>...
// --fake-detach starts a copy of itself without that switch, prints the
// copy's pid and exits, leaving the copy without its launching host.
// --fake-life-ms=N exits after N ms; without it the process runs until killed.

#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  bool detach = false;
  long life_ms = -1;
  std::vector<char*> copy_argv{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--fake-detach") {
      detach = true;
      continue;
    }
    if (arg.starts_with("--fake-life-ms=")) life_ms = std::strtol(argv[i] + 15, nullptr, 10);
    copy_argv.push_back(argv[i]);
  }
  copy_argv.push_back(nullptr);
  if (detach) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, copy_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return 2;
    std::printf("%d\n", static_cast<int>(pid));
    return 0;
  }
  if (life_ms < 0) {
    for (;;) ::pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(life_ms));
  return 0;
}
