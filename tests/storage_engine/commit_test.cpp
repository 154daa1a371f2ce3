// Commit, rollback and recovery: pending commits found by readers and writers,
// write failures in either phase, and a crash at every write of a commit.
#include <cctype>
#include <cstring>
#include <iterator>

#include "engine_support.h"
#include "platform/os.h"
#include "reference/reference_writer.h"
#include "storage/coding.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace engine_test {
namespace {

using pwk::PwkFile;
using pwk::os::FaultPlan;
using pwk::os::FaultStop;

// The entries of a file; a file without a tree has none (read mode cannot
// create one).
Model ReadState(PwkFile& file) {
    EXPECT_EQ(file.SyncHeader(), 0u);
    Model model = file.header.changeCounter == 0 ? Model{} : ReadAll(file);
    file.EndOperation();
    return model;
}

pwk::FileHeader HeaderOnDisk(const std::string& name) {
    Bytes bytes = ReadFileBytes(name);
    EXPECT_GE(bytes.size(), 512u);
    bytes.resize(512);
    return pwk::DecodeHeader(bytes.data());
}

bool Marked(const std::string& name) {
    pwk::FileHeader h = HeaderOnDisk(name);
    return h.shadowStart != h.shadowEnd;
}

// The file holds no pending commit and, closed and opened again, the state.
void ExpectSettled(const std::string& name, std::unique_ptr<PwkFile>& file, const Model& state) {
    EXPECT_FALSE(Marked(name));
    file->Close();
    file = OpenFile(name);
    EXPECT_EQ(ReadState(*file), state);
}

std::vector<pwk::reference::Entry> Entries(const Model& model) {
    std::vector<pwk::reference::Entry> entries;
    for (const auto& [key, value] : model) entries.push_back({key, value});
    return entries;
}

Bytes Key(int i) {
    char key[16];
    snprintf(key, sizeof key, "r%05d", i);
    return B(key);
}

// A file in write mode whose committed state is `count` entries of 40 bytes.
std::unique_ptr<PwkFile> CommittedFile(const std::string& name, int count, Model* state) {
    auto file = OpenFile(name);
    file->EnterWriteMode();
    for (int i = 0; i < count; ++i) Put(*file, Key(i), Bytes(40, 1));
    EXPECT_EQ(file->EndOperation(), 0u);
    *state = ReadState(*file);
    return file;
}

class CommitTest : public ::testing::Test {
protected:
    void SetUp() override { FaultPlan::Reset(); }
    void TearDown() override {
        FaultPlan::Reset();
        pwk::SetTransactionCheck(nullptr);
    }
    pwk::test::TempDir dir;
    std::string name = dir.File("c.pwk");
};

// Two states as the reference writer lays out a pending commit between them.
struct PendingStates {
    Model before;
    Model after;
};

PendingStates TwoStates() {
    PendingStates states;
    for (int i = 0; i < 600; ++i) states.before[Key(i)] = Bytes(50, 1);
    states.after = states.before;
    for (int i = 0; i < 600; i += 7) states.after[Key(i)] = Bytes(300, 2);
    for (int i = 100; i < 180; ++i) states.after.erase(Key(i));
    for (int i = 600; i < 700; ++i) states.after[Key(i)] = Bytes(20, 3);
    return states;
}

void WritePending(const std::string& name, const PendingStates& states, pwk::reference::PendingCommit kind) {
    pwk::reference::Options options;
    options.pending = kind;
    options.pendingEntries = Entries(states.after);
    WriteFileBytes(name, pwk::reference::BuildFile(Entries(states.before), options).bytes);
}

TEST_F(CommitTest, PendingCommitIsReadThroughTheShadowMapThenRolledForward) {
    PendingStates states = TwoStates();
    WritePending(name, states, pwk::reference::PendingCommit::Complete);
    const Bytes image = ReadFileBytes(name);

    auto reader = OpenFile(name);
    EXPECT_EQ(ReadState(*reader), states.after);
    EXPECT_EQ(ReadFileBytes(name), image) << "a reader writes nothing";

    // Entering write mode loads the header again and copies the commit home.
    reader->EnterWriteMode();
    ASSERT_EQ(reader->SyncHeader(), 0u);
    reader->EndOperation();
    pwk::FileHeader h = HeaderOnDisk(name);
    EXPECT_EQ(h.shadowStart, h.shadowEnd);
    EXPECT_EQ(h.shadowStart, pwk::HeaderDataEnd(h));
    EXPECT_EQ(ReadState(*reader), states.after);
    Model contents;
    CheckTree(*reader, &contents);
    EXPECT_EQ(contents, states.after);
    reader->EndOperation();
    ExpectSettled(name, reader, states.after);
}

TEST_F(CommitTest, ReaderReloadsOnceAWriterRolledTheCommitForward) {
    PendingStates states = TwoStates();
    WritePending(name, states, pwk::reference::PendingCommit::Complete);
    auto reader = OpenFile(name);
    EXPECT_EQ(ReadState(*reader), states.after);
    auto writer = OpenFile(name);
    writer->EnterWriteMode();
    Put(*writer, Key(5000), B("w"));
    ASSERT_EQ(writer->EndOperation(), 0u);
    states.after[Key(5000)] = B("w");
    EXPECT_EQ(ReadState(*reader), states.after);
    EXPECT_TRUE(reader->cache.shadowMap.empty());
}

TEST_F(CommitTest, IncompleteShadowAreaIsRolledBack) {
    PendingStates states = TwoStates();
    WritePending(name, states, pwk::reference::PendingCommit::Incomplete);
    auto file = OpenFile(name);
    EXPECT_EQ(ReadState(*file), states.before);
    file->EnterWriteMode();
    ASSERT_EQ(file->SyncHeader(), 0u);
    file->EndOperation();
    EXPECT_FALSE(Marked(name));
    EXPECT_EQ(ReadState(*file), states.before);
    Put(*file, Key(9999), B("after"));
    ASSERT_EQ(file->EndOperation(), 0u);
    states.before[Key(9999)] = B("after");
    ExpectSettled(name, file, states.before);
}

TEST_F(CommitTest, TransactionCheckRollsACompleteCommitBack) {
    PendingStates states = TwoStates();
    WritePending(name, states, pwk::reference::PendingCommit::Complete);
    static int asked;
    asked = 0;
    pwk::SetTransactionCheck([](PwkFile& file) {
        ++asked;
        // The check sees the tree as the commit left it.
        return Find(file, Key(650)) != nullptr ? pwk::PendingCommitDecision::kRollBack
                                               : pwk::PendingCommitDecision::kRollForward;
    });
    auto file = OpenFile(name);
    EXPECT_EQ(ReadState(*file), states.before);
    EXPECT_EQ(asked, 1);
}

// The blocks of the shadow area that the header at offset 0 marks, in order.
struct ShadowBlockOnDisk {
    uint32_t at;
    uint32_t home;
    uint32_t length;
};
std::vector<ShadowBlockOnDisk> ShadowBlocks(const Bytes& file) {
    const pwk::FileHeader marked = pwk::DecodeHeader(file.data());
    std::vector<ShadowBlockOnDisk> blocks;
    for (uint32_t at = marked.shadowStart; at < marked.shadowEnd;) {
        const uint32_t length = (pwk::LoadLE16(file.data() + at + 4) + 255u) / 256 * 256;
        blocks.push_back({at, pwk::LoadLE32(file.data() + at), length});
        at += length;
    }
    return blocks;
}

uint32_t HomeOf(int32_t pageNumber) { return 512 + 256 * static_cast<uint32_t>(pageNumber); }

// Writes a file whose pending commit is damaged, and checks that a reader
// does not read through it, and a writer rolls it back without writing any
// byte of the committed state below its data end.
void ExpectRolledBackWithoutWritingALiveBlock(const std::string& name, const Bytes& damaged, uint32_t dataEnd,
                                              const Model& before) {
    WriteFileBytes(name, damaged);
    auto file = OpenFile(name);
    EXPECT_EQ(ReadState(*file), before) << "a reader does not read through it";
    file->EnterWriteMode();
    ASSERT_EQ(file->SyncHeader(), 0u);
    file->EndOperation();
    EXPECT_FALSE(Marked(name));
    const Bytes repaired = ReadFileBytes(name);
    ASSERT_GE(repaired.size(), dataEnd);
    EXPECT_EQ(0, std::memcmp(repaired.data() + 512, damaged.data() + 512, dataEnd - 512))
        << "a live block was written";
    EXPECT_EQ(ReadState(*file), before);
    file->Close();
}

// A shadow block whose home position was damaged would be written over
// another page: the recovery accepts a shadow area only when every block goes
// to the start of a block of its own class in the new state, no two to the
// same place, and otherwise rolls back without writing a live block.
TEST_F(CommitTest, ShadowBlockWithADamagedHomeIsRolledBack) {
    PendingStates states = TwoStates();
    pwk::reference::Options options;
    options.pending = pwk::reference::PendingCommit::Complete;
    options.pendingEntries = Entries(states.after);
    const pwk::reference::FileImage image = pwk::reference::BuildFile(Entries(states.before), options);
    const std::vector<ShadowBlockOnDisk> blocks = ShadowBlocks(image.bytes);
    // A later block of the same class, not next to the first.
    size_t sameClass = 2;
    while (sameClass + 1 < blocks.size() && blocks[sameClass].length != blocks[0].length) ++sameClass;
    ASSERT_LT(sameClass + 1, blocks.size()) << "three page blocks of one class and the header copy";
    const uint32_t ownClass = blocks[0].length / 256;
    uint32_t otherClass = 0;
    uint32_t inside = 0;
    for (const pwk::reference::PageInfo& page : image.pending.pages) {
        if (otherClass == 0 && page.sizeClass != ownClass) otherClass = HomeOf(page.pageNumber);
        if (inside == 0 && page.sizeClass >= 2) inside = HomeOf(page.pageNumber) + 256;
    }
    ASSERT_NE(otherClass, 0u);
    ASSERT_NE(inside, 0u);
    const struct {
        const char* what;
        uint32_t home;
    } cases[] = {
        {"the home of another shadow block", blocks[sameClass].home},
        {"a block of another class", otherClass},
        {"inside a block", inside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = image.bytes;
        pwk::StoreLE32(damaged.data() + blocks[0].at, c.home);
        ExpectRolledBackWithoutWritingALiveBlock(name, damaged, image.committed.dataEnd, states.before);
    }
}

// A shadow block whose length field was damaged ends the walk there: the
// area is incomplete and rolled back, also when it is the very first block.
TEST_F(CommitTest, ShadowBlockWithADamagedLengthIsRolledBack) {
    PendingStates states = TwoStates();
    pwk::reference::Options options;
    options.pending = pwk::reference::PendingCommit::Complete;
    options.pendingEntries = Entries(states.after);
    const pwk::reference::FileImage image = pwk::reference::BuildFile(Entries(states.before), options);
    const std::vector<ShadowBlockOnDisk> blocks = ShadowBlocks(image.bytes);
    ASSERT_GT(blocks.size(), 3u);
    const struct {
        const char* what;
        size_t block;
        uint16_t length;
    } cases[] = {
        {"the first block, no length", 0, 0},
        {"the first block, longer than any block", 0, 0xFFFF},
        {"a later block, no length", 2, 0},
        {"a later block, longer than any block", 2, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = image.bytes;
        pwk::StoreLE16(damaged.data() + blocks[c.block].at + 4, c.length);
        ExpectRolledBackWithoutWritingALiveBlock(name, damaged, image.committed.dataEnd, states.before);
    }
}

// The walk of a shadow area ends on the header copy: a 512-byte block going
// home to 0 that ends the area exactly. A header copy before the end (with
// more blocks and another copy after it), or one whose length field says more
// than a header (covering the end of the area), makes the area unsound: it is
// rolled back, and nothing of it is written over the file's header or its
// first page.
TEST_F(CommitTest, ShadowAreaWithAHeaderCopyOutOfPlaceIsRolledBack) {
    PendingStates states = TwoStates();
    pwk::reference::Options options;
    options.pending = pwk::reference::PendingCommit::Complete;
    options.pendingEntries = Entries(states.after);
    const pwk::reference::FileImage image = pwk::reference::BuildFile(Entries(states.before), options);
    const ShadowBlockOnDisk copy = ShadowBlocks(image.bytes).back();
    ASSERT_EQ(copy.home, 0u);
    ASSERT_EQ(copy.length, 512u);
    ASSERT_EQ(image.bytes.size(), copy.at + 512u) << "the file ends with the shadow area";
    // Grows the area at its end by `bytes`, in the marked header and in the
    // header copy `at`.
    const auto moveEnd = [](Bytes& file, uint32_t at, uint32_t bytes) {
        for (uint32_t header : {0u, at})
            pwk::StoreLE32(&file[header + 0x0a], pwk::LoadLE32(&file[header + 0x0a]) + bytes);
    };
    const struct {
        const char* what;
        bool secondCopy;  // else the copy's length field says 768
    } cases[] = {
        {"a header copy followed by another", true},
        {"a header copy of 768 bytes", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = image.bytes;
        if (c.secondCopy) {
            damaged.insert(damaged.end(), image.bytes.begin() + copy.at, image.bytes.end());
            moveEnd(damaged, copy.at + 512, 512);
        } else {
            damaged.resize(damaged.size() + 256, 0);
            pwk::StoreLE16(&damaged[copy.at + 4], 768);
            moveEnd(damaged, copy.at, 256);
        }
        ExpectRolledBackWithoutWritingALiveBlock(name, damaged, image.committed.dataEnd, states.before);
    }
}

TEST_F(CommitTest, CommitWithoutChangesWritesNothing) {
    auto file = OpenFile(name);
    file->EnterWriteMode();
    Put(*file, B("k"), B("v"));
    ASSERT_EQ(file->EndOperation(), 0u);
    FaultPlan::Reset();
    EXPECT_EQ(ReadState(*file).size(), 1u);
    EXPECT_EQ(pwk::Commit(*file), 0u);
    EXPECT_EQ(FaultPlan::Writes(), 0u);
    EXPECT_FALSE(file->commitLockHeld);
}

TEST_F(CommitTest, FailedFirstPhaseKeepsTheCommittedState) {
    Model before;
    auto file = CommittedFile(name, 500, &before);
    const Bytes image = ReadFileBytes(name);

    for (int i = 0; i < 500; i += 3) Put(*file, Key(i), Bytes(90, 2));
    FaultPlan::FailWrite(2, pwk::os::kErrorDiskFull);
    EXPECT_EQ(file->EndOperation(), pwk::os::kErrorDiskFull);
    FaultPlan::Reset();
    EXPECT_FALSE(file->changed);
    EXPECT_FALSE(file->commitLockHeld);
    EXPECT_EQ(ReadState(*file), before);
    EXPECT_FALSE(Marked(name)) << "the header was not marked";
    const size_t used = pwk::HeaderDataEnd(pwk::DecodeHeader(image.data()));
    EXPECT_EQ(0, std::memcmp(ReadFileBytes(name).data(), image.data(), used))
        << "nothing the committed state uses was written";
}

TEST_F(CommitTest, FailedSecondPhaseReadsItsOwnShadowCopiesUntilRecovered) {
    Model after;
    auto file = CommittedFile(name, 500, &after);
    ASSERT_EQ(file->SyncHeader(), 0u);
    for (int i = 0; i < 500; i += 5) {
        Put(*file, Key(i), Bytes(60, 3));
        after[Key(i)] = Bytes(60, 3);
    }
    ASSERT_EQ(pwk::PrepareCommit(*file), 0u);
    FaultPlan::FailWrite(1, pwk::os::kErrorIoDevice, true);
    EXPECT_EQ(pwk::ApplyCommit(*file), 0u);
    EXPECT_TRUE(Marked(name)) << "the mark stays";
    // Still inside the operation: the pages come from the shadow area.
    EXPECT_EQ(ReadAll(*file), after);
    Put(*file, B("refused"), B(""));
    EXPECT_NE(pwk::Commit(*file), 0u) << "no commit before the pending one is home";
    FaultPlan::Reset();
    file->EndOperation();
    // The next operation loads the header and rolls the commit forward.
    EXPECT_EQ(ReadState(*file), after);
    ExpectSettled(name, file, after);
}

TEST_F(CommitTest, LiveProcessFindsACommitThatStoppedAfterItsMark) {
    Model expected;
    auto survivor = CommittedFile(name, 300, &expected);
    {
        // Another process marks its commit and stops before the second phase:
        // the marked header carries the change counter the survivor knows.
        auto stopped = OpenFile(name);
        stopped->EnterWriteMode();
        for (int i = 0; i < 300; i += 9) Put(*stopped, Key(i), Bytes(70, 2));
        ASSERT_EQ(pwk::PrepareCommit(*stopped), 0u);
        for (int i = 0; i < 300; i += 9) expected[Key(i)] = Bytes(70, 2);
    }
    ASSERT_TRUE(Marked(name));
    // The survivor loads the marked header although its counter did not grow,
    // and rolls the commit forward before it changes the file.
    EXPECT_EQ(ReadState(*survivor), expected);
    EXPECT_FALSE(Marked(name));
    Put(*survivor, Key(1000), B("later"));
    ASSERT_EQ(survivor->EndOperation(), 0u);
    expected[Key(1000)] = B("later");
    ExpectSettled(name, survivor, expected);
}

// Another process finds no reader slot locked and commits an entry.
void CommitFromAnotherProcess(PwkFile& other, Model* state) {
    ASSERT_EQ(other.Lock(0, PwkFile::kAllSlotsLock, false), 0u) << "another process may commit";
    other.Unlock(0, PwkFile::kAllSlotsLock);
    other.EnterWriteMode();
    Put(other, B("other"), B("o"));
    ASSERT_EQ(other.EndOperation(), 0u);
    (*state)[B("other")] = B("o");
}

// An internal error inside a commit leaves neither the commit lock (every
// reader slot) held nor its half-moved pages for the next commit: the file is
// rolled back before the error goes on.
TEST_F(CommitTest, InternalErrorInTheFirstPhaseRollsBackAndUnlocks) {
    Model state;
    auto file = CommittedFile(name, 500, &state);
    auto other = OpenFile(name);
    for (int i = 0; i < 500; i += 50) Put(*file, Key(i), Bytes(80, 4));
    // A page whose estimate no longer bounds its entries cannot be encoded.
    pwk::CachedPage* page = pwk::DirtyPages(*file).front();
    page->sizeEstimate = 13;
    page->image.clear();
    EXPECT_EQ(InternalErrorOf([&] { file->EndOperation(); }), 1659);
    EXPECT_FALSE(file->commitLockHeld);
    EXPECT_FALSE(file->changed);
    EXPECT_EQ(file->dirtyCount, 0u);
    EXPECT_FALSE(Marked(name));

    CommitFromAnotherProcess(*other, &state);
    if (HasFatalFailure()) return;

    EXPECT_EQ(ReadState(*file), state);
    Put(*file, B("later"), B("l"));
    ASSERT_EQ(file->EndOperation(), 0u);
    state[B("later")] = B("l");
    Model contents;
    ASSERT_EQ(file->SyncHeader(), 0u);
    CheckTree(*file, &contents);
    file->EndOperation();
    EXPECT_EQ(contents, state);
    ExpectSettled(name, file, state);
}

TEST_F(CommitTest, InternalErrorInTheSecondPhaseRollsBackAndLeavesTheMarkToRecover) {
    Model state;
    auto file = CommittedFile(name, 500, &state);
    auto other = OpenFile(name);
    ASSERT_EQ(file->SyncHeader(), 0u);
    for (int i = 0; i < 500; i += 5) {
        Put(*file, Key(i), Bytes(60, 3));
        state[Key(i)] = Bytes(60, 3);
    }
    ASSERT_EQ(pwk::PrepareCommit(*file), 0u);
    // A shadowed page whose image no longer matches its entries.
    pwk::DirtyPages(*file).front()->image.resize(8);
    EXPECT_EQ(InternalErrorOf([&] { pwk::ApplyCommit(*file); }), 2406);
    EXPECT_FALSE(file->commitLockHeld);
    EXPECT_FALSE(file->changed);
    EXPECT_TRUE(Marked(name)) << "the complete shadow area is left for the recovery";

    CommitFromAnotherProcess(*other, &state);
    if (HasFatalFailure()) return;
    EXPECT_EQ(ReadState(*file), state);
    ExpectSettled(name, file, state);
}

// The same for an internal error while Open loads the header: the handle is
// closed and its reader slot released.
TEST_F(CommitTest, InternalErrorWhileOpeningLeavesNothingOpen) {
    PendingStates states = TwoStates();
    WritePending(name, states, pwk::reference::PendingCommit::Complete);
    pwk::SetTransactionCheck([](PwkFile&) -> pwk::PendingCommitDecision { pwk::RaiseInternalError(2183); });
    PwkFile file;
    EXPECT_EQ(InternalErrorOf([&] { file.Open(name.c_str(), kSharedMode, nullptr); }), 2183);
    EXPECT_FALSE(file.osFile->IsOpen());
    pwk::SetTransactionCheck(nullptr);
    auto other = OpenFile(name);
    EXPECT_EQ(other->Lock(0, PwkFile::kAllSlotsLock, false), 0u) << "no reader slot is left locked";
    other->Unlock(0, PwkFile::kAllSlotsLock);
    EXPECT_EQ(ReadState(*other), states.after);
}

// A block that changed between the recovery's walk and its copy home stops
// the repair (2412) before it is written: the repair's locks go, the mark
// stays for the next header load.
TEST_F(CommitTest, InternalErrorDuringTheRepairReleasesItsLocks) {
    PendingStates states = TwoStates();
    WritePending(name, states, pwk::reference::PendingCommit::Complete);
    const Bytes image = ReadFileBytes(name);
    // Runs after the walk, before the copy home: in write mode it moves the
    // first shadow block's home by one unit, as another writer's damage would.
    pwk::SetTransactionCheck([](PwkFile& file) {
        if (file.readMode) return pwk::PendingCommitDecision::kRollForward;
        uint8_t block[256];
        file.osFile->ReadExactAt(file.header.shadowStart, block, sizeof block);
        pwk::StoreLE32(block, pwk::LoadLE32(block) + 256);
        file.osFile->WriteAt(file.header.shadowStart, block, sizeof block);
        return pwk::PendingCommitDecision::kRollForward;
    });
    auto file = OpenFile(name);
    auto other = OpenFile(name);
    file->EnterWriteMode();
    EXPECT_EQ(InternalErrorOf([&] { file->SyncHeader(); }), 2412);
    pwk::SetTransactionCheck(nullptr);
    file->EndOperation();
    EXPECT_EQ(other->Lock(0, PwkFile::kAllSlotsLock, false), 0u) << "the repair left the reader slots locked";
    other->Unlock(0, PwkFile::kAllSlotsLock);
    EXPECT_TRUE(Marked(name));
    const Bytes after = ReadFileBytes(name);
    const uint32_t used = pwk::HeaderDataEnd(pwk::DecodeHeader(image.data()));
    EXPECT_EQ(0, std::memcmp(after.data(), image.data(), used)) << "nothing was copied home";
}

// A repair takes the writer byte (in deny-write mode) and every reader slot,
// and gives them all up when it ends: locks it kept would make its own next
// repair, or a later commit, wait for itself. The repaired file takes the
// next commit in either mode.
TEST_F(CommitTest, ARepairGivesUpEveryLockItTook) {
    constexpr uint32_t kDenyWriteMode = 0x122;
    for (uint32_t mode : {kSharedMode, kDenyWriteMode}) {
        SCOPED_TRACE(mode == kSharedMode ? "shared" : "deny write");
        PendingStates states = TwoStates();
        WritePending(name, states, pwk::reference::PendingCommit::Complete);
        auto file = OpenFile(name, mode);
        file->EnterWriteMode();
        ASSERT_EQ(file->SyncHeader(), 0u);
        ASSERT_EQ(file->EndOperation(), 0u);
        EXPECT_FALSE(Marked(name));
        for (int kind : {PwkFile::kWriterLock, PwkFile::kAllSlotsLock}) {
            EXPECT_EQ(file->Lock(0, kind, false), 0u) << "the repair kept lock kind " << kind;
            file->Unlock(0, kind);
        }
        Put(*file, Key(5000), B("next"));
        ASSERT_EQ(file->EndOperation(), 0u);
        states.after[Key(5000)] = B("next");
        file->Close();
        file = OpenFile(name);
        EXPECT_EQ(ReadState(*file), states.after);
        file->Close();
    }
}

// args: file, done signal. Opens the file and enters write mode, which
// repairs a pending commit, then signals.
PWK_CHILD(RepairPendingCommit) {
    PwkFile file;
    if (file.Open(args[0].c_str(), kSharedMode, nullptr) != 0) return 1;
    file.EnterWriteMode();
    if (file.SyncHeader() != 0) return 2;
    if (file.EndOperation() != 0) return 3;
    pwk::test::CreateSignal(args[1]);
    return 0;
}

// A writer's repair copies the shadow area home over blocks that a reader
// inside an operation may be reading: it waits until no reader is inside one
// (a process holding a reader slot), and then completes.
TEST_F(CommitTest, ARepairWaitsUntilNoReaderIsInsideAnOperation) {
    PendingStates states = TwoStates();
    WritePending(name, states, pwk::reference::PendingCommit::Complete);
    const std::string ready = dir.File("ready");
    const std::string go = dir.File("go");
    const std::string done = dir.File("done");
    pwk::test::ChildProcess reader =
        pwk::test::StartChild("HoldLockAfterGo", {name, "reader", ready, go, "0"});
    ASSERT_TRUE(pwk::test::WaitForPath(ready));
    pwk::test::ChildProcess writer = pwk::test::StartChild("RepairPendingCommit", {name, done});
    EXPECT_FALSE(pwk::test::WaitForPath(done, 1)) << "the repair did not wait for the reader";
    EXPECT_TRUE(Marked(name));
    pwk::test::CreateSignal(go);
    EXPECT_EQ(reader.Wait(), 0);
    EXPECT_EQ(writer.Wait(), 0);
    EXPECT_FALSE(Marked(name));
    auto file = OpenFile(name);
    EXPECT_EQ(ReadState(*file), states.after);
}

TEST_F(CommitTest, CommitThatWouldReachTheLockAreaWritesNothing) {
    auto file = OpenFile(name);
    file->EnterWriteMode();
    Put(*file, Key(0), B("kept"));
    ASSERT_EQ(file->EndOperation(), 0u);
    Model before = ReadState(*file);
    ASSERT_EQ(file->SyncHeader(), 0u);
    Put(*file, Key(1), B("refused"));
    // The committed data as if it ended one unit below the lock area, so
    // that the shadow area would have to reach into it.
    const int32_t top = static_cast<int32_t>((pwk::kDataLimit - 512) / 256) - 1;
    file->committed.regionStart[59] = top - 59;
    file->committed.regionEnd[59] = top;
    FaultPlan::Reset();
    EXPECT_EQ(pwk::Commit(*file), pwk::os::kErrorDiskFull);
    EXPECT_EQ(FaultPlan::Writes(), 0u);
    EXPECT_FALSE(file->commitLockHeld);
    EXPECT_EQ(ReadState(*file), before);
}

// ------------------------------------------------------------ retained pages

// Pages that left the cache are kept decoded; they must never outlive the
// state they were read in.
class RetainedPagesTest : public CommitTest {
protected:
    // A committed tree far larger than the cache, read in full by `reader`.
    void SetUp() override {
        CommitTest::SetUp();
        writer = CommittedFile(name, 6000, &state);
        reader = OpenFile(name);
        ASSERT_EQ(ReadState(*reader), state);
        ASSERT_GT(reader->cache.retained.pages.size(), 50u) << "the walk left pages retained";
    }
    void Change(PwkFile& file, int from, uint8_t fill) {
        ASSERT_EQ(file.SyncHeader(), 0u);
        file.EnterWriteMode();
        ASSERT_EQ(file.SyncHeader(), 0u);
        for (int i = from; i < 6000; i += 7) {
            Put(file, Key(i), Bytes(40, fill));
            state[Key(i)] = Bytes(40, fill);
        }
    }
    Model state;
    std::unique_ptr<PwkFile> writer;
    std::unique_ptr<PwkFile> reader;
};

TEST_F(RetainedPagesTest, CommitOfAnotherProcessIsSeen) {
    Change(*writer, 0, 2);
    ASSERT_EQ(writer->EndOperation(), 0u);
    EXPECT_EQ(ReadState(*reader), state);
}

TEST_F(RetainedPagesTest, OwnCommitKeepsThemAndAForeignCommitAfterItIsSeen) {
    Change(*reader, 1, 3);
    ASSERT_EQ(reader->EndOperation(), 0u);
    ASSERT_EQ(reader->SyncHeader(), 0u);
    EXPECT_GT(reader->cache.retained.pages.size(), 50u) << "the own commit kept the store";
    reader->EndOperation();
    EXPECT_EQ(ReadState(*reader), state);

    Change(*writer, 2, 4);
    ASSERT_EQ(writer->EndOperation(), 0u);
    EXPECT_EQ(ReadState(*reader), state);
}

TEST_F(RetainedPagesTest, FailedCommitLeavesNothingOfItsPages) {
    const Model before = state;
    Change(*reader, 3, 5);
    // The first write of the commit: its pages, before the mark.
    FaultPlan::FailWrite(1, pwk::os::kErrorDiskFull);
    EXPECT_EQ(reader->EndOperation(), pwk::os::kErrorDiskFull);
    FaultPlan::Reset();
    EXPECT_EQ(ReadState(*reader), before);
    EXPECT_EQ(ReadState(*writer), before);
}

// ------------------------------------------------------------ every write

// The commits whose every write is failed and interrupted in turn. Each
// builds its old state (committed) and then its change (left uncommitted).
struct Scenario {
    const char* name;
    void (*old)(PwkFile&);
    void (*change)(PwkFile&);
};

const Scenario kScenarios[] = {
    {"first commit of a new file", [](PwkFile&) {},
     [](PwkFile& f) {
         for (int i = 0; i < 3; ++i) Put(f, Key(i), B("small"));
     }},
    {"first commit of a tree of many pages", [](PwkFile&) {},
     [](PwkFile& f) {
         for (int i = 0; i < 1200; ++i) Put(f, Key(i), Bytes(40, static_cast<uint8_t>(i)));
     }},
    {"pages change class and the root grows",
     [](PwkFile& f) {
         for (int i = 0; i < 30; ++i) Put(f, Key(i * 10), Bytes(50, 1));
     },
     [](PwkFile& f) {
         for (int i = 0; i < 10; ++i) Put(f, Key(i * 30), Bytes(1500 + 400 * i, static_cast<uint8_t>(i)));
         for (int i = 0; i < 200; ++i) Put(f, Key(i * 10 + 5), Bytes(30, 2));
     }},
    {"pages in the shadow area",
     [](PwkFile& f) {
         for (int i = 0; i < 1500; ++i) Put(f, Key(i), Bytes(40, 1));
     },
     [](PwkFile& f) {
         for (int i = 0; i < 1500; i += 97) Put(f, Key(i), Bytes(45, 9));
         for (int i = 300; i < 420; ++i) Erase(f, Key(i));
         Put(f, Key(5000), B("new"));
     }},
};

// The scenario's change applied to the old state in a child process, which
// stops at the nth write of the commit. Exit code 0 when it did not stop.
PWK_CHILD(CommitAndStop) {
    const Scenario& scenario = kScenarios[std::stoi(args[1])];
    PwkFile file;
    if (file.Open(args[0].c_str(), kSharedMode, nullptr) != 0) return 1;
    file.EndOperation();
    file.EnterWriteMode();
    scenario.change(file);
    FaultPlan::Reset();
    if (args[5] == "1") FaultPlan::LoseUnflushedWrites(true);
    FaultPlan::StopAtWrite(static_cast<uint32_t>(std::stoul(args[2])),
                           static_cast<FaultStop>(std::stoi(args[3])),
                           static_cast<uint32_t>(std::stoul(args[4])));
    file.EndOperation();
    return 0;
}

class EveryWrite : public CommitTest, public ::testing::WithParamInterface<int> {
protected:
    const Scenario& scenario() const { return kScenarios[GetParam()]; }

    // Builds the old state and measures the commit of the change: the image
    // of the old file, both states and the number of writes of the commit.
    void Prepare() {
        {
            auto file = OpenFile(name);
            file->EnterWriteMode();
            scenario().old(*file);
            ASSERT_EQ(file->EndOperation(), 0u);
            oldState = ReadState(*file);
            file->Close();
        }
        oldImage = ReadFileBytes(name);
        auto file = OpenFile(name);
        file->EnterWriteMode();
        scenario().change(*file);
        FaultPlan::Reset();
        ASSERT_EQ(pwk::PrepareCommit(*file), 0u);
        flushesBeforeTheMark = FaultPlan::Flushes();
        ASSERT_EQ(pwk::ApplyCommit(*file), 0u);
        ASSERT_EQ(file->EndOperation(), 0u);
        writes = FaultPlan::Writes();
        flushes = FaultPlan::Flushes();
        newState = ReadState(*file);
        file->Close();
        ASSERT_NE(oldState, newState);
        ASSERT_GT(writes, 2u);
    }

    // Opens the file as a crash or a failure left it: it holds exactly one of
    // the two states, the same for a reader, after the repair of a writer, and
    // after a reopen, with a sound tree.
    void ExpectOneOfTheStates(const std::string& what) {
        auto file = OpenFile(name);
        Model seen = ReadState(*file);
        bool isOld = seen == oldState;
        ASSERT_TRUE(isOld || seen == newState) << what << ": neither state";
        file->EnterWriteMode();
        ASSERT_EQ(file->SyncHeader(), 0u);
        file->EndOperation();
        EXPECT_EQ(ReadState(*file), seen) << what << ": changed by the repair";
        // A new file whose first commit failed early may still have no header.
        if (ReadFileBytes(name).size() >= 512) {
            EXPECT_FALSE(Marked(name)) << what << ": still marked after the repair";
        } else {
            EXPECT_TRUE(seen.empty()) << what;
        }
        file->Close();
        auto again = OpenFile(name);
        again->EnterWriteMode();
        if (!seen.empty()) {
            Model contents;
            CheckTree(*again, &contents);
            EXPECT_EQ(contents, seen) << what;
        }
    }

    // Commits the change on the old file with a fault armed, and returns the
    // commit's result: a failure reported is a commit that did not happen, one
    // not reported a commit that did.
    uint32_t CommitWithFault(const std::function<void()>& arm, const std::string& what) {
        WriteFileBytes(name, oldImage);
        auto file = OpenFile(name);
        file->EnterWriteMode();
        scenario().change(*file);
        FaultPlan::Reset();
        arm();
        uint32_t result = file->EndOperation();
        FaultPlan::Reset();
        EXPECT_EQ(ReadState(*file), result != 0 ? oldState : newState) << what;
        file->Close();
        ExpectOneOfTheStates(what);
        return result;
    }

    Model oldState;
    Model newState;
    Bytes oldImage;
    uint32_t writes = 0;
    uint32_t flushes = 0;
    // The flushes of the first phase, the mark's own flush the last of them.
    uint32_t flushesBeforeTheMark = 0;
};

TEST_P(EveryWrite, FailingAnyWriteLeavesOneState) {
    Prepare();
    for (uint32_t n = 1; n <= writes; ++n) {
        CommitWithFault([n] { FaultPlan::FailWrite(n, pwk::os::kErrorDiskFull); },
                        "failed write " + std::to_string(n));
        if (HasFatalFailure()) return;
    }
}

// A flush that fails may have lost what was written before it (after a failed
// fsync the system may drop those pages): one of the first phase, up to the
// mark's own, is a commit that did not happen and is reported.
TEST_P(EveryWrite, FailingAnyFlushLeavesOneState) {
    Prepare();
    ASSERT_GE(flushesBeforeTheMark, 2u);
    for (uint32_t n = 1; n <= flushes; ++n) {
        const std::string what = "failed flush " + std::to_string(n);
        uint32_t result = CommitWithFault([n] { FaultPlan::FailFlush(n, pwk::os::kErrorIoDevice); }, what);
        if (n <= flushesBeforeTheMark) {
            EXPECT_EQ(result, pwk::os::kErrorIoDevice) << what;
        }
        if (HasFatalFailure()) return;
    }
}

TEST_P(EveryWrite, StoppingAtAnyWriteLeavesOneState) {
    Prepare();
    struct Stop {
        FaultStop point;
        bool lose;
        uint32_t tornBytes;  // FaultStop::Torn: the sectors of the write that reach the disk
    };
    // A torn write is cut after its first sector, after a few, and after many
    // (a gathered write of the shadow area spans many blocks).
    const Stop stops[] = {{FaultStop::Before, false, 0},  {FaultStop::After, false, 0},
                          {FaultStop::Torn, false, 512},  {FaultStop::Torn, false, 1536},
                          {FaultStop::Torn, false, 8192}, {FaultStop::After, true, 0},
                          {FaultStop::Torn, true, 512}};
    // Process starts are slow under wine: there every fourth write is stopped
    // after, and each of the last four (the mark, the second phase and the
    // closing header) in every way.
    auto sampled = [&](uint32_t n, const Stop& stop) {
#if defined(_WIN32)
        bool last = n + 4 > writes;
        return last || (n % 4 == 1 && stop.point == FaultStop::After && !stop.lose);
#else
        (void)n;
        (void)stop;
        return true;
#endif
    };
    for (uint32_t n = 1; n <= writes; ++n) {
        for (const Stop& stop : stops) {
            if (!sampled(n, stop)) continue;
            WriteFileBytes(name, oldImage);
            int code =
                pwk::test::RunChild("CommitAndStop", {name, std::to_string(GetParam()), std::to_string(n),
                                                      std::to_string(static_cast<int>(stop.point)),
                                                      std::to_string(stop.tornBytes), stop.lose ? "1" : "0"});
            std::string what =
                "stop " + std::to_string(static_cast<int>(stop.point)) + " at write " + std::to_string(n) +
                (stop.point == FaultStop::Torn ? " after " + std::to_string(stop.tornBytes) + " bytes" : "") +
                (stop.lose ? " losing unflushed writes" : "");
            ASSERT_EQ(code, pwk::os::kFaultStopExitCode) << what;
            ExpectOneOfTheStates(what);
            if (HasFatalFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commits, EveryWrite, ::testing::Range(0, static_cast<int>(std::size(kScenarios))),
                         [](const ::testing::TestParamInfo<int>& info) {
                             std::string n = kScenarios[info.param].name;
                             for (char& c : n) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return n;
                         });

}  // namespace
}  // namespace engine_test
