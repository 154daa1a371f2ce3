// The program API's Transaction over tables of two files in two directories:
// a commit stores the changes of both, a rollback and the end of its scope
// leave both files as they were on disk, and the misuses it refuses (a table
// that is not open, a transaction that has ended, a second transaction, the
// close of a joined table) change nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "hvrunx/program.h"
#include "storage/pwk_file.h"
#include "support/child_process.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace {

constexpr intptr_t kShared = 0x42;  // read-write, others may read and write

std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ID int32 with the unique key BY_ID, NAME string 20.
struct Items {
    hv::RecordType type;
    int id = type.Field("ID", hv::FieldType::Int32);
    int name = type.Field("NAME", hv::FieldType::String, 20);
};

// Whether the table's file is in read mode, as every file is between
// operations outside a transaction: in write mode its next operation, a read
// too, would wait for the writer lock.
bool InReadMode(hv::File& file) {
    const Drv_FCB* block = file.Block();
    const pwk::PwkFile* open = block != nullptr ? block->file : nullptr;
    return open != nullptr && open->readMode && !open->joined;
}

// One declared table of items, bound to the driver.
class ItemTable {
public:
    ItemTable(const hv::Driver& driver, const Items& items, const std::string& name)
        : items_(items), decl_(items.type) {
        decl_.SetName(name);
        decl_.SetFlags(HOSTFILE_CREATE);
        decl_.AddKey({"BY_ID", "", {items.id}, 0});
        file_ = std::make_unique<hv::File>(driver, decl_);
    }
    hv::File& File() { return *file_; }
    int32_t Open() { return file_->Call(OP_OPEN, {kShared}).error; }
    int32_t Close() { return file_->Call(OP_CLOSE).error; }
    int32_t Add(int32_t id, const std::string& name) {
        uint8_t* record = file_->Record();
        std::memset(record, ' ', items_.type.Length());
        std::memcpy(record + items_.type.Offset(items_.id), &id, 4);
        std::memcpy(record + items_.type.Offset(items_.name), name.data(), name.size());
        return file_->Call(OP_ADD_RECORD).error;
    }
    intptr_t Count() { return file_->Call(OP_COUNT_RECORDS).value; }

private:
    const Items& items_;
    hv::FileDecl decl_;
    std::unique_ptr<hv::File> file_;
};

// The records of a table as another process counts them, which sees only what
// reached the disk. args: the table name. Exit code: the count, or 200 + the
// error of the open.
PWK_CHILD(CountItems) {
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 250;
    Items items;
    ItemTable table(driver, items, args[0]);
    if (const int32_t error = table.Open()) return 200 + error;
    return static_cast<int>(table.Count());
}

// args: the table name, the id. Exit code: the error of the open or the add.
PWK_CHILD(AddItem) {
    pwk::test::LimitRunTime(60);  // a writer lock left behind fails the test instead of hanging it
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 250;
    Items items;
    ItemTable table(driver, items, args[0]);
    if (const int32_t error = table.Open()) return error;
    return table.Add(std::stoi(args[1]), "elsewhere");
}

