// Running another program as a user does, for tests of command-line tools:
// its exit code and everything it printed.
//
//   const ProgramResult result = RunProgram(ProgramBesideThis("pwk"), {"check", name});
//   EXPECT_EQ(result.exitCode, 1);
//   EXPECT_NE(result.output.find("damage:"), std::string::npos);
//
// The program reads standard input from the null device, so that a prompt can
// never wait for a test. Its standard output and error go to files in a fresh
// temporary directory and are read back after it ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pwk::test {

struct ProgramResult {
    int exitCode = -1;      // -1 when it could not be started or did not exit normally
    std::string output;     // standard output, line ends as the program wrote them
    std::string errors;     // standard error
    bool timedOut = false;  // it ran past the time limit and was killed
    // It ended by a fault: the signal's number on Linux, the exception code
    // (0xC0000000 and up) on Windows; 0 when it exited or was killed for time.
    uint32_t fault = 0;
};

// Environment changes for the program: "NAME=VALUE" sets NAME, "NAME" alone
// removes it; everything else is inherited. With a time limit (seconds, 0 for
// none) a program still running when it has passed is killed.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment = {}, int timeLimitSeconds = 0);

#if defined(_WIN32)
// One argument of a command line, quoted so that the C runtime's parser reads
// it back as it was.
std::string QuotedArgument(const std::string& arg);
#endif

// The path of a program built into this test program's own directory ("pwk"
// gives .../pwk, or ...\pwk.exe on Windows).
std::string ProgramBesideThis(const std::string& name);

}  // namespace pwk::test
