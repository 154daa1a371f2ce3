// Counts the process's fsync and fdatasync calls, whoever makes them (our
// driver, SQLite's default VFS, LMDB), by defining them in the program: the
// program exports them, so the shared libraries' calls bind here, and each
// forwards to the C library's own.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "peers/workload.h"

namespace {

std::atomic<uint64_t> syncCalls{0};

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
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

namespace bench {
uint64_t SyncCalls() { return syncCalls.load(); }
}  // namespace bench
