// What the machine itself costs for the two things our driver cannot do
// without: a flush, and the lock protocol around each operation of a shared
// open. Measured on a scratch file in the benchmark's folder, so on the disk
// the stores use.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peers/workload.h"

namespace bench {
namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One byte at the lock offset our driver uses for its reader slots.
bool LockByte(int fd, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x80000000LL;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

MachineCosts MeasureMachine(const std::string& dir) {
    MachineCosts costs;
    std::string path = dir + "/machine-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) return costs;
    unlink(path.c_str());
    std::vector<char> page(4096, 'x');
    constexpr int kPages = 64;
    bool ok = true;
    for (int i = 0; i < kPages && ok; ++i) ok = pwrite(fd, page.data(), page.size(), off_t{i} * 4096) == 4096;
    ok = ok && fsync(fd) == 0;

    // A 4 KiB write in place and its flush, as a commit's writes and flushes
    // mostly are; the median keeps a slow moment of the disk out.
    std::vector<double> flushes;
    for (int i = 0; i < 200 && ok; ++i) {
        page[0] = static_cast<char>(i);
        const double start = Now();
        ok = pwrite(fd, page.data(), page.size(), off_t{(i * 17) % kPages} * 4096) == 4096 && fsync(fd) == 0;
        flushes.push_back(Now() - start);
    }
    if (ok && !flushes.empty()) {
        std::sort(flushes.begin(), flushes.end());
        costs.flushSeconds = flushes[flushes.size() / 2];
    }

    // Lock a reader slot, take the 512-byte header, unlock: what every
    // operation of a shared open must do before and after its work, and no
    // more. The slot lock is exclusive, as a read-write open takes it; the
    // header comes from a shared mapping of the file's first page, as our
    // driver reads it on a local file (where a read call would add its own
    // cost, which the protocol does not ask for).
    void* view = ok ? mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    ok = view != MAP_FAILED;
    char header[512];
    volatile char seen = 0;  // keeps the copies
    constexpr int kRounds = 100000;
    const double start = Now();
    for (int i = 0; i < kRounds && ok; ++i) {
        ok = LockByte(fd, F_WRLCK);
        std::memcpy(header, view, sizeof header);
        seen = static_cast<char>(seen ^ header[i % sizeof header]);
        ok = ok && LockByte(fd, F_UNLCK);
    }
    if (ok) costs.protocolSeconds = (Now() - start) / kRounds;
    if (view != MAP_FAILED) munmap(view, 4096);
    close(fd);
    costs.measured = ok;
    return costs;
}

}  // namespace bench
