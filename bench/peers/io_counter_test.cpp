// The counts bench_peers reports per operation: the calls a process makes are
// counted whichever name of fcntl it calls, and reads and writes with the bytes
// they moved.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "peers/workload.h"

namespace bench {
namespace {

class IoCounter : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "io-counter-XXXXXX";
        fd_ = mkstemp(pattern.data());
        ASSERT_GE(fd_, 0);
        unlink(pattern.c_str());
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }
    int fd_ = -1;
};

TEST_F(IoCounter, CountsLockCommandsOnlyUnderEitherNameOfFcntl) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 100;
    lock.l_len = 1;
    const IoCounts before = CurrentIo();
    ASSERT_EQ(fcntl(fd_, F_OFD_SETLK, &lock), 0);
    lock.l_type = F_UNLCK;
    ASSERT_EQ(fcntl(fd_, F_SETLK, &lock), 0);
    lock.l_type = F_RDLCK;
    ASSERT_EQ(fcntl(fd_, F_OFD_GETLK, &lock), 0);
    ASSERT_GE(fcntl(fd_, F_GETFL), 0);  // no lock command
    // The program exports its definitions, as bench_peers does, so the name
    // finds ours, as a library that calls fcntl64 would.
    using Fcntl = int (*)(int, int, ...);
    const auto fcntl64 = reinterpret_cast<Fcntl>(dlsym(RTLD_DEFAULT, "fcntl64"));
    if (fcntl64 != nullptr) {
        lock.l_type = F_RDLCK;
        ASSERT_EQ(fcntl64(fd_, F_OFD_GETLK, &lock), 0);
    }
    ASSERT_EQ(fsync(fd_), 0);
    const IoCounts counted = CurrentIo() - before;
    EXPECT_EQ(counted.lockCalls, fcntl64 != nullptr ? 4u : 3u);
    EXPECT_EQ(counted.syncCalls, 1u);
}

TEST_F(IoCounter, CountsReadAndWriteCallsWithTheirBytes) {
    char block[1000] = {};
    const IoCounts before = CurrentIo();
    ASSERT_EQ(pwrite(fd_, block, sizeof block, 0), 1000);
    ASSERT_EQ(pwrite(fd_, block, 300, 1000), 300);
    ASSERT_EQ(pread(fd_, block, 700, 0), 700);
    const IoCounts counted = CurrentIo() - before;
    if (!counted.known) GTEST_SKIP() << "/proc/self/io cannot be read here";
    EXPECT_EQ(counted.writeCalls, 2u);
    EXPECT_EQ(counted.writeBytes, 1300u);
    // The read of /proc/self/io that takes the second count comes on top of ours.
    EXPECT_GE(counted.readCalls, 1u);
    EXPECT_LE(counted.readCalls, 3u);
    EXPECT_GE(counted.readBytes, 700u);
    EXPECT_LT(counted.readBytes, 700u + 1024u);
}

}  // namespace
}  // namespace bench
