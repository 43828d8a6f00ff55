// How a test starts one of this build's programs (bootvard, bootvarctl,
// the helpers of the suites): always through these, so that where the
// build is for another architecture (armhf under qemu-arm) each program
// runs under the build's emulator, as the test programs themselves do.
#pragma once

#include <string>
#include <vector>

namespace bvtest {

// The command line that runs the program `argv` (argv[0] its path): the
// emulator's words and then `argv`, or `argv` as it is where this build's
// programs run natively.
std::vector<std::string> command_of(std::vector<std::string> argv);

// The same command line as one text for /bin/sh, each word quoted.
std::string shell_command_of(const std::vector<std::string> &argv);

// In a child after fork: replaces the process with the program `argv`.
// Returns only in that it exits with 127 when the program cannot be run.
[[noreturn]] void exec_program(const std::vector<std::string> &argv);

// Whether this build's programs run under an emulator. A few checks mean
// nothing there (a limit of the address space, which the emulator itself
// needs far more of).
bool emulated();

}  // namespace bvtest
