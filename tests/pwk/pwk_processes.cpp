#include "pwk_processes.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "blocks/operations.h"
#include "hvrunx/program.h"
#include "platform/os.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "support/child_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "tables/entry_layout.h"

#if defined(_WIN32)
#include <windows.h>

#include <fstream>
#include <iterator>
#include <sstream>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace pwk::test {
namespace {

PWK_CHILD(HoldTableOpen) {
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 100;
    hv::RecordType none;
    hv::FileDecl decl(none);
    decl.SetName(args[0]);
    decl.SetRecordLength(0);
    hv::File file(driver, decl);
    if (file.Call(OP_OPEN, {static_cast<intptr_t>(std::stol(args[1]))}).error != 0) return 101;
    CreateSignal(args[2]);
    if (!WaitForPath(args[3])) return 102;
    return file.Call(OP_CLOSE).error;
}

PWK_CHILD(PendingCommit) {
    os::FaultPlan::Reset();
    const uint32_t stop = static_cast<uint32_t>(std::stoul(args[1]));
    const size_t at = std::stoul(args[2]);
    if (stop != 0) os::FaultPlan::StopAtWrite(stop, os::FaultStop::Before);
    PwkFile file;
    if (file.Open(args[0].c_str(), 0x112, nullptr) != 0) return 100;  // read and write, no sharing
    file.EnterWriteMode();
    TreeEntry* name = FindTableName(file, "PEOPLE", 6);
    if (name == nullptr) return 101;
    uint8_t table[4];
    std::memcpy(table, TableNameNumber(name), 4);
    TreeEntry* record = FirstOfKind(file, table, kDataKind);
    if (record == nullptr || record->ValueLength() <= at) return 102;
    TreeEntry* changed = Clone(record);
    changed->Value()[at] ^= 0x01;
    DeleteEntry(file, record);
    InsertEntry(file, changed);
    const uint32_t error = file.EndOperation();
    file.Close();
    if (error != 0) return 103;
    return stop == 0 ? static_cast<int>(os::FaultPlan::Writes()) : 0;
}

#if defined(_WIN32)
// ------------------------------------------------------------------ Ctrl-C on a console

HANDLE ctrlCSeen = nullptr;  // set when this prompt's own handler has had the event

BOOL WINAPI NoteCtrlC(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    SetEvent(ctrlCSeen);
    return TRUE;  // the prompt stays, as a command prompt does
}

// Waits (a minute at most: a guard against a pwk that died, never a timing)
// until `done` holds or pwk has ended; whether it held.
template <typename Condition>
bool WaitUntil(HANDLE pwk, Condition done) {
    for (int tries = 0; tries < 60 * 200; ++tries) {
        if (done()) return true;
        if (WaitForSingleObject(pwk, 5) == WAIT_OBJECT_0) return done();
    }
    return false;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteAll(HANDLE pipe, const char* bytes, size_t size) {
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(pipe, bytes, static_cast<DWORD>(std::min<size_t>(size, 1 << 16)), &written, nullptr))
            return false;
        bytes += written;
        size -= written;
    }
    return true;
}

