// The lock protocol between processes: readers side by side, one writer at a
// time, a commit waiting for the readers inside an operation, readers noticing
// another process's commit (also when the change counter wraps), waits that
// cost no processor time, a commit that gets through a stream of readers, and a
// process that may only read the file.
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine_support.h"
#include "platform/os.h"
#include "reference/reference_writer.h"
#include "support/child_process.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace engine_test {
namespace {

namespace fs = std::filesystem;
using pwk::PwkFile;
using pwk::test::CreateSignal;
using pwk::test::WaitForPath;

// A direct open for reading only, shared.
constexpr uint32_t kReadSharedMode = 0x100;

// args: file, "reader" or "writer", reader slot to start from, ready signal,
// release signal. Stays inside an operation of that mode until released.
PWK_CHILD(HoldOperationLock) {
    PwkFile file;
    if (file.Open(args[0].c_str(), kSharedMode, nullptr) != 0) return 1;
    if (args[1] == "writer") {
        file.EnterWriteMode();
    } else {
        file.EndOperation();
    }
    file.osFile->readerSlot = static_cast<uint32_t>(std::stoul(args[2]));
    if (file.SyncHeader() != 0) return 2;
    CreateSignal(args[3]);
    if (!WaitForPath(args[4])) return 3;
    file.EndOperation();
    return 0;
}

// args: file, key, started signal, done signal. Commits one entry.
PWK_CHILD(CommitEntry) {
    PwkFile file;
    if (file.Open(args[0].c_str(), kSharedMode, nullptr) != 0) return 1;
    file.EnterWriteMode();
    Put(file, B(args[1]), B("child"));
    CreateSignal(args[2]);
    uint32_t result = file.EndOperation();
    CreateSignal(args[3]);
    return static_cast<int>(result);
}

// args: file, the lock to hold ("writer", "reader", "commit", or "foreign":
// all reader slots as another implementation's commit takes them, without the
// gate), ready signal, go signal, milliseconds. Holds the lock from before the
// ready signal until that long after the go signal.
PWK_CHILD(HoldLockAfterGo) {
    PwkFile file;
    if (file.Open(args[0].c_str(), kSharedMode, nullptr) != 0) return 1;
    file.EndOperation();
    uint32_t error = 0;
    if (args[1] == "writer") {
        error = file.Lock(0, PwkFile::kWriterLock, false);
    } else if (args[1] == "reader") {
        error = file.Lock(0, PwkFile::kReaderSlotLock, false);
    } else if (args[1] == "commit") {
        error = file.Lock(0, PwkFile::kAllSlotsLock, false);
    } else {
        error = file.osFile->LockRange(pwk::kLockBase, pwk::kReaderSlots);
    }
    if (error != 0) return 2;
    CreateSignal(args[2]);
    if (!WaitForPath(args[3])) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[4])));
    return 0;  // the locks end with the process
}

// args: file, running signal, stop signal. Reads the whole tree in one
// operation after the other, as an export does, until stopped: 0 then, 3 when
// never stopped within a minute.
PWK_CHILD(ReadUntilStopped) {
    PwkFile file;
    if (file.Open(args[0].c_str(), kSharedMode, nullptr) != 0) return 1;
    file.EndOperation();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (bool first = true;; first = false) {
        if (ReadAll(file).empty()) return 2;
        file.EndOperation();
        if (first) CreateSignal(args[1]);
        if (WaitForPath(args[2], 0)) return 0;
        if (std::chrono::steady_clock::now() > limit) return 3;
    }
}

// args: file, a key that it holds. As a user who may only read the file:
// reads it, and a change fails at its commit with 5. 0, or the number of the
// step that failed.
PWK_CHILD(UseForbiddenFile) {
    if (!pwk::test::BecomeUnprivileged()) return 100;
    pwk::test::LimitRunTime(120);
    PwkFile file;
    if (file.Open(args[0].c_str(), kReadSharedMode, nullptr) != 0) return 101;
    if (Find(file, B(args[1])) == nullptr) return 102;
    if (file.EndOperation() != 0) return 103;
    file.EnterWriteMode();
    Put(file, B("added"), B("refused"));
    if (file.EndOperation() != pwk::os::kErrorAccessDenied) return 104;
    file.EnterReadMode();
    if (Find(file, B("added")) != nullptr) return 105;
    if (Find(file, B(args[1])) == nullptr) return 106;
    return static_cast<int>(file.EndOperation());
}

class MultiProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto file = OpenFile(name);
        file->EnterWriteMode();
        Put(*file, B("first"), B("parent"));
        ASSERT_EQ(file->EndOperation(), 0u);
        file->Close();
    }
    pwk::test::TempDir dir;
    std::string name = dir.File("m.pwk");
};

TEST_F(MultiProcessTest, ReadersStartingAtTheSameSlotBothGetOne) {
    auto reader = pwk::test::StartChild("HoldOperationLock",
                                        {name, "reader", "5", dir.File("ready"), dir.File("release")});
    ASSERT_TRUE(WaitForPath(dir.File("ready")));
    auto file = OpenFile(name);
    file->osFile->readerSlot = 5;
    ASSERT_EQ(file->SyncHeader(), 0u);
    EXPECT_EQ(file->osFile->readerSlot, 6u) << "slot 5 was taken, the next one was free";
    EXPECT_EQ(ReadAll(*file).size(), 1u);
    file->EndOperation();
    CreateSignal(dir.File("release"));
    EXPECT_EQ(reader.Wait(), 0);
}

TEST_F(MultiProcessTest, OneWriterAtATime) {
    auto writer = pwk::test::StartChild("HoldOperationLock",
                                        {name, "writer", "0", dir.File("ready"), dir.File("release")});
    ASSERT_TRUE(WaitForPath(dir.File("ready")));
    auto file = OpenFile(name);
    EXPECT_NE(file->Lock(0, PwkFile::kWriterLock, false), 0u);
    EXPECT_EQ(file->Lock(0, PwkFile::kReaderSlotLock, false), 0u) << "a reader runs beside the writer";
    file->Unlock(0, PwkFile::kReaderSlotLock);
    CreateSignal(dir.File("release"));
    EXPECT_EQ(writer.Wait(), 0);
    EXPECT_EQ(file->Lock(0, PwkFile::kWriterLock, false), 0u);
    file->Unlock(0, PwkFile::kWriterLock);
}

TEST_F(MultiProcessTest, CommitWaitsForReadersAndReadersReloadAfterIt) {
    auto file = OpenFile(name);
    EXPECT_EQ(ReadAll(*file).size(), 1u);
    file->EndOperation();

    auto reader = pwk::test::StartChild("HoldOperationLock",
                                        {name, "reader", "0", dir.File("ready"), dir.File("release")});
    ASSERT_TRUE(WaitForPath(dir.File("ready")));
    auto writer =
        pwk::test::StartChild("CommitEntry", {name, "second", dir.File("started"), dir.File("done")});
    ASSERT_TRUE(WaitForPath(dir.File("started")));
    // The commit cannot end while a reader is inside its operation. A slow
    // machine only makes this check weaker, never wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(WaitForPath(dir.File("done"), 0)) << "the commit did not wait for the reader";
    CreateSignal(dir.File("release"));
    EXPECT_EQ(reader.Wait(), 0);
    EXPECT_EQ(writer.Wait(), 0);

    // The reader's next operation sees the greater change counter and reloads.
    EXPECT_EQ(ReadAll(*file), (Model{{B("first"), B("parent")}, {B("second"), B("child")}}));
    file->EndOperation();
}

