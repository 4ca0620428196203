// Compiled by a test, never linked: with ZOLT_DROP_RESULT the call's Result is
// dropped and the compiler must refuse the file.
#include "backend/contract/errors/result.h"

zolt::Result<int> Parse();

void Caller() {
#ifdef ZOLT_DROP_RESULT
  Parse();
#else
  (void)Parse();  // A test file: the value does not matter here.
#endif
}
