// Counts what a process asks of the kernel, the same way for every store:
//
// - fsync and fdatasync calls, and the lock commands of fcntl, whoever makes
//   them (our driver, SQLite's default VFS, LMDB), by defining those functions
//   in the program: the program exports them, so the shared libraries' calls
//   bind here, and each forwards to the C library's own. fcntl is defined
//   under both of its names (a caller built with 64-bit file offsets may call
//   fcntl64), through labels of our own so that the C library's declarations
//   do not collide with the definitions.
// - read and write calls and the bytes they moved: the kernel's own account
//   in /proc/self/io (reads from a mapping, as LMDB's, are no calls and count
//   nothing there).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "peers/workload.h"

namespace {

std::atomic<uint64_t> syncCalls{0};
std::atomic<uint64_t> lockCalls{0};

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using FcntlFunction = int (*)(int, int, ...);

bool IsLockCommand(int command) {
    switch (command) {
        case F_GETLK:
        case F_SETLK:
        case F_SETLKW:
        case F_OFD_GETLK:
        case F_OFD_SETLK:
        case F_OFD_SETLKW:
            return true;
        default:
            return false;
    }
}

// Every fcntl command takes at most one argument, an integer or a pointer,
// which travels in the same register either way.
int CountedFcntl(FcntlFunction next, int fd, int command, va_list args) {
    void* argument = va_arg(args, void*);
    if (IsLockCommand(command)) ++lockCalls;
    return next(fd, command, argument);
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto next = Next<int (*)(int)>("fsync");
    ++syncCalls;
    return next(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto next = Next<int (*)(int)>("fdatasync");
    ++syncCalls;
    return next(fd);
}

extern "C" int BenchFcntl(int fd, int command, ...) __asm__("fcntl");
extern "C" int BenchFcntl64(int fd, int command, ...) __asm__("fcntl64");

extern "C" int BenchFcntl(int fd, int command, ...) {
    static const auto next = Next<FcntlFunction>("fcntl");
    va_list args;
    va_start(args, command);
    const int result = CountedFcntl(next, fd, command, args);
    va_end(args);
    return result;
}

extern "C" int BenchFcntl64(int fd, int command, ...) {
    static const auto next = Next<FcntlFunction>("fcntl64");
    va_list args;
    va_start(args, command);
    const int result = CountedFcntl(next, fd, command, args);
    va_end(args);
    return result;
}

namespace bench {

uint64_t SyncCalls() { return syncCalls.load(); }

IoCounts CurrentIo() {
    IoCounts counts;
    counts.syncCalls = syncCalls.load();
    counts.lockCalls = lockCalls.load();
    std::FILE* io = std::fopen("/proc/self/io", "r");
    if (io == nullptr) return counts;
    char line[128];
    unsigned long long value = 0;
    while (std::fgets(line, sizeof line, io) != nullptr) {
        if (std::sscanf(line, "rchar: %llu", &value) == 1) counts.readBytes = value;
        if (std::sscanf(line, "wchar: %llu", &value) == 1) counts.writeBytes = value;
        if (std::sscanf(line, "syscr: %llu", &value) == 1) counts.readCalls = value;
        if (std::sscanf(line, "syscw: %llu", &value) == 1) counts.writeCalls = value;
    }
    std::fclose(io);
    counts.known = true;
    return counts;
}

IoCounts operator-(const IoCounts& after, const IoCounts& before) {
    IoCounts counts;
    counts.known = after.known && before.known;
    counts.readCalls = after.readCalls - before.readCalls;
    counts.writeCalls = after.writeCalls - before.writeCalls;
    counts.readBytes = after.readBytes - before.readBytes;
    counts.writeBytes = after.writeBytes - before.writeBytes;
    counts.lockCalls = after.lockCalls - before.lockCalls;
    counts.syncCalls = after.syncCalls - before.syncCalls;
    return counts;
}

}  // namespace bench
