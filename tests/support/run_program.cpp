/*
 * Runs a program to its end with its output captured, and finds programs that lie beside the test.
 * RunProgram makes a temporary directory, has Spawn start the program with standard output and
 * error going to two files there, and reads both files back after Spawn returns. Spawn exists once
 * per platform; both versions merge the environment through ChangedEnvironment and write the
 * outcome into the ProgramResult. Its defaults stand for a failed start, so Spawn simply returns
 * early when something goes wrong.
 */
#include "support/run_program.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;
#endif

namespace pwk::test {
namespace {

// A file that cannot be opened gives an empty string, which is what the caller sees when the
// program never started.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Without a '=' find returns npos, and substr then yields the whole text, so a bare "NAME" is its
// own name.
std::string NameOf(const std::string& setting) { return setting.substr(0, setting.find('=')); }

bool SameName(const std::string& a, const std::string& b) {
#if defined(_WIN32)
    // Environment names compare without regard to case on Windows.
    return a.size() == b.size() && _strnicmp(a.c_str(), b.c_str(), a.size()) == 0;
#else
    return a == b;
#endif
}

// The inherited environment with the changes applied.
std::vector<std::string> ChangedEnvironment(std::vector<std::string> inherited,
                                            const std::vector<std::string>& changes) {
    for (const std::string& change : changes) {
        const std::string name = NameOf(change);
        // The old setting goes first in both cases, so a changed name never appears twice. With
        // "A=1" inherited, the change "A=2" leaves just "A=2", and the change "A" leaves nothing.
        std::erase_if(inherited, [&](const std::string& setting) { return SameName(NameOf(setting), name); });
        if (change.find('=') != std::string::npos) inherited.push_back(change);
    }
    return inherited;
}

#if defined(_WIN32)
}  // namespace

// Inside double quotes, backslashes are literal except in front of a quote,
// where each one and the quote itself are escaped.
std::string QuotedArgument(const std::string& arg) {
    // Works on one run of backslashes and the character after it at a time. For a\"b the run
    // before the quote has length 1, so 2 * 1 + 1 = 3 backslashes are written and then the quote;
    // for a\b the single backslash is copied as it is.
    std::string out(1, '"');
    for (size_t i = 0; i < arg.size();) {
        const size_t run = arg.find_first_not_of('\\', i);
        const size_t slashes = (run == std::string::npos ? arg.size() : run) - i;
        if (run == std::string::npos) {
            out.append(2 * slashes, '\\');  // before the closing quote
            break;
        }
        if (arg[run] == '"') {
            out.append(2 * slashes + 1, '\\');
        } else {
            out.append(slashes, '\\');
        }
        out.push_back(arg[run]);
        i = run + 1;
    }
    out.push_back('"');
    return out;
}

namespace {

HANDLE InheritableFile(const std::string& path, DWORD access, DWORD disposition) {
    // The TRUE makes the handle inheritable; without it the child could not use the file as a
    // standard stream.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void Spawn(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& environment, const std::string& outPath,
           const std::string& errPath, int timeLimitSeconds, ProgramResult* result) {
    std::string commandLine = QuotedArgument(program);
    for (const std::string& arg : args) commandLine += " " + QuotedArgument(arg);

    std::vector<std::string> inherited;
    if (char* block = GetEnvironmentStringsA()) {
        // The block is a row of zero-terminated strings that ends with an empty one, so the step
        // is the string's length plus its zero.
        for (const char* p = block; *p != '\0'; p += std::strlen(p) + 1) inherited.emplace_back(p);
        FreeEnvironmentStringsA(block);
    }
    std::string block;
    for (const std::string& setting : ChangedEnvironment(inherited, environment)) block += setting + '\0';
    // An extra zero after the last setting marks the end of the block.
    block += '\0';

    HANDLE input = InheritableFile("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE output = InheritableFile(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE errors = InheritableFile(errPath, GENERIC_WRITE, CREATE_ALWAYS);
    if (input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE && errors != INVALID_HANDLE_VALUE) {
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input;
        startup.hStdOutput = output;
        startup.hStdError = errors;
        PROCESS_INFORMATION info = {};
        // Inheritance (TRUE) has to be on for the three standard handles to reach the child.
        if (CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, block.data(),
                           nullptr, &startup, &info)) {
            CloseHandle(info.hThread);
            const DWORD wait = timeLimitSeconds > 0 ? static_cast<DWORD>(timeLimitSeconds) * 1000 : INFINITE;
            DWORD waited = WaitForSingleObject(info.hProcess, wait);
            if (waited == WAIT_TIMEOUT) {
                result->timedOut = true;
                TerminateProcess(info.hProcess, 1);
                // TerminateProcess only starts the end of the process; waiting here ensures it is
                // gone before its output files are read and removed.
                WaitForSingleObject(info.hProcess, INFINITE);
            }
            DWORD exitCode = 0;
            // After a timeout the code would be the 1 passed to TerminateProcess, so it is not
            // reported and exitCode stays -1.
            if (!result->timedOut && waited == WAIT_OBJECT_0 &&
                GetExitCodeProcess(info.hProcess, &exitCode)) {
                // Exception codes (status values of severity error) end a
                // process that faulted.
                if (exitCode >= 0xC0000000u) {
                    result->fault = exitCode;
                } else {
                    result->exitCode = static_cast<int>(exitCode);
                }
            }
            CloseHandle(info.hProcess);
        }
    }
    // Reached on success and failure alike; a file that did not open has no handle to close.
    for (HANDLE handle : {input, output, errors}) {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
}
#else
// Waits for the child, killing it once the time limit (seconds, 0 for none)
// has passed; the wait status, or false when waiting failed.
bool WaitWithin(pid_t pid, int timeLimitSeconds, int* status, bool* timedOut) {
    // Whole seconds are compared with >, so the kill comes up to about a second late but never
    // early: with a limit of 5, a start at second 100 gives the deadline 105, and the kill happens
    // once the clock shows 106.
    const time_t deadline = time(nullptr) + timeLimitSeconds;
    for (;;) {
        // Without a limit waitpid blocks until the child ends; with one, WNOHANG returns 0 while
        // it still runs and the loop polls every 2 milliseconds.
        const pid_t done = waitpid(pid, status, timeLimitSeconds > 0 ? WNOHANG : 0);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) return false;
        if (done == 0 && time(nullptr) > deadline) {
            *timedOut = true;
            kill(pid, SIGKILL);
            // A killed child still has to be collected, or it would remain as a zombie.
            while (waitpid(pid, status, 0) < 0) {
                if (errno != EINTR) return false;
            }
            return true;
        }
        if (done == 0) usleep(2000);
    }
}

void Spawn(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& environment, const std::string& outPath,
           const std::string& errPath, int timeLimitSeconds, ProgramResult* result) {
    std::vector<std::string> strings = {program};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into strings, so that vector must stay untouched until posix_spawn has
    // returned; the same holds for settings and envp below.
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<std::string> inherited;
    for (char** p = environ; *p != nullptr; ++p) inherited.emplace_back(*p);
    std::vector<std::string> settings = ChangedEnvironment(inherited, environment);
    std::vector<char*> envp;
    for (std::string& s : settings) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child before the program starts, so descriptors 0, 1 and 2 of the
    // test itself are not touched.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. The result keeps exitCode -1 in that case.
    if (started != 0) return;
    int status = 0;
    // A child killed for time also ends by a signal; returning here keeps that SIGKILL out of
    // fault.
    if (!WaitWithin(pid, timeLimitSeconds, &status, &result->timedOut) || result->timedOut) return;
    if (WIFEXITED(status)) result->exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result->fault = static_cast<uint32_t>(WTERMSIG(status));
}
#endif

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, int timeLimitSeconds) {
    // The directory lives until this function returns, so both files must be read before that.
    TempDir dir;
    const std::string outPath = dir.File("stdout");
    const std::string errPath = dir.File("stderr");
    ProgramResult result;
    Spawn(program, args, environment, outPath, errPath, timeLimitSeconds, &result);
    result.output = ReadWhole(outPath);
    result.errors = ReadWhole(errPath);
    return result;
}

std::string ProgramBesideThis(const std::string& name) {
#if defined(_WIN32)
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // A failed or cut-off path gives an empty string; find_last_of then returns npos, npos + 1 is
    // 0, and the bare file name is returned.
    std::string self(path, length < sizeof path ? length : 0);
    return self.substr(0, self.find_last_of("\\/") + 1) + name + ".exe";
#else
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self(path, length > 0 ? static_cast<size_t>(length) : 0);
    // The + 1 keeps the separator: /build/tests/unit and "pwk" give /build/tests/pwk.
    return self.substr(0, self.find_last_of('/') + 1) + name;
#endif
}

}  // namespace pwk::test
