// The main of every test program: runs a child routine when the program was
// started again as one (see child_process.h), the tests otherwise.

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/child_process.h"

int main(int argc, char** argv) {
  if (std::optional<int> code = zolt::testsupport::RunChildRoutineFromArgs(argc, argv)) {
    return *code;
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
