/*
 * Starts a program with its three standard streams on the null device and follows it to its end,
 * once with Win32 calls and once with POSIX ones. When the start fails, process_ stays -1 and the
 * other methods touch no process. A started process is collected once, which sets collected_;
 * after that its handle or pid is stale, so later calls answer from exitCode_. On POSIX, Running
 * may do the collecting itself.
 */
#include "running_program.h"

#include "support/run_program.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace pwk::test {

#if defined(_WIN32)

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& args) {
    std::string commandLine = QuotedArgument(program);
    for (const std::string& arg : args) commandLine += " " + QuotedArgument(arg);
    // The handle must be inheritable, and CreateProcessA told to pass handles on, or the child
    // could not use it for its streams.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE null = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (null == INVALID_HANDLE_VALUE) return;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = null;
    PROCESS_INFORMATION info = {};
    if (CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &info)) {
        CloseHandle(info.hThread);
        process_ = reinterpret_cast<intptr_t>(info.hProcess);
    }
    CloseHandle(null);
}

bool RunningProgram::Running() {
    return Started() && !collected_ &&
           WaitForSingleObject(reinterpret_cast<HANDLE>(process_), 0) == WAIT_TIMEOUT;
}

void RunningProgram::Kill() {
    if (Started() && !collected_) TerminateProcess(reinterpret_cast<HANDLE>(process_), 0xDEAD);
}

int RunningProgram::Wait() {
    if (!Started() || collected_) return exitCode_;
    HANDLE process = reinterpret_cast<HANDLE>(process_);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    // 0xDEAD is the code Kill ends the process with, and codes from 0xC0000000 up are those of
    // fatal exceptions, such as 0xC0000005 for an access violation; both leave exitCode_ at -1.
    if (GetExitCodeProcess(process, &code) && code != 0xDEAD && code < 0xC0000000u)
        exitCode_ = static_cast<int>(code);
    CloseHandle(process);
    collected_ = true;
    return exitCode_;
}

#else

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> strings = {program};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into strings, so strings must be complete by now: adding to it later could move
    // the texts.
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) process_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

bool RunningProgram::Running() {
    if (!Started() || collected_) return false;
    int status = 0;
    const pid_t done = waitpid(static_cast<pid_t>(process_), &status, WNOHANG);
    // 0 means the child still runs; an error from waitpid counts as not running.
    if (done != static_cast<pid_t>(process_)) return done == 0;
    // The child is reaped and its pid may go to another process, which a later Kill must not hit.
    collected_ = true;
    if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
    return false;
}

void RunningProgram::Kill() {
    if (Started() && !collected_) kill(static_cast<pid_t>(process_), SIGKILL);
}

int RunningProgram::Wait() {
    if (!Started() || collected_) return exitCode_;
    int status = 0;
    while (waitpid(static_cast<pid_t>(process_), &status, 0) < 0) {
        if (errno != EINTR) return exitCode_;
    }
    collected_ = true;
    if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
    return exitCode_;
}

#endif

RunningProgram::~RunningProgram() {
    // Without the kill, Wait would block until the program ended by itself.
    Kill();
    Wait();
}

}  // namespace pwk::test
