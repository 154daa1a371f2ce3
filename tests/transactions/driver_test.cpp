// Transactions as a program runs them through the driver: join (22), commit
// (8), rollback (40), the "TCF" command, the logout property 29441, and what
// other processes see meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/os.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "transactions/support.h"
#include "transactions/transactions.h"

namespace transactions_test {
namespace {

using pwk::test::TempDir;

class TransactionsDriver : public LoadedDriver {
protected:
    void TearDown() override {
        // No test leaves an explicit control file set for the next one.
        Table anyone(Driver(), dirA_.File("t.pwk") + "\\!T", item_);
        anyone.Call(OP_COMMAND, {}, {"TCF="});
    }
    // A created and opened table T in the file `leaf` of the directory.
    Table& OpenTable(const TempDir& dir, const std::string& leaf) {
        tables_.push_back(std::make_unique<Table>(Driver(), dir.File(leaf) + "\\!T", item_));
        Table& table = *tables_.back();
        EXPECT_EQ(table.Create(), 0);
        EXPECT_EQ(table.Open(), 0);
        return table;
    }

    // Joins both tables and adds record 1 to each.
    void JoinBothAndAdd(Table& a, Table& b, const std::string& nameA, const std::string& nameB) {
        ASSERT_EQ(a.Error(OP_JOIN_TRANSACTION), 0);
        ASSERT_EQ(b.Error(OP_JOIN_TRANSACTION), 0);
        ASSERT_EQ(a.Add(1, nameA), 0);
        ASSERT_EQ(b.Add(1, nameB), 0);
    }

