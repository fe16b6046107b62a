// Puts the driver back to its state at load, for the tests and the fuzzer alike: no log
// files, no acquisition, no board open or discovered. Faults armed in the platform layer
// are left to the caller. Needs no test framework.
#pragma once

namespace tarsel::test {

void ResetDriverState();

}  // namespace tarsel::test
