/*
 * Starts a second instance of the running executable with a marker flag, a routine name and
 * arguments, and turns the way it ends into an exit code. StartChild builds the command line from
 * the executable's own path; in the new process DispatchChild recognises the flag, looks the name
 * up in the registry that RegisterChild filled, and runs the routine. The pid or handle in
 * process_ belongs to one ChildProcess at a time, and -1 means there is nothing to collect. Wait
 * takes it out before collecting; Kill leaves it in place, so a Wait still has to follow.
 */
#include "support/child_process.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace pwk::test {
namespace {

constexpr const char* kChildFlag = "--pwk-child";

// A function-local static is built on first use, so registrations made during static
// initialisation find the map ready whatever order the source files are initialised in.
std::map<std::string, ChildRoutine>& Registry() {
    static std::map<std::string, ChildRoutine> routines;
    return routines;
}

#if defined(_WIN32)
// Quotes one argument the way the C runtime's command-line parser reads it back.
std::string Quote(const std::string& arg) {
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and one more escapes the quote: one backslash and
        // a quote become three backslashes and a quote.
        if (c == '"') backslashes = backslashes * 2 + 1;
        quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    // Trailing backslashes are doubled, or the last one would escape the closing quote.
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}
#endif

}  // namespace

bool RegisterChild(const char* name, ChildRoutine routine) {
    Registry()[name] = routine;
    // The result gives PWK_CHILD a value to initialise a static with, which is what makes the call
    // run at program start.
    return true;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : process_(std::exchange(other.process_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far must be collected before its handle is overwritten; this blocks
        // until it ends.
        Wait();
        process_ = std::exchange(other.process_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess() { Wait(); }

#if defined(_WIN32)
ChildProcess StartChild(const std::string& name, const std::vector<std::string>& args) {
    ChildProcess child;
    char program[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    // A length equal to the buffer size means the path was cut off.
    if (length == 0 || length >= sizeof program) return child;
    std::string commandLine = Quote(program) + " " + kChildFlag + " " + Quote(name);
    for (const std::string& arg : args) commandLine += " " + Quote(arg);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(program, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
        return child;
    }
    CloseHandle(info.hThread);
    child.process_ = reinterpret_cast<intptr_t>(info.hProcess);
    return child;
}

int ChildProcess::Wait() {
    if (process_ == -1) return -1;
    const HANDLE process = reinterpret_cast<HANDLE>(std::exchange(process_, -1));
    DWORD code = 0;
    const bool exited =
        WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return exited ? static_cast<int>(code) : -1;
}

void ChildProcess::Kill() {
    // 137 is 128 + 9, the code that Wait gives on Linux for a child ended by SIGKILL.
    if (process_ != -1) TerminateProcess(reinterpret_cast<HANDLE>(process_), 137);
}
#else
ChildProcess StartChild(const std::string& name, const std::vector<std::string>& args) {
    ChildProcess child;
    char path[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return child;
    std::string program(path, static_cast<size_t>(length));
    std::vector<std::string> strings = {program, kChildFlag, name};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into strings, which must not change or go away before posix_spawn returns.
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return child;
    child.process_ = pid;
    return child;
}

int ChildProcess::Wait() {
    if (process_ == -1) return -1;
    const pid_t pid = static_cast<pid_t>(std::exchange(process_, -1));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void ChildProcess::Kill() {
    if (process_ != -1) kill(static_cast<pid_t>(process_), SIGKILL);
}
#endif

int RunChild(const std::string& name, const std::vector<std::string>& args) {
    return StartChild(name, args).Wait();
}

bool WaitForPath(const std::string& path, int timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        if (FILE* file = fopen(path.c_str(), "rb")) {
            fclose(file);
            return true;
        }
        // Checked after the attempt to open, so the path is tried at least once even with a
        // timeout of 0.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void CreateSignal(const std::string& path) {
    if (FILE* file = fopen(path.c_str(), "wb")) fclose(file);
}

bool DispatchChild(int argc, char** argv, int* code) {
    if (argc < 3 || strcmp(argv[1], kChildFlag) != 0) return false;
    const auto found = Registry().find(argv[2]);
    if (found == Registry().end()) {
        fprintf(stderr, "no child routine named %s\n", argv[2]);
        *code = 125;
        // True although nothing ran: with false, main would go on to run the tests inside the
        // child.
        return true;
    }
    *code = found->second(std::vector<std::string>(argv + 3, argv + argc));
    return true;
}

}  // namespace pwk::test