// A reader notices another process's commits whatever the change counter's
// value: counters are compared by their difference, which survives the wrap
// past 2^31 and 2^32, and a counter that wraps skips 0 ("no tree yet").
TEST_F(MultiProcessTest, ChangeCounterWrapsWithoutHidingCommits) {
    int run = 0;
    for (uint32_t start : {0x7FFFFFFEu, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(start);
        pwk::reference::Options options;
        options.changeCounter = start;
        WriteFileBytes(name, pwk::reference::BuildFile({{B("first"), B("parent")}}, options).bytes);
        Model expected{{B("first"), B("parent")}};
        auto reader = OpenFile(name);
        EXPECT_EQ(ReadAll(*reader), expected);
        reader->EndOperation();
        for (int commit = 0; commit < 2; ++commit) {
            const std::string key = "child" + std::to_string(commit);
            const std::string signal = dir.File("signal" + std::to_string(++run));
            ASSERT_EQ(pwk::test::RunChild("CommitEntry", {name, key, signal + "s", signal + "d"}), 0);
            expected[B(key)] = B("child");
            const Bytes bytes = ReadFileBytes(name);
            EXPECT_NE(pwk::DecodeHeader(bytes.data()).changeCounter, 0u) << "commit " << commit;
            EXPECT_EQ(ReadAll(*reader), expected) << "commit " << commit;
            reader->EndOperation();
        }
        reader->Close();
        auto again = OpenFile(name);
        EXPECT_EQ(ReadAll(*again), expected);
    }
}

// A process that waits for a lock another process holds sleeps between its
// tries: it uses a small part of the time it waits, whichever lock it waits
// for, and goes on once the lock is free.
TEST_F(MultiProcessTest, WaitsCostLittleProcessorTime) {
    struct Case {
        const char* held;  // by the child
        const char* waiter;
    };
    const Case cases[] = {
        {"writer", "a write-mode operation waits for the writer byte"},
        {"commit", "a reader waits while a commit holds the slots"},
        {"foreign", "a reader waits while another implementation's commit holds the slots"},
        {"reader", "a commit waits for a reader inside its operation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waiter);
        auto file = OpenFile(name);
        const bool commits = std::string(c.held) == "reader";
        if (commits || std::string(c.held) == "writer") file->EnterWriteMode();
        if (commits) Put(*file, B("waited"), B(c.held));
        pwk::test::TempDir signals;
        const std::string ready = signals.File("ready"), go = signals.File("go");
        auto child = pwk::test::StartChild("HoldLockAfterGo", {name, c.held, ready, go, "500"});
        ASSERT_TRUE(WaitForPath(ready));
        CreateSignal(go);
        const double cpuBefore = pwk::test::ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(commits ? file->EndOperation() : file->SyncHeader(), 0u);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = pwk::test::ProcessCpuSeconds() - cpuBefore;
        EXPECT_GE(wall, 0.4) << "the child held the lock for half a second after the go";
        EXPECT_LT(cpu, 0.3 * wall) << "waited " << wall << " s, busy " << cpu << " s";
        file->EndOperation();
        EXPECT_EQ(child.Wait(), 0);
    }
}

// Readers that follow one another without a break would keep a commit from
// ever finding all reader slots free; the commit gate lets the commit in.
// The commits must end while every reader is still running.
TEST_F(MultiProcessTest, CommitsGetThroughAStreamOfReaders) {
    constexpr int kReaders = 4;
    constexpr int kCommits = 20;
    constexpr int kEntries = 2000;
    auto file = OpenFile(name);
    file->EnterWriteMode();
    for (int i = 0; i < kEntries; ++i) Put(*file, B("entry" + std::to_string(i)), B("parent"));
    ASSERT_EQ(file->EndOperation(), 0u);
    std::vector<pwk::test::ChildProcess> readers;
    for (int i = 0; i < kReaders; ++i) {
        const std::string running = dir.File("running" + std::to_string(i));
        readers.push_back(pwk::test::StartChild("ReadUntilStopped", {name, running, dir.File("stop")}));
    }
    for (int i = 0; i < kReaders; ++i) ASSERT_TRUE(WaitForPath(dir.File("running" + std::to_string(i))));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommits; ++i) {
        file->EnterWriteMode();
        Put(*file, B("commit" + std::to_string(i)), B("parent"));
        ASSERT_EQ(file->EndOperation(), 0u);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    CreateSignal(dir.File("stop"));
    for (auto& reader : readers) EXPECT_EQ(reader.Wait(), 0) << "a reader stopped before the commits ended";
    EXPECT_LT(seconds, 30.0);
    EXPECT_EQ(ReadAll(*file).size(), 1u + kEntries + kCommits);
}

// A user who may not write the file opens and reads it; the commit of a change
// fails with 5 and the file stays as it was.
TEST_F(MultiProcessTest, FileThatMayOnlyBeReadIsReadAndRefusesChanges) {
    const Bytes before = ReadFileBytes(name);
    pwk::test::OpenToEveryone(dir.path());
    fs::permissions(name, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(pwk::test::RunChild("UseForbiddenFile", {name, "first"}), 0);
    EXPECT_EQ(ReadFileBytes(name), before);
    fs::permissions(name, fs::perms::owner_write, fs::perm_options::add);
}

}  // namespace
}  // namespace engine_test
