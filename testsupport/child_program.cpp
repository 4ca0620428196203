#include "testsupport/child_program.h"

namespace zolt::testsupport {

std::filesystem::path ChildProgramPath() { return ZOLT_TEST_CHILD_PATH; }

}  // namespace zolt::testsupport
