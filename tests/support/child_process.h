// Child processes for tests that need a second process on the same files:
// the test program starts itself again, and the child runs one routine that
// the program registered by name, then ends with the routine's result as its
// exit code.
//
//   PWK_CHILD(TryLock) {                 // args: the file name
//       ... open args[0], try the lock ...
//       return error;                    // the child's exit code
//   }
//
//   TEST(Locks, ConflictBetweenProcesses) {
//       ... hold the lock here ...
//       EXPECT_EQ(pwk::test::RunChild("TryLock", {name}), 33);
//   }
//
// A child that must act while the parent waits is started with StartChild and
// collected with Wait; the two meet through files (WaitForPath). Children
// open their own files: descriptors are not inherited. The main() of
// pwk_test_support dispatches children before GoogleTest starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pwk::test {

using ChildRoutine = int (*)(const std::vector<std::string>& args);

// Registers a routine under a name; PWK_CHILD does it at program start.
bool RegisterChild(const char* name, ChildRoutine routine);

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();  // waits for a child that was not waited for

    // The child's exit code; -1 when it could not be started or did not exit
    // normally (on Linux a signal gives 128 + its number).
    int Wait();
    // Ends the child at once, as a crash would (SIGKILL; TerminateProcess on
    // Windows): it runs no more of its code. Wait collects it after.
    void Kill();

private:
    friend ChildProcess StartChild(const std::string& name, const std::vector<std::string>& args);
    intptr_t process_ = -1;  // pid or process HANDLE
};

ChildProcess StartChild(const std::string& name, const std::vector<std::string>& args = {});
int RunChild(const std::string& name, const std::vector<std::string>& args = {});

// Waits until path exists, polling; false after timeoutSeconds. Only a guard
// against a child that died: tests never depend on how long it takes.
bool WaitForPath(const std::string& path, int timeoutSeconds = 120);
// Creates an empty file at path (the signal that WaitForPath waits for).
void CreateSignal(const std::string& path);

// Runs the child routine named by the command line, if the program was started
// as a child: true and its exit code in *code; false for a normal start.
bool DispatchChild(int argc, char** argv, int* code);

}  // namespace pwk::test

#define PWK_CHILD(name)                                               \
    static int PwkChild_##name(const std::vector<std::string>& args); \
    [[maybe_unused]] static const bool pwkChildRegistered_##name =    \
        ::pwk::test::RegisterChild(#name, PwkChild_##name);           \
    static int PwkChild_##name([[maybe_unused]] const std::vector<std::string>& args)
