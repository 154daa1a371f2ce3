// The OS layer's files: locks and sharing behave as the Windows kernel's do,
// between handles of one process and between processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "platform/os.h"
#include "support/child_process.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace pwk::os {
namespace {

namespace fs = std::filesystem;

// The tests lock readers' bytes from kLockAreaBase up to offset 1023, so this base starts one byte
// past them. Locks on hold bytes and on that range therefore cannot overlap by accident.
constexpr uint64_t kHoldBase = kLockAreaBase + 1024;

// Creates a missing file and shares everything by default, so a second default open is not
// refused. A caller that drops the result just creates the file: the temporary handle closes at
// the end of that statement.
std::unique_ptr<File> OpenOrFail(const std::string& name, Access access = Access::ReadWrite,
                                 Sharing sharing = Sharing::ReadWrite,
                                 Disposition disposition = Disposition::OpenAlways) {
    std::unique_ptr<File> file;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. After
    // a failed open the test goes on with whatever pointer came back.
    EXPECT_EQ(File::Open(name.c_str(), access, sharing, disposition, &file), 0u) << name;
    return file;
}

// Gives back the open's code alone. The handle is local and closes on return, so a successful try
// does not stand in the way of a later open. OpenAlways means that a missing file gets created.
uint32_t TryOpen(const std::string& name, Access access, Sharing sharing) {
    std::unique_ptr<File> file;
    return File::Open(name.c_str(), access, sharing, Disposition::OpenAlways, &file);
}

Access AccessArg(const std::string& text) { return text == "rw" ? Access::ReadWrite : Access::Read; }

// Any text but "none" and "read" means full sharing; the tests write it as "all".
Sharing SharingArg(const std::string& text) {
    return text == "none" ? Sharing::None : text == "read" ? Sharing::Read : Sharing::ReadWrite;
}

// args: file, offset, length. Exit code: the lock's result.
PWK_CHILD(TryLock) {
    std::unique_ptr<File> file;
    // Any nonzero code ends the child with 100, which the parent can tell from the lock results 0
    // and 33 that it expects.
    if (File::Open(args[0].c_str(), Access::ReadWrite, Sharing::ReadWrite, Disposition::OpenExisting,
                   &file)) {
        return 100;
    }
    // The offsets may lie above 4 GiB, so they are parsed as 64-bit numbers. The result is taken
    // before the handle closes.
    return static_cast<int>(file->Lock(std::stoull(args[1]), std::stoull(args[2])));
}

// args: file, access, sharing. Exit code: the open's result.
PWK_CHILD(TryOpen) { return static_cast<int>(TryOpen(args[0], AccessArg(args[1]), SharingArg(args[2]))); }

// args: file, ready signal, release signal. Holds a lock on the first hold
// byte and a read-only, deny-write open until released.
PWK_CHILD(HoldWhileSignalled) {
    // Lives until the function returns, so the lock and the deny-write open last through the wait
    // below.
    std::unique_ptr<File> file;
    if (File::Open(args[0].c_str(), Access::Read, Sharing::Read, Disposition::OpenExisting, &file))
        return 100;
    if (file->Lock(kHoldBase + 1, 1) != 0) return 101;
    // Signalled after both the open and the lock have succeeded. A parent that sees the signal can
    // test against them without a race.
    test::CreateSignal(args[1]);
    return test::WaitForPath(args[2]) ? 0 : 102;
}

// GoogleTest builds a new fixture for each test, so tests share no directory, file or locks. The
// file itself does not exist until a test opens it.
class FileTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Initialised from dir, so dir has to stay declared before it.
    std::string name = dir.File("data.pwk");
};

TEST_F(FileTest, LocksConflictBetweenHandlesOfOneProcess) {
    auto first = OpenOrFail(name);
    auto second = OpenOrFail(name);
    // Covers offsets 0 to 1022 of the lock area: offset 5 below lies inside, and offset 1023 is
    // the first one outside.
    EXPECT_EQ(first->Lock(kLockAreaBase, 1023), 0u);
    EXPECT_EQ(second->Lock(kLockAreaBase + 5, 1), kErrorLockViolation);
    EXPECT_EQ(second->Lock(kLockAreaBase + 1023, 1), 0u) << "an adjacent byte is free";
    EXPECT_EQ(first->Unlock(kLockAreaBase, 1023), 0u);
    EXPECT_EQ(second->Lock(kLockAreaBase + 5, 1), 0u);
}