    Item item_;
    TempDir dirA_;
    TempDir dirB_;
    std::vector<std::unique_ptr<Table>> tables_;
};

TEST_F(TransactionsDriver, CommitOfTwoFilesInTwoDirectoriesMarksBothAndListsNothingAfterwards) {
    Table& a = OpenTable(dirA_, "a.pwk");
    Table& b = OpenTable(dirB_, "b.pwk");
    JoinBothAndAdd(a, b, "order", "stock");
    EXPECT_EQ(a.Error(OP_COMMIT), 0);
    EXPECT_EQ(a.Close(), 0);
    EXPECT_EQ(b.Close(), 0);

    const std::string tcfA = dirA_.File("pinewick.tcf");
    const std::string tcfB = dirB_.File("pinewick.tcf");
    EXPECT_TRUE(ListedNumbers(tcfA).empty());
    EXPECT_TRUE(ListedNumbers(tcfB).empty());
    const auto markA = MarkOf(dirA_.File("a.pwk"));
    const auto markB = MarkOf(dirB_.File("b.pwk"));
    ASSERT_TRUE(markA && markB);
    EXPECT_EQ(*markA, *markB) << "one number, one name, one list of control files";
    std::vector<std::string> both = {tcfA, tcfB};
    std::sort(both.begin(), both.end());
    const std::vector<std::string> expected = {"C:\\pinEwicK.TCF", both[0], both[1]};
    EXPECT_EQ(MarkNames(*markA), expected);

    Table again(Driver(), dirB_.File("b.pwk") + "\\!T", item_);
    ASSERT_EQ(again.Open(), 0);
    EXPECT_EQ(again.Read(1), 0);
    EXPECT_EQ(again.Name(), "stock");
}

// Operation 40 throws away everything both files changed: on disk nothing
// moved, byte for byte.
TEST_F(TransactionsDriver, RollbackLeavesBothFilesAsTheyWere) {
    Table& a = OpenTable(dirA_, "a.pwk");
    Table& b = OpenTable(dirB_, "b.pwk");
    ASSERT_EQ(a.Add(1, "kept"), 0);
    ASSERT_EQ(b.Add(1, "kept"), 0);
    ASSERT_EQ(a.Close(), 0);
    ASSERT_EQ(b.Close(), 0);
    const Bytes beforeA = ReadBytes(dirA_.File("a.pwk"));
    const Bytes beforeB = ReadBytes(dirB_.File("b.pwk"));
    ASSERT_EQ(a.Open(), 0);
    ASSERT_EQ(b.Open(), 0);

    ASSERT_EQ(a.Error(OP_JOIN_TRANSACTION), 0);
    ASSERT_EQ(b.Error(OP_JOIN_TRANSACTION), 0);
    for (int32_t id = 2; id < 200; ++id) ASSERT_EQ(a.Add(id, "gone"), 0);
    ASSERT_EQ(b.Add(2, "gone"), 0);
    ASSERT_EQ(b.Read(1), 0);
    ASSERT_EQ(b.Error(OP_DELETE_RECORD), 0);
    EXPECT_EQ(ReadBytes(dirA_.File("a.pwk")), beforeA) << "a joined file writes nothing before the commit";
    EXPECT_EQ(b.Error(OP_ROLLBACK), 0);

    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(b.Read(1), 0);
    EXPECT_EQ(b.Read(2), ERR_RECORD_NOT_FOUND);
    EXPECT_EQ(a.Close(), 0);
    EXPECT_EQ(b.Close(), 0);
    EXPECT_EQ(ReadBytes(dirA_.File("a.pwk")), beforeA);
    EXPECT_EQ(ReadBytes(dirB_.File("b.pwk")), beforeB);
    EXPECT_FALSE(Exists(dirA_.File("pinewick.tcf")));
}

TEST_F(TransactionsDriver, CommitAndRollbackWithNothingJoinedWriteNothing) {
    Table& a = OpenTable(dirA_, "a.pwk");
    const Bytes before = ReadBytes(dirA_.File("a.pwk"));
    EXPECT_EQ(a.Error(OP_COMMIT), 0);
    EXPECT_EQ(a.Error(OP_ROLLBACK), 0);
    // Joined without a change: the commit writes nothing either.
    ASSERT_EQ(a.Error(OP_JOIN_TRANSACTION), 0);
    EXPECT_EQ(a.Error(OP_COMMIT), 0);
    EXPECT_EQ(ReadBytes(dirA_.File("a.pwk")), before);
    EXPECT_FALSE(Exists(dirA_.File("pinewick.tcf")));
    // And the table goes on as before, committing each change at once.
    ASSERT_EQ(a.Add(7, "seven"), 0);
    EXPECT_NE(ReadBytes(dirA_.File("a.pwk")), before);
}

TEST_F(TransactionsDriver, OneChangedFileCommitsWithoutControlFileOrMark) {
    Table& a = OpenTable(dirA_, "a.pwk");
    Table& b = OpenTable(dirB_, "b.pwk");
    ASSERT_EQ(a.Error(OP_JOIN_TRANSACTION), 0);
    ASSERT_EQ(b.Error(OP_JOIN_TRANSACTION), 0);
    ASSERT_EQ(a.Add(1, "alone"), 0);
    EXPECT_EQ(b.Error(OP_COMMIT), 0);
    EXPECT_EQ(a.Close(), 0);
    EXPECT_FALSE(Exists(dirA_.File("pinewick.tcf")));
    EXPECT_FALSE(Exists(dirB_.File("pinewick.tcf")));
    EXPECT_FALSE(MarkOf(dirA_.File("a.pwk")).has_value());
    Table again(Driver(), dirA_.File("a.pwk") + "\\!T", item_);
    ASSERT_EQ(again.Open(), 0);
    EXPECT_EQ(again.Read(1), 0);
}

TEST_F(TransactionsDriver, JoinOfATableThatIsNotOpenIsRefused) {
    Table table(Driver(), dirA_.File("a.pwk") + "\\!T", item_);
    ASSERT_EQ(table.Create(), 0);
    EXPECT_EQ(table.Error(OP_JOIN_TRANSACTION), ERR_NOT_OPEN);
}

// The explicit control file of the "TCF" command directs every commit: the
// marks carry its name exactly as it was set, and no directory gets one.
TEST_F(TransactionsDriver, TheExplicitControlFileDirectsTheCommit) {
    Table& a = OpenTable(dirA_, "a.pwk");
    Table& b = OpenTable(dirB_, "b.pwk");
    const std::string tcf = dirB_.File("Shared.Tcf");
    EXPECT_FALSE(a.Call(OP_COMMAND, {}, {"TCF=" + tcf}).text.value_or("").size());
    JoinBothAndAdd(a, b, "x", "y");
    EXPECT_EQ(a.Error(OP_COMMIT), 0);
    EXPECT_EQ(a.Close(), 0);
    EXPECT_EQ(b.Close(), 0);
    EXPECT_TRUE(ListedNumbers(tcf).empty());
    EXPECT_FALSE(Exists(dirA_.File("pinewick.tcf")));
    EXPECT_FALSE(Exists(dirB_.File("pinewick.tcf")));
    const auto mark = MarkOf(dirA_.File("a.pwk"));
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(MarkNames(*mark), std::vector<std::string>{tcf});
    EXPECT_EQ(MarkOf(dirB_.File("b.pwk")), mark);
}

// Property 29441: the host's logout membership, only for an open table.
TEST_F(TransactionsDriver, LogoutPropertyAddsAndRemovesTheFile) {
    Table closed(Driver(), dirA_.File("c.pwk") + "\\!T", item_);
    ASSERT_EQ(closed.Create(), 0);
    EXPECT_EQ(closed.Error(OP_SET_PROPERTY, {0}, {"29441", "0"}), ERR_NOT_OPEN);

    Table& a = OpenTable(dirA_, "a.pwk");
    Table& b = OpenTable(dirB_, "b.pwk");
    auto number = [](Table& table) { return table.Call(OP_GET_PROPERTY, {0}, {"29441"}).text.value_or("?"); };
    EXPECT_EQ(number(a), "0");
    EXPECT_EQ(a.Error(OP_SET_PROPERTY, {0}, {"29441", "0"}), 0);
    EXPECT_EQ(b.Error(OP_SET_PROPERTY, {0}, {"29441", "5"}), 0);
    EXPECT_EQ(number(a), "1");
    EXPECT_EQ(number(b), "2");
    EXPECT_EQ(a.Error(OP_SET_PROPERTY, {0}, {"29441", "-1"}), 0);
    EXPECT_EQ(number(a), "0");
    EXPECT_EQ(number(b), "1");
    EXPECT_EQ(b.Error(OP_SET_PROPERTY, {0}, {"29441", "-1"}), 0);
}

// The two tables a child process works on, opened through a driver of its own.
struct ChildTables {
    explicit ChildTables(const std::vector<std::string>& names) {
        if (!driver.Load(hv::Driver::DefaultPath())) return;
        a = std::make_unique<Table>(driver, names[0], item);
        b = std::make_unique<Table>(driver, names[1], item);
        opened = a->Open() == 0 && b->Open() == 0;
    }
    hv::Driver driver;
    Item item;
    std::unique_ptr<Table> a;
    std::unique_ptr<Table> b;
    bool opened = false;
};

// args: the two tables. Counts their records from another process: 100 x the
// count of the first plus the count of the second, or 250 when one does not
// open.
PWK_CHILD(CountBothTables) {
    ChildTables tables(args);
    if (!tables.opened) return 250;
    return static_cast<int>(100 * tables.a->Count() + tables.b->Count());
}

// A reader in another process sees only what was committed: the state before
// the transaction while it runs, both files' new state after its commit.
TEST_F(TransactionsDriver, AnotherProcessSeesOnlyCommittedStates) {
    Table& a = OpenTable(dirA_, "a.pwk");
    Table& b = OpenTable(dirB_, "b.pwk");
    ASSERT_EQ(a.Add(1, "before"), 0);
    const std::vector<std::string> names = {dirA_.File("a.pwk") + "\\!T", dirB_.File("b.pwk") + "\\!T"};
    ASSERT_EQ(a.Error(OP_JOIN_TRANSACTION), 0);
    ASSERT_EQ(b.Error(OP_JOIN_TRANSACTION), 0);
    ASSERT_EQ(a.Add(2, "inside"), 0);
    ASSERT_EQ(b.Add(1, "inside"), 0);
    ASSERT_EQ(b.Add(2, "inside"), 0);
    EXPECT_EQ(pwk::test::RunChild("CountBothTables", names), 100);
    ASSERT_EQ(a.Error(OP_COMMIT), 0);
    EXPECT_EQ(pwk::test::RunChild("CountBothTables", names), 202);
}

// args: the two tables. Joins both, changes both, and ends without a commit.
PWK_CHILD(ExitInsideATransaction) {
    ChildTables tables(args);
    if (!tables.opened) return 250;
    Table& a = *tables.a;
    Table& b = *tables.b;
    if (a.Error(OP_JOIN_TRANSACTION) != 0 || b.Error(OP_JOIN_TRANSACTION) != 0) return 252;
    for (int32_t id = 10; id < 50; ++id) {
        if (a.Add(id, "lost") != 0 || b.Add(id, "lost") != 0) return 253;
    }
    return 0;
}

TEST_F(TransactionsDriver, AProcessThatEndsInsideATransactionChangesNothing) {
    Table& a = OpenTable(dirA_, "a.pwk");
    Table& b = OpenTable(dirB_, "b.pwk");
    ASSERT_EQ(a.Add(1, "kept"), 0);
    ASSERT_EQ(a.Close(), 0);
    ASSERT_EQ(b.Close(), 0);
    const Bytes beforeA = ReadBytes(dirA_.File("a.pwk"));
    const Bytes beforeB = ReadBytes(dirB_.File("b.pwk"));
    EXPECT_EQ(pwk::test::RunChild("ExitInsideATransaction",
                                  {dirA_.File("a.pwk") + "\\!T", dirB_.File("b.pwk") + "\\!T"}),
              0);
    EXPECT_EQ(ReadBytes(dirA_.File("a.pwk")), beforeA);
    EXPECT_EQ(ReadBytes(dirB_.File("b.pwk")), beforeB);
}

// Closing the last table of a changed joined file takes its changes with it:
// the transaction can no longer commit them, and its commit fails and writes
// nothing.
TEST_F(TransactionsDriver, ClosingAChangedJoinedTableDoomsTheTransaction) {
    Table& a = OpenTable(dirA_, "a.pwk");
    Table& b = OpenTable(dirB_, "b.pwk");
    JoinBothAndAdd(a, b, "a", "b");
    EXPECT_EQ(a.Close(), 0);
    const hv::Result commit = b.Call(OP_COMMIT);
    EXPECT_EQ(commit.error, static_cast<int32_t>(pwk::kErrorTransactionLost));
    EXPECT_FALSE(commit.fileErrorMessage.empty());
    EXPECT_EQ(b.Read(1), ERR_RECORD_NOT_FOUND);
    ASSERT_EQ(a.Open(), 0);
    EXPECT_EQ(a.Read(1), ERR_RECORD_NOT_FOUND);
    // The next transaction starts clean.
    JoinBothAndAdd(a, b, "a", "b");
    EXPECT_EQ(b.Error(OP_COMMIT), 0);
    EXPECT_EQ(a.Read(1), 0);
}

// args: the two tables, the write of the commit to stop at, the FaultStop.
// Joins both tables, adds records 2 and 3 to each, and commits.
PWK_CHILD(CommitThroughTheDriverStopped) {
    ChildTables tables(args);
    if (!tables.opened) return 250;
    if (tables.a->Error(OP_JOIN_TRANSACTION) != 0 || tables.b->Error(OP_JOIN_TRANSACTION) != 0) return 252;
    for (int32_t id : {2, 3}) {
        if (tables.a->Add(id, "new") != 0 || tables.b->Add(id, "new") != 0) return 253;
    }
    pwk::os::FaultPlan::Reset();
    const auto stopAt = static_cast<uint32_t>(std::stoul(args[2]));
    if (stopAt != 0) {
        pwk::os::FaultPlan::LoseUnflushedWrites(true);
        pwk::os::FaultPlan::StopAtWrite(stopAt, static_cast<pwk::os::FaultStop>(std::stoul(args[3])), 512);
    }
    const int32_t result = tables.a->Error(OP_COMMIT);
    // Not stopped: the number of writes the commit made.
    return result != 0 ? 254 : static_cast<int>(pwk::os::FaultPlan::Writes());
}

// The same commit through the driver, stopped at a sample of its writes: a
// program that then opens both tables and writes to them finds both old (one
// record, none) or both new (three, two).
TEST_F(TransactionsDriver, ACommitStoppedThroughTheDriverLeavesBothTablesOldOrBothNew) {
    auto prepare = [&](const TempDir& a, const TempDir& b) {
        Table tableA(Driver(), a.File("a.pwk") + "\\!T", item_);
        Table tableB(Driver(), b.File("b.pwk") + "\\!T", item_);
        ASSERT_EQ(tableA.Create(), 0);
        ASSERT_EQ(tableB.Create(), 0);
        ASSERT_EQ(tableA.Open(), 0);
        ASSERT_EQ(tableA.Add(1, "old"), 0);
    };
    auto names = [](const TempDir& a, const TempDir& b) {
        return std::vector<std::string>{a.File("a.pwk") + "\\!T", b.File("b.pwk") + "\\!T"};
    };
    prepare(dirA_, dirB_);
    std::vector<std::string> args = names(dirA_, dirB_);
    args.insert(args.end(), {"0", "0"});
    const int writes = pwk::test::RunChild("CommitThroughTheDriverStopped", args);
    ASSERT_GT(writes, 10);
    ASSERT_LT(writes, 250);
#if defined(_WIN32)
    constexpr int kEvery = 11;
#else
    constexpr int kEvery = 3;
#endif
    for (int n = 1; n <= writes; n += kEvery) {
        const uint32_t point = 1 + static_cast<uint32_t>(n % 3);
        SCOPED_TRACE("stopped at write " + std::to_string(n) + ", point " + std::to_string(point));
        TempDir a;
        TempDir b;
        prepare(a, b);
        args = names(a, b);
        args.insert(args.end(), {std::to_string(n), std::to_string(point)});
        ASSERT_EQ(pwk::test::RunChild("CommitThroughTheDriverStopped", args), pwk::os::kFaultStopExitCode);
        Table tableA(Driver(), args[0], item_);
        Table tableB(Driver(), args[1], item_);
        ASSERT_EQ(tableA.Open(), 0);
        ASSERT_EQ(tableB.Open(), 0);
        ASSERT_EQ(tableA.Add(100, "written after"), 0);
        ASSERT_EQ(tableB.Add(100, "written after"), 0);
        const intptr_t countA = tableA.Count() - 1;
        const intptr_t countB = tableB.Count() - 1;
        EXPECT_TRUE((countA == 1 && countB == 0) || (countA == 3 && countB == 2)) << countA << ", " << countB;
    }
}

}  // namespace
}  // namespace transactions_test
