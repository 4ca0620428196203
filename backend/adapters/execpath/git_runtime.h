#pragma once
// The Git runtime installed beside the program. Builds for this system carry
// no Git of their own: the record is empty, and the system's git found on
// PATH serves. Any thread; never fails and starts no process.

#include <string>
#include <vector>

namespace zolt::execpath {

struct Runtime {
  std::string root;                    // The Git directory.
  std::string git;                     // Its git program.
  std::string bash;                    // Its bash, when present.
  std::string shell;                   // Its sh, when present.
  std::vector<std::string> path_dirs;  // Its directories that belong on PATH, in order.
};

// Worked out once per process; every call returns the same record.
const Runtime& Resolve();

}  // namespace zolt::execpath
