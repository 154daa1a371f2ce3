// A full disk and a read-only medium, as a program meets them: a commit into
// a full disk fails with the disk-full error (never success), the file keeps
// exactly the records of the commits that succeeded, and works again once
// space is freed; a file on a medium mounted read-only is read as before and
// every change is refused.
//
// On Linux the test mounts a file system of a few hundred KiB of its own
// (a tmpfs in a mount namespace of a child process; as an unprivileged user
// inside a user namespace too). Where that is refused, and on Windows, the
// fault plan fails every write from a chosen one on instead, which is what the
// driver sees of a full disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "blocks/operations.h"
#include "platform/os.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "transactions/support.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace {

using transactions_test::Item;
using transactions_test::Table;

constexpr int kCannotMount = 77;

// What a fill reports: the records whose flush succeeded, the error that
// stopped it, and every check after it (0 when all held).
struct Fill {
    int32_t committed = 0;
    int32_t error = 0;
    int check = 0;
};

// Adds records, each committed by a flush, until a flush or add fails; then
// checks what the file holds from a fresh open, frees `filler` (or disarms the
// fault plan) and adds once more.
Fill FillUntilFull(const hv::Driver& driver, const std::string& folder, const std::string& filler,
                   bool faultPlan) {
    Fill fill;
    Item item;
    const std::string name = folder + "/full.pwk\\!T";
    {
        Table table(driver, name, item);
        if (table.Create() != 0 || table.Open() != 0) {
            fill.check = 1;
            return fill;
        }
        if (faultPlan) {
            pwk::os::FaultPlan::Reset();
            pwk::os::FaultPlan::FailWrite(2000, pwk::os::kErrorDiskFull, true);
        }
        for (int32_t id = 1; id < 1000000; ++id) {
            int32_t error = table.Add(id, "record " + std::to_string(id));
            if (error == 0) error = table.Error(OP_FLUSH);
            if (error != 0) {
                fill.error = error;
                break;
            }
            fill.committed = id;
        }
        table.Close();
    }
    if (faultPlan) pwk::os::FaultPlan::Reset();
    // Freed space: the file opens with exactly the committed records and
    // takes new ones.
    if (!faultPlan && std::remove(filler.c_str()) != 0) fill.check = 2;
    Table again(driver, name, item);
    if (again.Open() != 0) return fill.check = 3, fill;
    if (again.Count() != fill.committed) return fill.check = 4, fill;
    for (int32_t id : {1, fill.committed / 2, fill.committed}) {
        if (again.Read(id) != 0) return fill.check = 5, fill;
    }
    if (again.Read(fill.committed + 1) != ERR_RECORD_NOT_FOUND) return fill.check = 6, fill;
    if (again.Add(fill.committed + 1, "after") != 0 || again.Error(OP_FLUSH) != 0)
        return fill.check = 7, fill;
    if (again.Count() != fill.committed + 1) return fill.check = 8, fill;
    again.Close();
    return fill;
}

#if !defined(_WIN32)
bool WriteText(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// Mounts a tmpfs of `kib` KiB on folder in a mount namespace of this process
// alone: true when it could.
bool MountSmallFileSystem(const std::string& folder, int kib) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0) return false;
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        WriteText("/proc/self/setgroups", "deny");
        if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string options = "size=" + std::to_string(kib) + "k";
    return mount("pwk-media", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Fills the space but about 96 KiB with a filler file.
std::string TakeMostSpace(const std::string& folder, int kib) {
    const std::string filler = folder + "/filler";
    std::ofstream out(filler, std::ios::binary);
    out << std::string(static_cast<size_t>(kib - 96) * 1024, 'f');
    return filler;
}

// args: the folder. 77 when no file system could be mounted; else 100 x the
// failed check (0: all held) + 10 when the error was not disk full.
PWK_CHILD(FillASmallFileSystem) {
    constexpr int kKib = 512;
    if (!MountSmallFileSystem(args[0], kKib)) return kCannotMount;
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 99;
    const std::string filler = TakeMostSpace(args[0], kKib);
    const Fill fill = FillUntilFull(driver, args[0], filler, false);
    std::fprintf(stderr, "committed %d, error %d, check %d\n", fill.committed, fill.error, fill.check);
    return 100 * fill.check + (fill.error == static_cast<int32_t>(pwk::os::kErrorDiskFull) ? 0 : 10) +
           (fill.committed > 10 ? 0 : 1);
}

// args: the folder. 77 when it cannot be mounted; else the number of the
// first check that failed (0: all held).
PWK_CHILD(ReadOnlyMedium) {
    if (!MountSmallFileSystem(args[0], 512)) return kCannotMount;
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 99;
    Item item;
    const std::string name = args[0] + "/ro.pwk\\!T";
    {
        Table table(driver, name, item);
        if (table.Create() != 0 || table.Open() != 0) return 1;
        for (int32_t id = 1; id <= 20; ++id) {
            if (table.Add(id, "kept") != 0) return 2;
        }
        table.Close();
    }
    if (mount(nullptr, args[0].c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return kCannotMount;
    Table table(driver, name, item);
    // Read and write, others may read and write: the medium refuses writing.
    if (table.Open() == 0) return 3;
    // Read only, others may read and write.
    if (table.Error(OP_OPEN, {0x40}) != 0) return 4;
    if (table.Count() != 20) return 5;
    if (table.Read(7) != 0 || table.Name() != "kept") return 6;
    if (table.Add(21, "refused") == 0) return 7;
    if (table.Count() != 20) return 8;
    table.Close();
    return 0;
}
#endif

class Media : public LoadedDriver {};

TEST_F(Media, ACommitIntoAFullDiskFailsAndKeepsTheCommittedRecords) {
    pwk::test::TempDir dir;
#if !defined(_WIN32)
    const int code = pwk::test::RunChild("FillASmallFileSystem", {dir.path()});
    if (code != kCannotMount) {
        EXPECT_EQ(code, 0) << "100 x the failed check + 10 for another error than disk full";
        return;
    }
#endif
    // No file system of our own: the fault plan fails the writes instead.
    const Fill fill = FillUntilFull(Driver(), dir.path(), "", true);
    EXPECT_EQ(fill.error, static_cast<int32_t>(pwk::os::kErrorDiskFull));
    EXPECT_GT(fill.committed, 10);
    EXPECT_EQ(fill.check, 0);
}

#if !defined(_WIN32)
TEST_F(Media, AFileOnAReadOnlyMediumIsReadAndNeverChanged) {
    pwk::test::TempDir dir;
    const int code = pwk::test::RunChild("ReadOnlyMedium", {dir.path()});
    if (code == kCannotMount) GTEST_SKIP() << "this machine lets no process mount a file system";
    EXPECT_EQ(code, 0) << "the number of the failed check";
}
#endif

}  // namespace
