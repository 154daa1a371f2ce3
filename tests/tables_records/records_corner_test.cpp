// Record operations at their corners: the shortest record a table can have,
// adds from several control blocks of one process that interleave, and a
// watch that a refused update ends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "tables/entry_layout.h"
#include "tables_records/record_support.h"

namespace records_test {
namespace {

// A table whose record is a single byte is as good as any other: records go
// in, are found by number and by key, change and go.
TEST_F(RecordsTest, TableWithAOneByteRecordAddsReadsUpdatesAndDeletes) {
    hv::RecordType type;
    const int code = type.Field("CODE", hv::FieldType::Byte);
    ASSERT_EQ(type.Length(), 1u);
    hv::FileDecl decl(type);
    decl.SetName(Path("byte.pwk") + "\\!CODES");
    decl.SetFlags(HOSTFILE_CREATE);
    decl.AddKey({"BY_CODE", "", {code}, 0});
    hv::File file(Driver(), decl);
    ASSERT_EQ(file.Call(OP_CREATE).error, 0);
    ASSERT_EQ(file.Call(OP_OPEN, {kShared}).error, 0);

    std::vector<intptr_t> numbers;
    for (uint8_t value : {uint8_t{7}, uint8_t{0xFF}, uint8_t{1}}) {
        file.Record()[0] = value;
        ASSERT_EQ(file.Call(OP_ADD_RECORD).error, 0) << int{value};
        numbers.push_back(static_cast<intptr_t>(pwk::RawToNative(file.Block()->currentRecord)));
    }
    EXPECT_EQ(file.Call(OP_COUNT_RECORDS).value, 3);
    ASSERT_EQ(file.Call(OP_READ_BY_NUMBER, {numbers[1]}).error, 0);
    EXPECT_EQ(file.Record()[0], 0xFF);

    file.Record()[0] = 9;
    ASSERT_EQ(file.Call(OP_UPDATE_BY_NUMBER, {numbers[1]}).error, 0);
    file.Record()[0] = 1;
    EXPECT_EQ(file.Call(OP_ADD_RECORD).error, 40) << "the key is unique";
    file.Record()[0] = 9;
    ASSERT_EQ(file.CallKey(OP_READ_BY_KEY, 0).error, 0);
    EXPECT_EQ(pwk::RawToNative(file.Block()->currentRecord), static_cast<uint32_t>(numbers[1]));

    ASSERT_EQ(file.Call(OP_DELETE_RECORD).error, 0);
    EXPECT_EQ(file.Call(OP_COUNT_RECORDS).value, 2);
    EXPECT_EQ(file.CallKey(OP_COUNT_KEY_ENTRIES, 0).value, 2);
    // In key order: 1 then 7.
    ASSERT_EQ(file.CallKey(OP_ORDER_KEY, 0).error, 0);
    std::vector<int> walked;
    while (file.Call(OP_READ_NEXT).error == 0) walked.push_back(file.Record()[0]);
    EXPECT_EQ(walked, (std::vector<int>{1, 7}));
    EXPECT_EQ(file.Call(OP_CLOSE).error, 0);
}

// Each control block adds through its own insert position. When another block
// of the same table added many records since (over several pages), a block's
// next record still belongs after all of them: it is found by number, and
// every record is in number order in the closed file.
TEST_F(RecordsTest, AddsOfTwoBlocksOfOneTableInterleave) {
    const std::string name = CreateTable("interleave.pwk");
    Table first(Driver(), name, people_);
    Table second(Driver(), name, people_);
    ASSERT_EQ(first.Open(), 0);
    ASSERT_EQ(second.Open(), 0);

    std::vector<uint32_t> added;
    int32_t id = 0;
    const auto add = [&](Table& table, int count) {
        for (int i = 0; i < count; ++i) {
            ++id;
            ASSERT_EQ(table.Add({id, "N" + std::to_string(id), "c" + std::to_string(id), 1}), 0) << id;
            added.push_back(table.Current());
        }
    };
    // A short run, a run over several pages from the other block, and back.
    for (const auto& [table, count] :
         {std::pair<Table*, int>{&first, 2}, {&second, 700}, {&first, 3}, {&second, 1}, {&first, 1}}) {
        add(*table, count);
        if (HasFatalFailure()) return;
    }
    for (size_t i = 1; i < added.size(); ++i) ASSERT_LT(added[i - 1], added[i]);
    for (Table* table : {&first, &second}) {
        for (size_t i = 0; i < added.size(); ++i) {
            ASSERT_EQ(table->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(added[i])}), 0) << added[i];
            EXPECT_EQ(table->Get().id, static_cast<int32_t>(i + 1));
        }
    }
    EXPECT_EQ(first.Count(), static_cast<intptr_t>(added.size()));
    ASSERT_EQ(second.Close(), 0);
    TableDump dump = CloseAndDump(first, "interleave.pwk");
    std::vector<uint32_t> stored;
    for (const auto& [number, image] : dump.records) stored.push_back(number);
    EXPECT_EQ(stored, added);
}

// Every update ends the watch of the read before it, also one refused because
// another control block holds the record: the update after that overwrites
// whatever changed meanwhile, as an unwatched update does.
TEST_F(RecordsTest, AnUpdateRefusedByAHoldEndsTheWatch) {
    const std::string name = CreateTable("watchhold.pwk");
    Table watcher(Driver(), name, people_);
    Table holder(Driver(), name, people_);
    ASSERT_EQ(watcher.Open(), 0);
    ASSERT_EQ(holder.Open(), 0);
    ASSERT_EQ(holder.Add({1, "Ann", "rome", 5}), 0);
    const intptr_t record = holder.Current();

    ASSERT_EQ(watcher.Error(OP_REQUEST_WATCH), 0);
    ASSERT_EQ(watcher.Error(OP_READ_BY_NUMBER, {record}), 0);
    ASSERT_EQ(holder.Error(OP_REQUEST_HOLD), 0);
    ASSERT_EQ(holder.Error(OP_READ_BY_NUMBER, {record}), 0);
    watcher.Put({1, "Ann", "oslo", 5});
    EXPECT_EQ(watcher.Error(OP_UPDATE_RECORD), 5);
    // The holder changes the record and lets it go.
    holder.Put({1, "Ann", "lima", 5});
    ASSERT_EQ(holder.Error(OP_UPDATE_RECORD), 0);

    watcher.Put({1, "Ann", "oslo", 6});
    EXPECT_EQ(watcher.Error(OP_UPDATE_RECORD), 0);
    ASSERT_EQ(holder.Error(OP_READ_BY_NUMBER, {record}), 0);
    EXPECT_EQ(holder.Get(), (Person{1, "Ann", "oslo", 6}));
}

}  // namespace
}  // namespace records_test
