/*
 * Changes what the calling process may do and how long it may run, reports the processor time it
 * has used, and widens the permissions of a directory. BecomeUnprivileged cannot be undone, so
 * whatever needs root, such as OpenToEveryone on root's directory, has to come first.
 */
#include "support/process_state.h"

#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>

#include <thread>
#else
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace pwk::test {

#if defined(_WIN32)
bool BecomeUnprivileged() { return true; }

void LimitRunTime(unsigned seconds) {
    // The detached thread sleeps beside the test code, so the limit also holds when the main
    // thread hangs.
    std::thread([seconds] {
        Sleep(seconds * 1000);
        TerminateProcess(GetCurrentProcess(), kRunTimeExceeded);
    }).detach();
}

double ProcessCpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& time) {
        // A FILETIME is two 32-bit halves; joined, 20,000,000 ticks give 2.0 seconds.
        const ULONGLONG ticks = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
        return static_cast<double>(ticks) / 1e7;  // 100-nanosecond ticks
    };
    return seconds(kernel) + seconds(user);
}
#else
bool BecomeUnprivileged() {
    if (geteuid() != 0) return true;
    constexpr uid_t kNobody = 65534;
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. The final check confirms that root is really gone.
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 && geteuid() != 0;
}

void LimitRunTime(unsigned seconds) { alarm(seconds); }

double ProcessCpuSeconds() {
    struct rusage usage = {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    auto seconds = [](const struct timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
#endif

void OpenToEveryone(const std::string& path, bool alsoCreate) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::perms reach =
        fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    if (alsoCreate) reach |= fs::perms::group_write | fs::perms::others_write;
    // The bits are added to those already set, so the owner's access stays as it was; a failure is
    // not reported.
    fs::permissions(path, reach, fs::perm_options::add, ignored);
}

}  // namespace pwk::test