TEST_F(FileTest, OneHandleNeverLocksARangeTwice) {
    auto file = OpenOrFail(name);
    // Holds offsets 10 to 13. The refused attempts below cover 10 to 13, 12 to 19 and 0 to 1022,
    // so each of them meets at least two of these bytes.
    EXPECT_EQ(file->Lock(kLockAreaBase + 10, 4), 0u);
    EXPECT_EQ(file->Lock(kLockAreaBase + 10, 4), kErrorLockViolation);
    EXPECT_EQ(file->Lock(kLockAreaBase + 12, 8), kErrorLockViolation) << "overlap";
    EXPECT_EQ(file->Lock(kLockAreaBase, 1023), kErrorLockViolation) << "cover";
    // Same start but two bytes instead of four. The refusal also leaves the lock whole, as the
    // full unlock on the next line succeeds.
    EXPECT_EQ(file->Unlock(kLockAreaBase + 10, 2), kErrorNotLocked) << "only as locked";
    EXPECT_EQ(file->Unlock(kLockAreaBase + 10, 4), 0u);
    EXPECT_EQ(file->Unlock(kLockAreaBase + 10, 4), kErrorNotLocked);
    // Would be refused if any of the failed attempts above had left a range behind, since a handle
    // conflicts with its own locks too.
    EXPECT_EQ(file->Lock(kLockAreaBase, 1023), 0u);
}

TEST_F(FileTest, LockOffsetsUseAllSixtyFourBits) {
    // Sets a bit above the low 32. Code that cut offsets to 32 bits would take this byte and its
    // masked form below for the same one, and the second handle would be refused.
    const uint64_t high = kHoldBase + (uint64_t{1} << 32);
    auto first = OpenOrFail(name);
    auto second = OpenOrFail(name);
    EXPECT_EQ(first->Lock(high, 1), 0u);
    EXPECT_EQ(second->Lock(high, 1), kErrorLockViolation);
    EXPECT_EQ(second->Lock(high & 0xFFFFFFFFu, 1), 0u) << "the low 32 bits name another byte";
    EXPECT_EQ(second->Lock(high + 1, 1), 0u);
}

TEST_F(FileTest, ReadOnlyOpenTakesExclusiveLocks) {
    // Creates the file and closes it at once, so the read-only open that follows finds it there.
    OpenOrFail(name);
    auto reader = OpenOrFail(name, Access::Read);
    auto writer = OpenOrFail(name);
    EXPECT_EQ(reader->Lock(kHoldBase + 7, 1), 0u);
    // The refusal shows that the reader's lock counts against another handle even though the
    // reader has no write access.
    EXPECT_EQ(writer->Lock(kHoldBase + 7, 1), kErrorLockViolation);
    uint32_t written = 0;
    const char unit[64] = {};
    // Being able to lock does not widen the access: a write through the same handle is still
    // refused.
    EXPECT_EQ(reader->WriteAt(0, unit, sizeof unit, &written), kErrorAccessDenied);
}

// A probe answers as a shared lock would and takes nothing.
TEST_F(FileTest, ProbeSeesTheLocksOfOtherHandlesAndTakesNothing) {
    auto first = OpenOrFail(name);
    auto second = OpenOrFail(name);
    EXPECT_EQ(second->ProbeShared(kHoldBase, 1), 0u);
    EXPECT_EQ(first->Lock(kHoldBase, 1), 0u) << "the probe left nothing behind";
    EXPECT_EQ(second->ProbeShared(kHoldBase, 1), kErrorLockViolation);
    // Covers four bytes before the held one and four from it on, so a single locked byte inside
    // the range is enough for a refusal.
    EXPECT_EQ(second->ProbeShared(kHoldBase - 4, 8), kErrorLockViolation) << "overlap";
    EXPECT_EQ(second->ProbeShared(kHoldBase + 1, 1), 0u) << "an adjacent byte is free";
    EXPECT_EQ(first->ProbeShared(kHoldBase, 1), kErrorLockViolation) << "this handle holds it";
    EXPECT_EQ(first->Unlock(kHoldBase, 1), 0u);
    EXPECT_EQ(second->ProbeShared(kHoldBase, 1), 0u);
    // An empty range is an invalid argument, not a range that happens to be free.
    EXPECT_EQ(second->ProbeShared(kHoldBase, 0), kErrorInvalidParameter);
}

