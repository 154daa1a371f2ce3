// Savepoints: a call's changes taken back without the uncommitted changes of
// earlier calls, and the full rollback where no journal can be trusted.
#include "storage/savepoint.h"

#include <cstring>

#include "engine_support.h"
#include "storage/coding.h"
#include "support/temp_dir.h"

namespace engine_test {
namespace {

using pwk::Savepoint;

Bytes Key(int i) {
    char key[16];
    snprintf(key, sizeof key, "s%05d", i);
    return B(key);
}

class SavepointTest : public ::testing::Test {
protected:
    // A committed tree of many pages, in write mode.
    void SetUp() override {
        file = OpenFile(name);
        file->EnterWriteMode();
        for (int i = 0; i < 2000; i += 2) {
            Put(*file, Key(i), Bytes(40, 1));
            committed[Key(i)] = Bytes(40, 1);
        }
        ASSERT_EQ(file->EndOperation(), 0u);
    }
    // The entries now, in memory, and the number counter.
    Model State() {
        Model contents;
        CheckTree(*file, &contents);
        return contents;
    }
    uint32_t Counter() const { return pwk::LoadBE32(file->header.numberCounter); }
    // After a commit and a reopen.
    Model Reopened() {
        EXPECT_EQ(file->EndOperation(), 0u);
        file->Close();
        file = OpenFile(name);
        file->EnterWriteMode();
        return State();
    }

