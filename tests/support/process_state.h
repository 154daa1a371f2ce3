// What a child process of a test needs to meet the world a user lives in, and
// to measure what it cost.
//
//   PWK_CHILD(ReadForbiddenFile) {
//       if (!pwk::test::BecomeUnprivileged()) return 100;
//       pwk::test::LimitRunTime(60);   // a hang fails the test instead of CI
//       ...
//   }
#pragma once

#include <string>

namespace pwk::test {

// Tests often run as root, whom permission bits do not bind. A child that must
// meet them (a file it may only read, another user's file) first drops to the
// unprivileged user and group 65534 when it runs as root. True when the
// process is unprivileged now, or on Windows, where there is nothing to drop.
bool BecomeUnprivileged();

// Lets every user read and search the directory at path (a test's temporary
// directory is private to its creator), so that an unprivileged child reaches
// the files in it; with alsoCreate, create files there too (a directory for
// the signals of child_process.h).
void OpenToEveryone(const std::string& path, bool alsoCreate = false);

// Ends the process after the given time with exit code kRunTimeExceeded, a
// guard that turns a hang into a failure. On Linux the limit survives exec, so
// it also ends a program the child becomes.
void LimitRunTime(unsigned seconds);
#if defined(_WIN32)
inline constexpr int kRunTimeExceeded = 142;
#else
inline constexpr int kRunTimeExceeded = 128 + 14;  // SIGALRM
#endif

// The processor time, user and system, that this process has used so far.
double ProcessCpuSeconds();

}  // namespace pwk::test