// As a user who may only read the file: opens it and locks a reader slot. 0,
// or the number of the step that failed.
int LockAsReader(std::unique_ptr<File>& file, const std::string& name, uint64_t heldByParent) {
    // Has to come before the open, so that the file's permissions are checked against the reduced
    // user.
    if (!test::BecomeUnprivileged()) return 100;
    // The handle goes to the caller's pointer, so the lock taken below outlives this function.
    if (File::Open(name.c_str(), Access::Read, Sharing::ReadWrite, Disposition::OpenExisting, &file)) {
        return 101;
    }
    // Offset 5 lies inside the 1023 bytes that the parent later tries to lock as a whole.
    if (file->Lock(kLockAreaBase + 5, 1) != 0) return 102;
    // The parent's lock must be seen from here as well; any result but a lock violation counts as
    // a failure.
    if (file->Lock(heldByParent, 1) != kErrorLockViolation) return 103;
    uint32_t written = 0;
    const char unit[64] = {};
    if (file->WriteAt(0, unit, sizeof unit, &written) != kErrorAccessDenied) return 104;
    return 0;
}

// args: file, byte that the parent holds, ready signal, release signal. Holds
// the reader slot of LockAsReader until released; the exit code is its result.
PWK_CHILD(LockForbiddenFile) {
    test::LimitRunTime(120);
    std::unique_ptr<File> file;
    const int result = LockAsReader(file, args[0], std::stoull(args[1]));
    // Given even after a failed step, so the parent stops waiting and reads the number of that
    // step from the exit code.
    test::CreateSignal(args[2]);
    if (result != 0) return result;
    return test::WaitForPath(args[3]) ? 0 : 105;
}