// The prompt of RunPwkWithCtrlC. Its arguments: where (0 FirstProgress, 1
// InputTaken), the output file, the error file, the input file and the bytes
// of it before the event, then pwk's arguments. Its exit code is pwk's; 200
// and up when the prompt itself failed.
PWK_CHILD(PwkOnConsole) {
    const bool atProgress = args[0] == "0";
    // A console of its own: the test program's may be a terminal's, or none.
    FreeConsole();
    if (!AllocConsole()) return 200;
    ctrlCSeen = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ctrlCSeen == nullptr || !SetConsoleCtrlHandler(&NoteCtrlC, TRUE)) return 201;

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE output = CreateFileA(args[1].c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE errors = INVALID_HANDLE_VALUE;
    // Our end of pwk's pipe (its standard error or input), kept from pwk.
    HANDLE ours = nullptr;
    HANDLE theirs = nullptr;
    if (!CreatePipe(atProgress ? &ours : &theirs, atProgress ? &theirs : &ours, &inherit, 4096)) return 202;
    SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
    DWORD prefilled = 0;
    if (atProgress) {
        // Filled to the brim without waiting, then back to writes that wait.
        DWORD mode = PIPE_NOWAIT;
        SetNamedPipeHandleState(theirs, &mode, nullptr, nullptr);
        const std::string filler(1024, '-');
        for (DWORD n = 1; n > 0 && WriteFile(theirs, filler.data(), 1024, &n, nullptr);) prefilled += n;
        mode = PIPE_WAIT;
        SetNamedPipeHandleState(theirs, &mode, nullptr, nullptr);
        errors = theirs;
    } else {
        CloseHandle(input);
        input = theirs;
        errors = CreateFileA(args[2].c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE || errors == INVALID_HANDLE_VALUE)
        return 203;

    const std::string program = ProgramBesideThis("pwk");
    std::string commandLine = QuotedArgument(program);
    for (size_t i = 5; i < args.size(); ++i) commandLine += " " + QuotedArgument(args[i]);
    SetEnvironmentVariableA("PWK_OWNER", nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = errors;
    PROCESS_INFORMATION pwk = {};
    // In the prompt's process group: a group of its own would start with
    // Ctrl-C switched off, on Windows as under wine.
    const bool started = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &pwk);
    // pwk's end of an input pipe stays open here too: only through it can the
    // prompt see what is left in the pipe.
    for (HANDLE handle : {input, output, errors}) {
        if (handle != theirs || atProgress) CloseHandle(handle);
    }
    if (!started) return 204;
    CloseHandle(pwk.hThread);

    bool stopped = false;
    std::string told;
    if (atProgress) {
        // More in the pipe than the prefill: pwk's write is under way, waiting.
        stopped = WaitUntil(pwk.hProcess, [&] {
            DWORD available = 0;
            return PeekNamedPipe(ours, nullptr, 0, nullptr, &available, nullptr) && available > prefilled;
        });
        if (stopped) GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        stopped = stopped && WaitForSingleObject(ctrlCSeen, 60000) == WAIT_OBJECT_0;
        char buffer[4096];
        for (DWORD n = 0; ReadFile(ours, buffer, sizeof buffer, &n, nullptr) && n > 0;)
            told.append(buffer, n);
        told.erase(0, std::min<size_t>(prefilled, told.size()));
        std::ofstream(args[2], std::ios::binary) << told;
    } else {
        const std::string data = ReadWhole(args[3]);
        const size_t before = std::min<size_t>(std::stoul(args[4]), data.size());
        // Everything before has left the pipe: pwk reads on into its own buffer
        // and waits for more.
        stopped =
            WriteAll(ours, data.data(), before) && WaitUntil(pwk.hProcess, [&] {
                DWORD available = 1;
                return PeekNamedPipe(theirs, nullptr, 0, nullptr, &available, nullptr) && available == 0;
            });
        if (stopped) GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        stopped = stopped && WaitForSingleObject(ctrlCSeen, 60000) == WAIT_OBJECT_0;
        // Closed first, so that the writing ends when pwk stops reading.
        CloseHandle(theirs);
        WriteAll(ours, data.data() + before, data.size() - before);
    }
    CloseHandle(ours);
    DWORD code = 0;
    WaitForSingleObject(pwk.hProcess, INFINITE);
    GetExitCodeProcess(pwk.hProcess, &code);
    CloseHandle(pwk.hProcess);
    return stopped ? static_cast<int>(code) : 205;
}
#endif

}  // namespace

std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

#if defined(_WIN32)
ProgramResult RunPwkWithCtrlC(const std::vector<std::string>& args, CtrlCAt at, const std::string& input,
                              size_t inputBefore) {
    TempDir dir;
    const std::string data = dir.File("input");
    std::ofstream(data, std::ios::binary) << input;
    std::vector<std::string> prompt = {at == CtrlCAt::FirstProgress ? "0" : "1", dir.File("out"),
                                       dir.File("err"), data, std::to_string(inputBefore)};
    prompt.insert(prompt.end(), args.begin(), args.end());
    ProgramResult result;
    result.exitCode = RunChild("PwkOnConsole", prompt);
    result.output = ReadWhole(dir.File("out"));
    result.errors = ReadWhole(dir.File("err"));
    return result;
}
#else
pid_t StartPwk(const std::vector<std::string>& args, int output, const std::string& errors,
               const std::function<void()>& prepare) {
    const std::string program = ProgramBesideThis("pwk");
    const pid_t child = fork();
    if (child != 0) return child;
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(output, 1) < 0 || dup2(err, 2) < 0) _exit(100);
    prepare();
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(101);
}

int ExitCodeOf(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

AllReaderSlots::AllReaderSlots(const std::string& file)
    : descriptor_(open(file.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x80000000;
    lock.l_len = 1023;
    locked_ = descriptor_ >= 0 && fcntl(descriptor_, F_OFD_SETLK, &lock) == 0;
}

AllReaderSlots::~AllReaderSlots() {
    if (descriptor_ >= 0) close(descriptor_);
}

bool WaitForNameStarting(const std::string& folder, const std::string& prefix) {
    for (int tries = 0; tries < 60 * 200; ++tries) {
        for (const std::string& name : Listing(folder)) {
            if (name.rfind(prefix, 0) == 0) return true;
        }
        usleep(5000);
    }
    return false;
}
#endif

}  // namespace pwk::test