    pwk::test::TempDir dir;
    std::string name = dir.File("s.pwk");
    std::unique_ptr<pwk::PwkFile> file;
    Model committed;
};

// The earlier call's uncommitted changes stay; this call's inserts, deletes,
// in-place value changes and numbers go, also across pages it split.
TEST_F(SavepointTest, UndoTakesBackOnlyTheCallsOwnChanges) {
    Model earlier = committed;
    {
        Savepoint call;
        for (int i = 1; i < 200; i += 2) {
            Put(*file, Key(i), Bytes(30, 2));
            earlier[Key(i)] = Bytes(30, 2);
        }
        uint8_t number[4];
        file->NextNumber(number);
    }
    const uint32_t counter = Counter();
    ASSERT_TRUE(file->changed);
    {
        Savepoint call;
        for (int i = 201; i < 1200; i += 2) Put(*file, Key(i), Bytes(60, 3));
        for (int i = 0; i < 400; i += 6) Erase(*file, Key(i));
        Put(*file, Key(3), Bytes(30, 9));
        pwk::TreeCursor cursor;
        pwk::CursorInit(cursor, *file);
        pwk::CursorPark(cursor, MakeEntry(Key(1000), {}), false);
        pwk::TreeEntry* entry = pwk::CursorCurrent(cursor);
        ASSERT_NE(entry, nullptr);
        pwk::CursorWillChangeValue(cursor);
        std::memset(entry->Value(), 7, entry->ValueLength());
        // Through a cursor pinned where the entry belongs, and back from one.
        pwk::CursorPark(cursor, MakeEntry(Key(1501), {}), false);
        ASSERT_EQ(pwk::CursorCurrent(cursor), nullptr);
        ASSERT_NE(cursor.page, nullptr);
        pwk::CursorInsert(cursor, MakeEntry(Key(1501), B("cursor")));
        pwk::CursorPark(cursor, MakeEntry(Key(1600), {}), false);
        ASSERT_NE(pwk::CursorCurrent(cursor), nullptr);
        pwk::CursorDeleteBack(cursor);
        ASSERT_EQ(Find(*file, Key(1600)), nullptr);
        uint8_t number[4];
        file->NextNumber(number);
        file->NextNumber(number);
        call.Undo();
    }
    EXPECT_TRUE(file->changed);
    EXPECT_EQ(Counter(), counter);
    EXPECT_EQ(State(), earlier);
    EXPECT_EQ(Reopened(), earlier);
}

// A value replaced in place, in a file with uncommitted changes (so the call
// keeps a journal): the call's undo restores the old bytes, a commit keeps
// the new ones, and a value of another length is refused without a change.
TEST_F(SavepointTest, ValueReplacedInPlace) {
    Put(*file, Key(1), B("earlier"));  // uncommitted before the calls
    Model expected = committed;
    expected[Key(1)] = B("earlier");
    auto replace = [&](int i, const Bytes& value) {
        pwk::CachedPage* leaf = nullptr;
        const Bytes key = Key(i);
        pwk::TreeEntry* entry =
            pwk::FindExactWithPage(*file, key.data(), static_cast<uint32_t>(key.size()), &leaf);
        EXPECT_NE(entry, nullptr);
        if (entry == nullptr) return false;
        return pwk::ReplaceValue(*file, leaf, entry, value.data(), static_cast<uint32_t>(value.size()));
    };
    {
        Savepoint call;
        ASSERT_TRUE(replace(100, Bytes(40, 5)));
        ASSERT_TRUE(replace(1000, Bytes(40, 6)));
        EXPECT_EQ(Find(*file, Key(100))->Value()[0], 5);
        call.Undo();
    }
    EXPECT_EQ(State(), expected);
    {
        Savepoint call;
        EXPECT_FALSE(replace(200, Bytes(39, 7)));
        EXPECT_FALSE(replace(200, Bytes(41, 7)));
        ASSERT_TRUE(replace(1998, Bytes(40, 8)));
    }
    EXPECT_EQ(State()[Key(200)], Bytes(40, 1));
    expected[Key(1998)] = Bytes(40, 8);
    EXPECT_EQ(Reopened(), expected);

    // A reading operation may change nothing.
    ASSERT_EQ(file->EndOperation(), 0u);
    file->EnterReadMode();
    EXPECT_EQ(InternalErrorOf([&] { replace(300, Bytes(40, 9)); }), 1203);
    file->EndOperation();
    file->EnterWriteMode();
    EXPECT_EQ(State()[Key(300)], Bytes(40, 1));
}

// A file without uncommitted changes when the call began keeps no journal:
// the rollback of everything is exactly the call's changes.
TEST_F(SavepointTest, UndoOfACleanFileIsARollback) {
    const uint32_t counter = Counter();
    {
        Savepoint call;
        Put(*file, Key(5), B("call"));
        Erase(*file, Key(6));
        uint8_t number[4];
        file->NextNumber(number);
        call.Undo();
    }
    EXPECT_FALSE(file->changed);
    EXPECT_EQ(Counter(), counter);
    EXPECT_EQ(State(), committed);
}

// A change that raised after it had begun to move entries cannot be undone
// entry by entry: the file is rolled back entirely, the earlier call's
// uncommitted changes with it, so that what remains is a sound tree.
TEST_F(SavepointTest, ChangeStoppedHalfDoneRollsTheFileBack) {
    {
        Savepoint call;
        Put(*file, Key(1), B("earlier"));
    }
    {
        Savepoint call;
        Put(*file, Key(3), B("call"));
        EXPECT_EQ(InternalErrorOf([&] { pwk::InsertEntry(*file, MakeEntry(Key(3), B("again"))); }), 706);
        call.Undo();
    }
    EXPECT_FALSE(file->changed);
    EXPECT_EQ(State(), committed);
}

// A commit inside the call is not taken back; what the call changed after it is.
TEST_F(SavepointTest, CommitInsideTheCallStays) {
    Model expected = committed;
    {
        Savepoint call;
        Put(*file, Key(1), B("earlier"));
    }
    {
        Savepoint call;
        Put(*file, Key(3), B("committed"));
        ASSERT_EQ(pwk::Commit(*file), 0u);
        Put(*file, Key(5), B("after the commit"));
        call.Undo();
    }
    expected[Key(1)] = B("earlier");
    expected[Key(3)] = B("committed");
    EXPECT_EQ(State(), expected);
    EXPECT_EQ(Reopened(), expected);
}

// A call that changes several files takes back its changes in each of them,
// each as that file needs, and after one undo goes on recording (as the
// post-operation step of a failed call does).
TEST_F(SavepointTest, SeveralFilesAndASecondUndo) {
    struct Other {
        std::string name;
        std::unique_ptr<pwk::PwkFile> file;
        Model earlier;
    };
    std::vector<Other> others;
    for (int n = 0; n < 3; ++n) {
        Other other{dir.File("o" + std::to_string(n) + ".pwk"), nullptr, {}};
        other.file = OpenFile(other.name);
        other.file->EnterWriteMode();
        Put(*other.file, Key(0), B("committed"));
        ASSERT_EQ(other.file->EndOperation(), 0u);
        other.earlier[Key(0)] = B("committed");
        if (n != 0) {
            Savepoint earlierCall;
            Put(*other.file, Key(1), B("earlier"));
            other.earlier[Key(1)] = B("earlier");
        }
        others.push_back(std::move(other));
    }
    auto expectEarlierStates = [&] {
        for (Other& other : others) {
            Model contents;
            CheckTree(*other.file, &contents);
            EXPECT_EQ(contents, other.earlier) << other.name;
        }
        EXPECT_EQ(State(), committed);
    };
    Savepoint call;
    for (Other& other : others) {
        Put(*other.file, Key(2), B("call"));
        Erase(*other.file, Key(0));
    }
    Put(*file, Key(3), B("call"));
    call.Undo();
    expectEarlierStates();

    for (Other& other : others) Put(*other.file, Key(4), B("after the undo"));
    Put(*file, Key(5), B("after the undo"));
    call.Undo();
    expectEarlierStates();
}

// A call nested in another (a host event during a key build re-enters the
// driver) was answered: its changes stay when the outer call fails, and the
// outer call's undo takes back what it can around them.
TEST_F(SavepointTest, NestedCallsChangesStay) {
    {
        Savepoint earlier;
        Put(*file, Key(1), B("earlier"));
    }
    Model expected = committed;
    expected[Key(1)] = B("earlier");
    Savepoint outer;
    pwk::TreeCursor cursor;
    pwk::CursorInit(cursor, *file);
    pwk::CursorPark(cursor, MakeEntry(Key(10), {}), false);
    pwk::TreeEntry* entry = pwk::CursorCurrent(cursor);
    ASSERT_NE(entry, nullptr);
    pwk::CursorWillChangeValue(cursor);
    entry->Value()[0] = 'o';
    Put(*file, Key(11), B("outer"));
    {
        Savepoint inner;
        Erase(*file, Key(10));
        Put(*file, Key(13), B("inner"));
    }
    expected.erase(Key(10));
    expected[Key(13)] = B("inner");
    outer.Undo();
    EXPECT_EQ(State(), expected);
}

// A file that goes away during the call is forgotten by its savepoint.
TEST_F(SavepointTest, FileClosedDuringTheCall) {
    Savepoint call;
    auto other = OpenFile(name);
    other->EnterWriteMode();
    Put(*other, Key(7), B("x"));
    other.reset();
    Put(*file, Key(9), B("y"));
    call.Undo();
    EXPECT_EQ(State(), committed);
}

}  // namespace
}  // namespace engine_test