// Such a user's process can open the file only for reading; on Linux its
// locks are then shared ones, which still keep out every exclusive lock.
TEST_F(FileTest, FileThatMayOnlyBeReadTakesLocks) {
    // The file has to be created while it may still be written; the permissions are cut down
    // afterwards.
    OpenOrFail(name);
    test::OpenToEveryone(dir.path());
    fs::permissions(name, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // A separate folder, because the child creates its ready signal after it has given up its
    // privileges.
    const std::string signals = dir.File("signals");
    fs::create_directory(signals);
    test::OpenToEveryone(signals, true);
    auto parent = OpenOrFail(name, Access::Read);
    // The byte that the child's step 103 expects to find locked. It must be held before the child
    // starts.
    ASSERT_EQ(parent->Lock(kHoldBase + 1, 1), 0u);
    const std::string ready = signals + "/ready", release = signals + "/release";
    test::ChildProcess child =
        test::StartChild("LockForbiddenFile", {name, std::to_string(kHoldBase + 1), ready, release});
    ASSERT_TRUE(test::WaitForPath(ready));
    // The range covers offset 5, which the child holds. The parent's own lock at offset 1025 lies
    // outside it and is not the cause.
    EXPECT_EQ(parent->Lock(kLockAreaBase, 1023), kErrorLockViolation) << "the child holds a reader slot";
    test::CreateSignal(release);
    EXPECT_EQ(child.Wait(), 0);
    // Wait has returned, so the child has ended and its slot is free again.
    EXPECT_EQ(parent->Lock(kLockAreaBase, 1023), 0u);
    // Write permission comes back before the fixture removes its directory, since Windows can
    // refuse to delete a read-only file.
    fs::permissions(name, fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(FileTest, LocksConflictBetweenProcesses) {
    OpenOrFail(name);
    auto file = OpenOrFail(name);
    ASSERT_EQ(file->Lock(kHoldBase + (uint64_t{1} << 32), 1), 0u);
    const std::string high = std::to_string(kHoldBase + (uint64_t{1} << 32));
    // 33 is the Windows code for a lock violation, here carried as the child's exit code.
    EXPECT_EQ(test::RunChild("TryLock", {name, high, "1"}), 33);
    // Exactly 4 GiB below the held byte: a match on the low 32 bits alone would give 33 here.
    EXPECT_EQ(test::RunChild("TryLock", {name, std::to_string(kHoldBase), "1"}), 0);
    ASSERT_EQ(file->Unlock(kHoldBase + (uint64_t{1} << 32), 1), 0u);
    EXPECT_EQ(test::RunChild("TryLock", {name, high, "1"}), 0);
}

TEST_F(FileTest, ChildHoldsLockAndOpenUntilReleased) {
    // The child opens an existing file and denies writing, so the file must be there and this
    // writable handle must be closed before the child starts.
    OpenOrFail(name);
    const std::string ready = dir.File("ready"), release = dir.File("release");
    test::ChildProcess child = test::StartChild("HoldWhileSignalled", {name, ready, release});
    ASSERT_TRUE(test::WaitForPath(ready));
    // Read access fits beside the child's open, which shares reading. The lock can then be tested
    // apart from the sharing.
    auto reader = OpenOrFail(name, Access::Read);
    EXPECT_EQ(reader->Lock(kHoldBase + 1, 1), kErrorLockViolation);
    EXPECT_EQ(TryOpen(name, Access::ReadWrite, Sharing::ReadWrite), kErrorSharingViolation);
    test::CreateSignal(release);
    // The lock and the open are tested again after the child has ended, not merely after it was
    // told to stop.
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(reader->Lock(kHoldBase + 1, 1), 0u) << "a process's locks end with it";
    EXPECT_EQ(TryOpen(name, Access::ReadWrite, Sharing::ReadWrite), 0u);
}

// Two opens of one file in order; expected is the code of the second, made while the first is
// still open.
struct SharingCase {
    Access firstAccess;
    Sharing firstSharing;
    Access secondAccess;
    Sharing secondSharing;
    uint32_t expected;
};

// GoogleTest calls this to describe a case when it fails, for example "rw/read then r/all".
void PrintTo(const SharingCase& c, std::ostream* out) {
    // Indexed by the numeric value of Sharing, so the order must follow the enum: None, Read,
    // ReadWrite.
    const char* sharing[] = {"none", "read", "all"};
    *out << (c.firstAccess == Access::Read ? "r/" : "rw/") << sharing[static_cast<int>(c.firstSharing)]
         << " then " << (c.secondAccess == Access::Read ? "r/" : "rw/")
         << sharing[static_cast<int>(c.secondSharing)];
}

// Adds a parameter to the fixture above, so each case starts with a directory of its own.
class SharingTest : public FileTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(SharingTest, SecondOpenAsWindowsDecides) {
    const SharingCase& c = GetParam();
    // Kept in a variable so that it stays open while the second open is tried.
    auto first = OpenOrFail(name, c.firstAccess, c.firstSharing);
    EXPECT_EQ(TryOpen(name, c.secondAccess, c.secondSharing), c.expected);
    // A refused open leaves no trace: once the first closes, anything opens.
    first.reset();
    EXPECT_EQ(TryOpen(name, c.secondAccess, c.secondSharing), 0u);
}

constexpr Access R = Access::Read, RW = Access::ReadWrite;
constexpr Sharing kNone = Sharing::None, kRead = Sharing::Read, kAll = Sharing::ReadWrite;

// Both directions count: each open must share what the other one uses. With {RW, kAll, R, kRead}
// the first allows everything, yet the second is refused because it denies the writing that the
// first already has. With {R, kAll, R, kRead} nobody writes, so both fit.
INSTANTIATE_TEST_SUITE_P(Modes, SharingTest,
                         ::testing::Values(SharingCase{RW, kAll, RW, kAll, 0},
                                           SharingCase{R, kAll, RW, kAll, 0},
                                           SharingCase{RW, kRead, R, kAll, 0},
                                           SharingCase{RW, kRead, RW, kAll, kErrorSharingViolation},
                                           SharingCase{R, kRead, R, kRead, 0},
                                           SharingCase{RW, kAll, R, kRead, kErrorSharingViolation},
                                           SharingCase{R, kAll, R, kRead, 0},
                                           SharingCase{R, kNone, R, kAll, kErrorSharingViolation},
                                           SharingCase{R, kAll, R, kNone, kErrorSharingViolation},
                                           SharingCase{RW, kNone, R, kAll, kErrorSharingViolation}));

TEST_F(FileTest, SharingHoldsBetweenProcesses) {
    OpenOrFail(name);
    {
        // The block closes this handle before the next one opens; the exclusive open below would
        // otherwise be refused.
        auto denyWrite = OpenOrFail(name, Access::Read, Sharing::Read);
        // 32 is the Windows code for a sharing violation.
        EXPECT_EQ(test::RunChild("TryOpen", {name, "rw", "all"}), 32);
        EXPECT_EQ(test::RunChild("TryOpen", {name, "r", "all"}), 0);
    }
    {
        auto exclusive = OpenOrFail(name, Access::ReadWrite, Sharing::None);
        EXPECT_EQ(test::RunChild("TryOpen", {name, "r", "all"}), 32);
    }
    // Even an exclusive open succeeds now that both blocks have closed their handles.
    EXPECT_EQ(test::RunChild("TryOpen", {name, "rw", "none"}), 0);
}

TEST_F(FileTest, CreateAlwaysRefusedBySharingLeavesTheFile) {
    auto file = OpenOrFail(name, Access::ReadWrite, Sharing::None);
    uint32_t written = 0;
    const char unit[64] = {'x'};
    ASSERT_EQ(file->WriteAt(0, unit, sizeof unit, &written), 0u);
    std::unique_ptr<File> second;
    // CreateAlways empties a file, so the sharing check has to come before the truncation. The 64
    // bytes still counted below show that order.
    EXPECT_EQ(
        File::Open(name.c_str(), Access::ReadWrite, Sharing::ReadWrite, Disposition::CreateAlways, &second),
        kErrorSharingViolation);
    uint64_t length = 0;
    EXPECT_EQ(file->Length(&length), 0u);
    EXPECT_EQ(length, 64u);
}

TEST_F(FileTest, OpenDispositionsAndMissingNames) {
    std::unique_ptr<File> file;
    EXPECT_EQ(File::Open(name.c_str(), Access::Read, Sharing::ReadWrite, Disposition::OpenExisting, &file),
              kErrorFileNotFound);
    // A failed open leaves the pointer empty.
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(
        File::Open(dir.path().c_str(), Access::Read, Sharing::ReadWrite, Disposition::OpenExisting, &file),
        kErrorAccessDenied)
        << "a directory";
    auto created = OpenOrFail(name, Access::ReadWrite, Sharing::ReadWrite, Disposition::OpenAlways);
    uint32_t written = 0;
    const char unit[128] = {};
    ASSERT_EQ(created->WriteAt(0, unit, sizeof unit, &written), 0u);
    created.reset();
    auto truncated = OpenOrFail(name, Access::ReadWrite, Sharing::ReadWrite, Disposition::CreateAlways);
    // Starts at 1 so that the 0 checked below must have been stored by the call.
    uint64_t length = 1;
    EXPECT_EQ(truncated->Length(&length), 0u);
    EXPECT_EQ(length, 0u);
}

TEST_F(FileTest, ReadsAtTheEndAreShort) {
    auto file = OpenOrFail(name);
    char bytes[256] = {};
    uint32_t count = 0;
    ASSERT_EQ(file->WriteAt(0, bytes, 100, &count), 0u);
    // The file has 100 bytes, so a read at 64 gets 100 - 64 = 36 of the 256 asked for. A short
    // read is a success; the count tells it.
    EXPECT_EQ(file->ReadAt(64, bytes, 256, &count), 0u);
    EXPECT_EQ(count, 36u);
    EXPECT_EQ(file->ReadAt(100, bytes, 64, &count), 0u);
    EXPECT_EQ(count, 0u);
    // Far past the end gives the same answer as exactly at the end: success with no bytes.
    EXPECT_EQ(file->ReadAt(5000, bytes, 64, &count), 0u);
    EXPECT_EQ(count, 0u);
}

TEST_F(FileTest, NothingReachesTheLockArea) {
    auto file = OpenOrFail(name);
    char unit[64] = {};
    uint32_t written = 1;
    // Starts 32 bytes before the lock area and would run 32 bytes into it. The write is refused
    // whole rather than cut to the part that fits, so the count is 0.
    EXPECT_EQ(file->WriteAt(kLockAreaBase - 32, unit, sizeof unit, &written), kErrorDiskFull);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(file->WriteAt(kLockAreaBase, unit, sizeof unit, &written), kErrorDiskFull);
    EXPECT_EQ(file->Truncate(kLockAreaBase + 1), kErrorDiskFull);
    uint64_t length = 1;
    // Neither the refused writes nor the refused Truncate made the file longer.
    EXPECT_EQ(file->Length(&length), 0u);
    EXPECT_EQ(length, 0u);
}

TEST_F(FileTest, RemoveFileRefusesAnOpenFile) {
    auto file = OpenOrFail(name);
    // Refused although the handle shares both reading and writing: that sharing does not extend to
    // removal.
    EXPECT_EQ(RemoveFile(name.c_str()), kErrorSharingViolation);
    file.reset();
    EXPECT_EQ(RemoveFile(name.c_str()), 0u);
    EXPECT_EQ(RemoveFile(name.c_str()), kErrorFileNotFound);
    EXPECT_EQ(TryOpen(name, Access::Read, Sharing::ReadWrite), 0u) << "OpenAlways creates it again";
}

}  // namespace
}  // namespace pwk::os
