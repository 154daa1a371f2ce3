// The lock protocol between processes: readers side by side, one writer at a
// time, a commit waiting for the readers inside an operation, and readers
// noticing another process's commit, also when the change counter wraps.
#include <chrono>
#include <thread>

#include "engine_support.h"
#include "reference/reference_writer.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace engine_test {
namespace {

using pwk::PwkFile;
using pwk::test::CreateSignal;
using pwk::test::WaitForPath;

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

}  // namespace
}  // namespace engine_test