// args: the two table names. Joins both, adds to both and ends the process
// with the transaction open, as a program that dies does: no destructor runs.
PWK_CHILD(ExitInsideATransaction) {
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 250;
    Items items;
    ItemTable orders(driver, items, args[0]), stock(driver, items, args[1]);
    if (orders.Open() != 0 || stock.Open() != 0) return 251;
    hv::Transaction transaction;
    if (transaction.Join(orders.File()).error != 0 || transaction.Join(stock.File()).error != 0) return 252;
    for (int32_t id = 2; id <= 500; ++id) {
        if (orders.Add(id, "never stored") != 0 || stock.Add(id, "never stored") != 0) return 253;
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

class HostTransaction : public LoadedDriver {
protected:
    void SetUp() override {
        LoadedDriver::SetUp();
        std::filesystem::create_directory(dir_.File("other"));
        first_ = dir_.File("orders.pwk");
        second_ = dir_.File("other") + "/stock.pwk";
        for (const std::string& path : {first_, second_}) {
            ItemTable table(Driver(), items_, path + "\\!ITEMS");
            ASSERT_EQ(table.File().Call(OP_CREATE).error, 0);
            ASSERT_EQ(table.Open(), 0);
            ASSERT_EQ(table.Add(1, "committed before"), 0);
            ASSERT_EQ(table.Close(), 0);
        }
        orders_ = std::make_unique<ItemTable>(Driver(), items_, first_ + "\\!ITEMS");
        stock_ = std::make_unique<ItemTable>(Driver(), items_, second_ + "\\!ITEMS");
        ASSERT_EQ(orders_->Open(), 0);
        ASSERT_EQ(stock_->Open(), 0);
    }
    void TearDown() override {
        orders_.reset();
        stock_.reset();
    }
    // Both files as they are on disk.
    std::vector<std::string> OnDisk() const { return {Content(first_), Content(second_)}; }
    int CountElsewhere(const std::string& path) {
        return pwk::test::RunChild("CountItems", {path + "\\!ITEMS"});
    }

    pwk::test::TempDir dir_;
    Items items_;
    std::string first_, second_;
    std::unique_ptr<ItemTable> orders_, stock_;
};

TEST_F(HostTransaction, CommitStoresTheChangesOfBothFilesTogether) {
    hv::Transaction transaction;
    EXPECT_FALSE(transaction.Active());
    ASSERT_EQ(transaction.Join(orders_->File()).error, 0);
    ASSERT_EQ(transaction.Join(stock_->File()).error, 0);
    EXPECT_TRUE(transaction.Active());
    ASSERT_EQ(transaction.Join(stock_->File()).error, 0);  // joined once
    const std::vector<std::string> before = OnDisk();
    for (int32_t id = 2; id <= 40; ++id) {
        ASSERT_EQ(orders_->Add(id, "order"), 0);
        ASSERT_EQ(stock_->Add(id, "stock"), 0);
    }
    EXPECT_EQ(orders_->Count(), 40);
    // Nothing reached the disk yet: another process counts the old records.
    EXPECT_EQ(OnDisk(), before);
    EXPECT_EQ(CountElsewhere(second_), 1);

    const hv::Result committed = transaction.Commit();
    EXPECT_EQ(committed.error, 0) << committed.fileErrorMessage;
    EXPECT_TRUE(transaction.Ended());
    EXPECT_FALSE(transaction.Active());
    EXPECT_TRUE(InReadMode(orders_->File()));
    EXPECT_TRUE(InReadMode(stock_->File()));
    EXPECT_EQ(CountElsewhere(first_), 40);
    EXPECT_EQ(CountElsewhere(second_), 40);
    // Every file is back in read mode: another process writes to it, and a
    // change here is committed at once again.
    EXPECT_EQ(pwk::test::RunChild("AddItem", {first_ + "\\!ITEMS", "41"}), 0);
    EXPECT_EQ(pwk::test::RunChild("AddItem", {second_ + "\\!ITEMS", "41"}), 0);
    EXPECT_EQ(stock_->Add(42, "after"), 0);
    EXPECT_EQ(CountElsewhere(second_), 42);
    EXPECT_EQ(CountElsewhere(first_), 41);
}

TEST_F(HostTransaction, RollbackAndTheEndOfItsScopeLeaveBothFilesAsTheyWere) {
    const std::vector<std::string> before = OnDisk();
    enum class Ending { Rollback, ScopeExit, Exception };
    for (const Ending ending : {Ending::Rollback, Ending::ScopeExit, Ending::Exception}) {
        SCOPED_TRACE(static_cast<int>(ending));
        try {
            hv::Transaction transaction;
            ASSERT_EQ(transaction.Join(orders_->File()).error, 0);
            ASSERT_EQ(transaction.Join(stock_->File()).error, 0);
            for (int32_t id = 2; id <= 300; ++id) {
                ASSERT_EQ(orders_->Add(id, "dropped"), 0);
                ASSERT_EQ(stock_->Add(id, "dropped"), 0);
            }
            if (ending == Ending::Exception) throw std::runtime_error("the program gives up");
            if (ending == Ending::Rollback) {
                EXPECT_EQ(transaction.Rollback().error, 0);
                EXPECT_TRUE(transaction.Ended());
            }
        } catch (const std::runtime_error&) {
        }
        EXPECT_TRUE(InReadMode(orders_->File()));
        EXPECT_TRUE(InReadMode(stock_->File()));
        EXPECT_EQ(orders_->Count(), 1);
        EXPECT_EQ(stock_->Count(), 1);
        EXPECT_EQ(OnDisk(), before);
    }
    // The files work on as before: a change outside a transaction is committed.
    EXPECT_EQ(orders_->Add(2, "kept"), 0);
    EXPECT_EQ(CountElsewhere(first_), 2);
}

// A joined File that ends before its Transaction takes the transaction with it:
// the driver must not keep a file joined whose table closed.
TEST_F(HostTransaction, AJoinedFileThatEndsRollsTheTransactionBack) {
    const std::vector<std::string> before = OnDisk();
    hv::Transaction transaction;
    ASSERT_EQ(transaction.Join(orders_->File()).error, 0);
    ASSERT_EQ(transaction.Join(stock_->File()).error, 0);
    ASSERT_EQ(orders_->Add(2, "dropped"), 0);
    ASSERT_EQ(stock_->Add(2, "dropped"), 0);
    stock_.reset();
    EXPECT_TRUE(transaction.Ended());
    EXPECT_EQ(transaction.Commit().error, ERR_NOT_SUPPORTED);
    EXPECT_EQ(orders_->Count(), 1);
    EXPECT_EQ(OnDisk(), before);
}

TEST_F(HostTransaction, MisusesAreRefusedAndChangeNothing) {
    // A table that is not open joins nothing.
    ItemTable closed(Driver(), items_, first_ + "\\!ITEMS");
    hv::Transaction first;
    hv::Result refused = first.Join(closed.File());
    EXPECT_EQ(refused.error, ERR_NOT_OPEN);
    EXPECT_EQ(refused.errorFile, closed.File().Host());
    EXPECT_NE(refused.fileErrorMessage.find("not open"), std::string::npos);
    EXPECT_FALSE(first.Active());

    // One transaction per process: a second one joins only after the first ended.
    ASSERT_EQ(first.Join(orders_->File()).error, 0);
    hv::Transaction second;
    refused = second.Join(stock_->File());
    EXPECT_EQ(refused.error, ERR_NOT_SUPPORTED);
    EXPECT_NE(refused.fileErrorMessage.find("another transaction"), std::string::npos);
    EXPECT_FALSE(second.Active());

    // A joined table stays open until the transaction ends.
    ASSERT_EQ(orders_->Add(2, "in the first"), 0);
    refused = orders_->File().Call(OP_CLOSE);
    EXPECT_EQ(refused.error, ERR_NOT_SUPPORTED);
    EXPECT_NE(refused.fileErrorMessage.find("in a transaction"), std::string::npos);
    EXPECT_EQ(orders_->Count(), 2);

    ASSERT_EQ(first.Commit().error, 0);
    EXPECT_EQ(CountElsewhere(first_), 2);
    // An ended transaction stays ended: no second commit, rollback or join.
    for (const auto& misuse :
         std::vector<std::pair<const char*, hv::Result>>{{"commit", first.Commit()},
                                                         {"rollback", first.Rollback()},
                                                         {"join", first.Join(orders_->File())}}) {
        EXPECT_EQ(misuse.second.error, ERR_NOT_SUPPORTED) << misuse.first;
        EXPECT_NE(misuse.second.fileErrorMessage.find("ended"), std::string::npos) << misuse.first;
    }
    EXPECT_FALSE(first.Active());

    ASSERT_EQ(second.Join(stock_->File()).error, 0);
    ASSERT_EQ(stock_->Add(2, "in the second"), 0);
    ASSERT_EQ(second.Commit().error, 0);
    EXPECT_EQ(CountElsewhere(second_), 2);
    EXPECT_EQ(CountElsewhere(first_), 2);
    EXPECT_EQ(orders_->Close(), 0);
}

TEST_F(HostTransaction, AProcessThatEndsInsideATransactionStoresNothing) {
    orders_.reset();
    stock_.reset();
    const std::vector<std::string> before = OnDisk();
    EXPECT_EQ(pwk::test::RunChild("ExitInsideATransaction", {first_ + "\\!ITEMS", second_ + "\\!ITEMS"}), 0);
    EXPECT_EQ(OnDisk(), before);
    EXPECT_EQ(CountElsewhere(first_), 1);
    EXPECT_EQ(CountElsewhere(second_), 1);
}

// A transaction that joined nothing commits nothing and still ends.
TEST_F(HostTransaction, AnEmptyTransactionEnds) {
    hv::Transaction transaction;
    EXPECT_EQ(transaction.Commit().error, 0);
    EXPECT_TRUE(transaction.Ended());
    EXPECT_EQ(transaction.Commit().error, ERR_NOT_SUPPORTED);
}

}  // namespace
