// A program started in the background that a test can kill at a moment it
// chooses, as a user's machine or a user's kill would stop it: nothing of
// the program runs after the kill, no handler, no flush.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pwk::test {

class RunningProgram {
public:
    // Starts the program with the arguments; its input is the null device and
    // its output and errors are dropped.
    RunningProgram(const std::string& program, const std::vector<std::string>& args);
    ~RunningProgram();  // kills and collects a program still running
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool Started() const { return process_ != -1; }
    // Whether it is still running (false once it ended by itself).
    bool Running();
    // Kills it at once; then Wait collects it.
    void Kill();
    // Its exit code, or -1 when it was killed or did not exit normally.
    int Wait();

private:
    intptr_t process_ = -1;  // pid or process HANDLE
    bool collected_ = false;
    int exitCode_ = -1;
};

}  // namespace pwk::test
