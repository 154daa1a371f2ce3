// Adding, updating and deleting records as a program does it, with every key,
// the counts, the duplicate tests, holds, watches and batched writes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "platform/os.h"
#include "storage/pwk_file.h"
#include "support/child_process.h"
#include "tables_records/record_support.h"

namespace records_test {
namespace {

using pwk::os::FaultPlan;

constexpr int kTableStatistics = 0xF3;

std::vector<uint32_t> RecordsOf(const std::vector<std::pair<Bytes, uint32_t>>& entries) {
    std::vector<uint32_t> records;
    for (const auto& entry : entries) records.push_back(entry.second);
    return records;
}

// The key bytes of a duplicate key's entry without its record number.
Bytes ValueBytes(const std::pair<Bytes, uint32_t>& entry) {
    return Bytes(entry.first.begin(), entry.first.end() - 4);
}

TEST_F(RecordsTest, AddedRecordsHaveTheirEntriesInEveryKeyAndAreCounted) {
    Table& table = OpenTable("add.pwk");
    const std::vector<Person> people = {{1, "Ann", "rome", 5}, {2, "ann", "", 5}, {3, "Bob", "oslo", 7}};
    std::vector<uint32_t> numbers;
    for (const Person& person : people) {
        ASSERT_EQ(table.Add(person), 0);
        numbers.push_back(table.Current());
    }
    EXPECT_LT(numbers[0], numbers[1]);
    EXPECT_LT(numbers[1], numbers[2]);
    EXPECT_EQ(table.Count(), 3);
    EXPECT_EQ(table.KeyCount(kById), 3);
    EXPECT_EQ(table.KeyCount(kByName), 3);
    EXPECT_EQ(table.KeyCount(kByCity), 2);  // the blank city is a null key
    EXPECT_EQ(table.KeyCount(kByScore), 3);
    EXPECT_EQ(table.Call(OP_COUNT_EXCEEDS, {2}).value, 1);
    EXPECT_EQ(table.Call(OP_COUNT_EXCEEDS, {3}).value, 0);
    TableDump dump = CloseAndDump(table, "add.pwk");
    ASSERT_EQ(dump.records.size(), 3u);
    for (size_t i = 0; i < people.size(); ++i)
        EXPECT_EQ(dump.records[numbers[i]], ImageOf(people_, people[i]));
    EXPECT_EQ(RecordsOf(dump.keys[kById]), numbers);
    // Case-insensitive: "Ann" and "ann" have one value, in record order.
    ASSERT_EQ(dump.keys[kByName].size(), 3u);
    EXPECT_EQ(ValueBytes(dump.keys[kByName][0]), ValueBytes(dump.keys[kByName][1]));
    EXPECT_EQ(RecordsOf(dump.keys[kByName]), numbers);
    // Descending: rome before oslo; score 7 before the two 5s.
    EXPECT_EQ(RecordsOf(dump.keys[kByCity]), (std::vector<uint32_t>{numbers[0], numbers[2]}));
    EXPECT_EQ(RecordsOf(dump.keys[kByScore]), (std::vector<uint32_t>{numbers[2], numbers[0], numbers[1]}));
    EXPECT_EQ(dump.statistics[kTableStatistics], (std::pair<uint32_t, uint32_t>{3, 0}));
    EXPECT_EQ(dump.statistics[kByCity], (std::pair<uint32_t, uint32_t>{2, 0}));
}

// A value already present in a unique key refuses the add or update with 40,
// and every key changed before it is restored.
TEST_F(RecordsTest, DuplicateInALaterUniqueKeyUndoesTheEarlierKeys) {
    Table& table = OpenTable("dup.pwk");
    ASSERT_EQ(table.Add({1, "Ann", "rome", 5}), 0);
    const uint32_t first = table.Current();
    ASSERT_EQ(table.Add({2, "Bob", "oslo", 6}), 0);
    const uint32_t second = table.Current();

    struct Case {
        const char* what;
        bool update;
        Person person;
    };
    const Case cases[] = {
        {"add with a taken city", false, {3, "Cy", "rome", 1}},
        {"add with a taken id", false, {2, "Cy", "lima", 1}},
        {"update to a taken city", true, {4, "Bobby", "rome", 9}},
        {"update to a taken id", true, {1, "Bobby", "lima", 9}},
    };
    for (const Case& c : cases) {
        const int32_t error = c.update ? table.UpdateByNumber(second, c.person) : table.Add(c.person);
        EXPECT_EQ(error, 40) << c.what;
        EXPECT_EQ(table.Count(), 2) << c.what;
        for (int key = 0; key < kKeyCount; ++key)
            EXPECT_EQ(table.KeyCount(key), 2) << c.what << " key " << key;
    }
    TableDump dump = CloseAndDump(table, "dup.pwk");
    ASSERT_EQ(dump.records.size(), 2u);
    EXPECT_EQ(dump.records[second], ImageOf(people_, {2, "Bob", "oslo", 6}));
    for (int key = 0; key < kKeyCount; ++key) {
        std::vector<uint32_t> records = RecordsOf(dump.keys[key]);
        std::sort(records.begin(), records.end());
        EXPECT_EQ(records, (std::vector<uint32_t>{first, second})) << "key " << key;
    }
}

TEST_F(RecordsTest, NullKeyHasNoEntryUntilItsValueIsSet) {
    Table& table = OpenTable("null.pwk");
    ASSERT_EQ(table.Add({1, "Ann", "", 5}), 0);
    const uint32_t record = table.Current();
    const struct {
        const char* city;
        intptr_t entries;
    } steps[] = {{"rome", 1}, {"oslo", 1}, {"", 0}, {"lima", 1}};
    for (const auto& step : steps) {
        ASSERT_EQ(table.UpdateByNumber(record, {1, "Ann", step.city, 5}), 0) << step.city;
        EXPECT_EQ(table.KeyCount(kByCity), step.entries) << step.city;
    }
    TableDump dump = CloseAndDump(table, "null.pwk");
    EXPECT_EQ(RecordsOf(dump.keys[kByCity]), (std::vector<uint32_t>{record}));
}

TEST_F(RecordsTest, UpdateWithTheStoredRecordWritesNothing) {
    Table& table = OpenTable("same.pwk");
    ASSERT_EQ(table.Add({1, "Ann", "rome", 5}), 0);
    const uint32_t record = table.Current();
    FaultPlan::Reset();
    EXPECT_EQ(table.UpdateByNumber(record, {1, "Ann", "rome", 5}), 0);
    EXPECT_EQ(FaultPlan::Writes(), 0u);
    EXPECT_EQ(table.Error(OP_UPDATE_RECORD), 0);
    EXPECT_EQ(FaultPlan::Writes(), 0u);
    EXPECT_EQ(table.UpdateByNumber(record, {1, "Ann", "rome", 6}), 0);
    EXPECT_GT(FaultPlan::Writes(), 0u);
    FaultPlan::Reset();
}

TEST_F(RecordsTest, DeleteLeavesNoCurrentRecord) {
    Table& table = OpenTable("del.pwk");
    EXPECT_EQ(table.Error(OP_DELETE_RECORD), 33);
    EXPECT_EQ(table.Error(OP_UPDATE_RECORD), 33);
    ASSERT_EQ(table.Add({1, "Ann", "rome", 5}), 0);
    ASSERT_EQ(table.Add({2, "Bob", "oslo", 6}), 0);
    const uint32_t second = table.Current();
    EXPECT_EQ(table.Error(OP_DELETE_RECORD), 0);
    EXPECT_EQ(table.Current(), 0u);
    EXPECT_EQ(table.Error(OP_DELETE_RECORD), 33);
    EXPECT_EQ(table.UpdateByNumber(second, {2, "Bob", "oslo", 6}), 33);  // it is gone
    EXPECT_EQ(table.Count(), 1);
    for (int key = 0; key < kKeyCount; ++key) EXPECT_EQ(table.KeyCount(key), 1) << "key " << key;
    // The deleted record's values are free again.
    EXPECT_EQ(table.Add({2, "Bob", "oslo", 6}), 0);
}

// The counts live in statistics records after the table's data records: an
// add or delete far from them (the first record of a large table) must still
// write them.
TEST_F(RecordsTest, CountsReachTheFileWhenTheChangeIsFarFromThem) {
    Table& table = OpenTable("counts.pwk");
    ASSERT_EQ(table.Error(OP_BEGIN_BATCH), 0);
    uint32_t first = 0;
    for (int32_t id = 1; id <= 600; ++id) {
        ASSERT_EQ(table.Add({id, "N" + std::to_string(id), "c" + std::to_string(id), 1}), 0);
        if (id == 1) first = table.Current();
    }
    ASSERT_EQ(table.Error(OP_END_BATCH), 0);
    ASSERT_EQ(table.Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(first)}), 0);
    ASSERT_EQ(table.Error(OP_DELETE_RECORD), 0);
    TableDump dump = CloseAndDump(table, "counts.pwk");
    EXPECT_EQ(dump.records.size(), 599u);
    EXPECT_EQ(dump.statistics[kTableStatistics].first, 599u);
    EXPECT_EQ(dump.statistics[kByCity].first, 599u);
}

TEST_F(RecordsTest, DuplicateTestsLookAtUniqueKeysAndMayExcludeTheCurrentRecord) {
    Table& table = OpenTable("test.pwk");
    ASSERT_EQ(table.Add({1, "Ann", "rome", 5}), 0);
    const uint32_t ann = table.Current();
    ASSERT_EQ(table.Add({2, "Bob", "oslo", 6}), 0);
    const uint32_t bob = table.Current();

    struct Case {
        const char* what;
        Person buffer;
        uint32_t current;  // made current first
        bool exclude;
        intptr_t any, byId, byName, byCity;
    };
    const Case cases[] = {
        {"new values", {3, "Ann", "lima", 5}, bob, false, 0, 0, 0, 0},
        {"taken id", {1, "Cy", "lima", 5}, bob, false, 1, 1, 0, 0},
        {"taken city", {3, "Cy", "oslo", 5}, bob, false, 1, 0, 0, 1},
        {"own values, not excluded", {2, "Bob", "oslo", 6}, bob, false, 1, 1, 0, 1},
        {"own values, excluded", {2, "Bob", "oslo", 6}, bob, true, 0, 0, 0, 0},
        {"another's id, excluded", {1, "Bob", "oslo", 6}, bob, true, 1, 1, 0, 0},
        {"null city", {3, "Ann", "", 5}, ann, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const Person current = c.current == ann ? Person{1, "Ann", "rome", 5} : Person{2, "Bob", "oslo", 6};
        ASSERT_EQ(table.UpdateByNumber(c.current, current), 0) << c.what;
        table.File().SetRecordLengthMode(c.exclude);
        table.Put(c.buffer);
        EXPECT_EQ(table.Call(OP_TEST_DUPLICATE).value, c.any) << c.what;
        EXPECT_EQ(table.CallKey(OP_TEST_DUPLICATE_KEY, kById).value, c.byId) << c.what;
        EXPECT_EQ(table.CallKey(OP_TEST_DUPLICATE_KEY, kByName).value, c.byName) << c.what;
        EXPECT_EQ(table.CallKey(OP_TEST_DUPLICATE_KEY, kByCity).value, c.byCity) << c.what;
    }
}

// An append writes the record without key entries and leaves every key
// pending from it (a key build completes them); the adds around it maintain
// every key as before.
TEST_F(RecordsTest, AppendLeavesKeysPendingFromTheRecord) {
    Table& table = OpenTable("append.pwk");
    ASSERT_EQ(table.Add({1, "Ann", "rome", 5}), 0);
    const uint32_t first = table.Current();
    table.Put({2, "Bob", "oslo", 6});
    ASSERT_EQ(table.Error(OP_ADD_WITHOUT_KEYS), 0);
    const uint32_t appended = table.Current();
    EXPECT_GT(appended, first);
    ASSERT_EQ(table.Add({4, "Dan", "lima", 8}), 0);
    const uint32_t last = table.Current();
    EXPECT_EQ(table.Count(), 3);
    for (int key = 0; key < kKeyCount; ++key) EXPECT_EQ(table.KeyCount(key), 2) << "key " << key;
    TableDump dump = CloseAndDump(table, "append.pwk");
    EXPECT_EQ(dump.records.size(), 3u);
    for (int key = 0; key < kKeyCount; ++key) {
        std::vector<uint32_t> records = RecordsOf(dump.keys[key]);
        std::sort(records.begin(), records.end());
        EXPECT_EQ(records, (std::vector<uint32_t>{first, last})) << "key " << key;
        EXPECT_EQ(dump.statistics[key], (std::pair<uint32_t, uint32_t>{2, appended})) << "key " << key;
    }
    EXPECT_EQ(dump.statistics[kTableStatistics], (std::pair<uint32_t, uint32_t>{3, 0}));
}

// Two separators of a key entry's key must fit in one page, or the tree grows
// a level at every split until it reaches its limit: the longest key a key
// entry may have is 7531 bytes. A key at that length works for many adds and
// reads back by key and in key order; one byte more is refused at create and
// at open with 47.
TEST_F(RecordsTest, LongestKeyThatPagesCanSplitAndOneByteMore) {
    struct Case {
        const char* what;
        uint32_t nameSize;
        uint32_t hostFlags;
        bool withId;  // a second component: the ID after the name
        int32_t created;
    };
    const Case cases[] = {
        {"unique, 7526 bytes", 7526, 0, false, 0},
        {"unique, 7527 bytes", 7527, 0, false, 47},
        {"duplicates, 7522 bytes", 7522, HOSTKEY_DUPLICATES, false, 0},
        {"duplicates, 7523 bytes", 7523, HOSTKEY_DUPLICATES, false, 47},
        {"two components, 7522 + 4 bytes", 7522, 0, true, 0},
        {"two components, 7523 + 4 bytes", 7523, 0, true, 47},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hv::RecordType type;
        const int id = type.Field("ID", hv::FieldType::Int32);
        const int name = type.Field("NAME", hv::FieldType::String, c.nameSize);
        hv::FileDecl decl(type);
        decl.SetName(Path("long" + std::to_string(round++) + ".pwk") + "\\!T");
        decl.SetFlags(HOSTFILE_CREATE);
        std::vector<int32_t> components = {name};
        if (c.withId) components.push_back(id);
        decl.AddKey({"BY_NAME", "", components, c.hostFlags});
        hv::File file(Driver(), decl);
        ASSERT_EQ(file.Call(OP_CREATE).error, c.created);
        if (c.created != 0) {
            EXPECT_EQ(file.Call(OP_OPEN, {kShared}).error, 47);
            continue;
        }
        ASSERT_EQ(file.Call(OP_OPEN, {kShared}).error, 0);
        auto put = [&](int32_t value) {
            uint8_t* record = file.Record();
            std::memcpy(record + type.Offset(id), &value, 4);
            // Distinct leading bytes, then the long shared rest of the name.
            std::string text = std::to_string(value * 7919 % 1000) + "-" + std::to_string(value);
            text.resize(c.nameSize, 'x');
            std::memcpy(record + type.Offset(name), text.data(), text.size());
        };
        constexpr int32_t kRecords = 60;
        for (int32_t value = 1; value <= kRecords; ++value) {
            put(value);
            ASSERT_EQ(file.Call(OP_ADD_RECORD).error, 0) << value;
        }
        EXPECT_EQ(file.CallKey(OP_COUNT_KEY_ENTRIES, 0).value, kRecords);
        for (int32_t value = 1; value <= kRecords; ++value) {
            put(value);
            // The ID comes from the record read, unless it is part of the key.
            if (!c.withId) std::memset(file.Record() + type.Offset(id), 0, 4);
            ASSERT_EQ(file.CallKey(OP_READ_BY_KEY, 0).error, 0) << value;
            int32_t read = 0;
            std::memcpy(&read, file.Record() + type.Offset(id), 4);
            EXPECT_EQ(read, value);
        }
        ASSERT_EQ(file.CallKey(OP_ORDER_KEY, 0).error, 0);
        int walked = 0;
        while (file.Call(OP_READ_NEXT).error == 0) ++walked;
        EXPECT_EQ(walked, kRecords);
        EXPECT_EQ(file.Call(OP_CLOSE).error, 0);
    }
}

// Keys kept on demand (indexes) get no entries and no duplicate check: the
// first record whose entry would change marks them out of date from there.
// A data record's entry is its 9-byte key and the record image: at the
// longest record, 15000 bytes, each entry fills a page of its own and still
// lets the page split off. Records of that length are added, updated, read
// back and deleted across many pages, and survive a close; one byte more is
// refused at create and at open with 47, with no file left behind.
TEST_F(RecordsTest, LongestRecordAndOneByteMore) {
    struct Case {
        const char* what;
        uint32_t textSize;  // after the 4-byte ID
        int32_t created;
    };
    const Case cases[] = {{"15000 bytes", 14996, 0}, {"15001 bytes", 14997, 47}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hv::RecordType type;
        const int id = type.Field("ID", hv::FieldType::Int32);
        const int text = type.Field("TEXT", hv::FieldType::String, c.textSize);
        const std::string path = Path("record" + std::to_string(round++) + ".pwk");
        hv::FileDecl decl(type);
        decl.SetName(path + "\\!T");
        decl.SetFlags(HOSTFILE_CREATE);
        decl.AddKey({"BY_ID", "", {id}, 0});
        hv::File file(Driver(), decl);
        ASSERT_EQ(file.Call(OP_CREATE).error, c.created);
        if (c.created != 0) {
            EXPECT_EQ(file.Call(OP_OPEN, {kShared}).error, 47);
            EXPECT_FALSE(std::filesystem::exists(path));
            continue;
        }
        ASSERT_EQ(file.Call(OP_OPEN, {kShared}).error, 0);
        // Every byte of the record differs between records and versions.
        auto put = [&](int32_t value, char version) {
            uint8_t* record = file.Record();
            std::memcpy(record + type.Offset(id), &value, 4);
            for (uint32_t i = 0; i < c.textSize; ++i) {
                record[type.Offset(text) + i] = static_cast<uint8_t>(version + value + i % 23);
            }
        };
        auto readBack = [&](int32_t value) {
            std::memset(file.Record(), 0, type.Length());
            std::memcpy(file.Record() + type.Offset(id), &value, 4);
            EXPECT_EQ(file.CallKey(OP_READ_BY_KEY, 0).error, 0) << value;
            return std::vector<uint8_t>(file.Record(), file.Record() + type.Length());
        };
        constexpr int32_t kRecords = 24;
        for (int32_t value = 1; value <= kRecords; ++value) {
            put(value, 'a');
            ASSERT_EQ(file.Call(OP_ADD_RECORD).error, 0) << value;
        }
        for (int32_t value = 1; value <= kRecords; value += 2) {
            readBack(value);
            put(value, 'b');
            ASSERT_EQ(file.Call(OP_UPDATE_RECORD).error, 0) << value;
        }
        for (int32_t value = 3; value <= kRecords; value += 3) {
            readBack(value);
            ASSERT_EQ(file.Call(OP_DELETE_RECORD).error, 0) << value;
        }
        ASSERT_EQ(file.Call(OP_CLOSE).error, 0);
        ASSERT_EQ(file.Call(OP_OPEN, {kShared}).error, 0);
        int32_t kept = 0;
        for (int32_t value = 1; value <= kRecords; ++value) {
            if (value % 3 == 0) continue;
            ++kept;
            const std::vector<uint8_t> read = readBack(value);
            put(value, value % 2 == 1 ? 'b' : 'a');
            EXPECT_EQ(read, std::vector<uint8_t>(file.Record(), file.Record() + type.Length())) << value;
        }
        EXPECT_EQ(file.Call(OP_COUNT_RECORDS).value, kept);
        EXPECT_EQ(file.Call(OP_CLOSE).error, 0);
    }
}

TEST_F(RecordsTest, IndexesAreOnlyMarkedOutOfDate) {
    const std::string name = CreateTable("index.pwk", HOSTKEY_INDEX);
    Table table(Driver(), name, people_, HOSTKEY_INDEX);
    ASSERT_EQ(table.Open(), 0);
    ASSERT_EQ(table.Add({1, "Ann", "", 5}), 0);
    const uint32_t first = table.Current();
    ASSERT_EQ(table.Add({1, "Ann", "rome", 5}), 0);  // no unique check
    const uint32_t second = table.Current();
    ASSERT_EQ(table.UpdateByNumber(first, {1, "Ann", "oslo", 6}), 0);
    EXPECT_EQ(table.Error(OP_DELETE_RECORD), 0);
    EXPECT_EQ(table.Count(), 1);
    // Until a build they read as their entries stand: none.
    for (int key = 0; key < kKeyCount; ++key) {
        EXPECT_EQ(table.CallKey(OP_COUNT_KEY_ENTRIES, key).value, 0) << "key " << key;
        EXPECT_EQ(table.CallKey(OP_ORDER_KEY, key).error, 0) << "key " << key;
        EXPECT_EQ(table.Error(OP_READ_NEXT), 33) << "key " << key;
        EXPECT_EQ(table.CallKey(OP_READ_BY_KEY, key).error, 35) << "key " << key;
    }
    EXPECT_EQ(table.Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(second)}), 0);
    TableDump dump = CloseAndDump(table, "index.pwk");
    EXPECT_TRUE(dump.keys.empty());
    for (int key = 0; key < kKeyCount; ++key) {
        EXPECT_EQ(dump.statistics[key], (std::pair<uint32_t, uint32_t>{0, first})) << "key " << key;
    }
    EXPECT_EQ(dump.records.size(), 1u);
    EXPECT_EQ(dump.records.count(second), 1u);
}

// A dynamic index (an index without components) is not touched by writes.
TEST_F(RecordsTest, DynamicIndexIsNotTouched) {
    hv::FileDecl decl(people_.type);
    decl.SetName(Path("dyn.pwk") + "\\!T");
    decl.SetFlags(HOSTFILE_CREATE);
    decl.AddKey({"BY_ID", "", {people_.id}, 0});
    decl.AddKey({"DYNAMIC", "", {}, HOSTKEY_INDEX});
    hv::File file(Driver(), decl);
    ASSERT_EQ(file.Call(OP_CREATE).error, 0);
    ASSERT_EQ(file.Call(OP_OPEN, {kShared}).error, 0);
    const Bytes image = ImageOf(people_, {1, "Ann", "rome", 5});
    std::copy(image.begin(), image.end(), file.Record());
    ASSERT_EQ(file.Call(OP_ADD_RECORD).error, 0);
    EXPECT_EQ(file.CallKey(OP_COUNT_KEY_ENTRIES, 0).value, 1);
    // Its entries are made only by a build: it has none yet.
    EXPECT_EQ(file.CallKey(OP_COUNT_KEY_ENTRIES, 1).error, 0);
    EXPECT_EQ(file.CallKey(OP_COUNT_KEY_ENTRIES, 1).value, 0);
    EXPECT_EQ(file.Call(OP_DELETE_RECORD).error, 0);
    EXPECT_EQ(file.Call(OP_CLOSE).error, 0);
}

// A table with the OEM flag stores its strings in the OEM character set; the
// program sees its own, and an update compares in the program's set.
TEST_F(RecordsTest, OemTableStoresOemStrings) {
    const uint8_t oem = HOSTFILE_CREATE | HOSTFILE_OEM;
    const std::string name = CreateTable("oem.pwk", 0, oem);
    Table table(Driver(), name, people_, 0, oem);
    ASSERT_EQ(table.Open(), 0);
    const Person person{1, "Z\xE9", "\xE9t\xE9", 5};  // code page 1252 e acute
    ASSERT_EQ(table.Add(person), 0);
    const uint32_t record = table.Current();
    FaultPlan::Reset();
    EXPECT_EQ(table.UpdateByNumber(record, person), 0);
    EXPECT_EQ(FaultPlan::Writes(), 0u);
    FaultPlan::Reset();
    table.Put({});
    ASSERT_EQ(table.Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)}), 0);
    EXPECT_EQ(table.Get(), person);
    TableDump dump = CloseAndDump(table, "oem.pwk");
    const Bytes& stored = dump.records[record];
    ASSERT_EQ(stored.size(), people_.type.Length());
    EXPECT_EQ(stored[people_.type.Offset(people_.name) + 1], 0x82);  // code page 437 e acute
    EXPECT_EQ(stored[people_.type.Offset(people_.city)], 0x82);
}

// In an OEM table every element of an array of strings is stored in the OEM
// set, whatever the string type, and reads back in the program's.
TEST_F(RecordsTest, OemTableStoresEveryElementOfStringArrays) {
    hv::RecordType type;
    const int id = type.Field("ID", hv::FieldType::Int32);
    hv::FieldOptions three;
    three.dimensions = {3};
    const int fixed = type.Field("S", hv::FieldType::String, 5, three);
    const int terminated = type.Field("C", hv::FieldType::CString, 6, three);
    const int prefixed = type.Field("P", hv::FieldType::PString, 6, three);
    hv::FileDecl decl(type);
    decl.SetName(Path("arrays.pwk") + "\\!T");
    decl.SetFlags(HOSTFILE_CREATE | HOSTFILE_OEM);
    decl.AddKey({"BY_ID", "", {id}, 0});
    hv::File file(Driver(), decl);
    ASSERT_EQ(file.Call(OP_CREATE).error, 0);
    ASSERT_EQ(file.Call(OP_OPEN, {kShared}).error, 0);
    // Code page 1252 e acute (E9) and u umlaut (FC) are 82 and 81 in code page 437.
    const char* texts[3] = {"\xE9t\xE9", "a\xFC", "\xFC\xE9x"};
    const char* oemTexts[3] = {"\x82t\x82", "a\x81", "\x81\x82x"};
    auto element = [&](int field, int e) { return type.Offset(field) + type.Size(field) / 3 * e; };
    auto fill = [&](uint8_t* record, const char* const* strings) {
        std::memset(record, 0, type.Length());
        for (int e = 0; e < 3; ++e) {
            const size_t length = std::strlen(strings[e]);
            std::memset(record + element(fixed, e), ' ', 5);
            std::memcpy(record + element(fixed, e), strings[e], length);
            std::memcpy(record + element(terminated, e), strings[e], length);
            record[element(prefixed, e)] = static_cast<uint8_t>(length);
            std::memcpy(record + element(prefixed, e) + 1, strings[e], length);
        }
    };
    fill(file.Record(), texts);
    const Bytes program(file.Record(), file.Record() + type.Length());
    ASSERT_EQ(file.Call(OP_ADD_RECORD).error, 0);
    const uint32_t record = static_cast<uint32_t>(file.Call(OP_CURRENT_NUMBER).value);
    uint32_t table = 0;
    for (uint8_t byte : file.Block()->tableNumber) table = table << 8 | byte;
    std::memset(file.Record(), 0, type.Length());
    ASSERT_EQ(file.Call(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)}).error, 0);
    EXPECT_EQ(Bytes(file.Record(), file.Record() + type.Length()), program);
    ASSERT_EQ(file.Call(OP_CLOSE).error, 0);

    Bytes stored(type.Length());
    fill(stored.data(), oemTexts);
    std::memcpy(stored.data() + type.Offset(id), program.data() + type.Offset(id), 4);
    EXPECT_EQ(DumpTable(Path("arrays.pwk"), table).records[record], stored);
}

TEST_F(RecordsTest, BatchedWritesCommitAtTheEndOfTheBatch) {
    Table& table = OpenTable("batch.pwk");
    FaultPlan::Reset();
    ASSERT_EQ(table.Error(OP_BEGIN_BATCH), 0);
    for (int32_t id = 1; id <= 20; ++id) ASSERT_EQ(table.Add({id, "N", "c" + std::to_string(id), 1}), 0);
    EXPECT_EQ(FaultPlan::Writes(), 0u);
    ASSERT_EQ(table.Error(OP_END_BATCH), 0);
    EXPECT_GT(FaultPlan::Writes(), 0u);
    FaultPlan::Reset();
    EXPECT_EQ(table.Add({21, "N", "c21", 1}), 0);
    EXPECT_GT(FaultPlan::Writes(), 0u);
    FaultPlan::Reset();
    EXPECT_EQ(table.Count(), 21);
}

// A batch limit: the program's command that sets it (null for the default)
// and the limit that follows.
struct BatchLimit {
    const char* command;
    uint32_t limit;
};

// Batched adds wait for their commit while the file has fewer dirty pages
// than its limit: 40 by default, or what the program chose. The adds are
// scattered over a table of many leaves, so that each changes a few pages
// more, and the last add that waited left the file just below the limit.
TEST_F(RecordsTest, BatchedWritesCommitWhenTheFileReachesItsDirtyPageLimit) {
    const BatchLimit cases[] = {{nullptr, 40}, {"BATCHPAGES=70", 70}};
    for (const auto& limits : cases) {
        SCOPED_TRACE(limits.limit);
        Table& table = OpenTable("pages" + std::to_string(limits.limit) + ".pwk");
        ASSERT_EQ(table.Error(OP_BEGIN_BATCH), 0);
        for (int32_t id = 0; id < 3000; ++id)
            ASSERT_EQ(table.Add({2 * id, "N" + std::to_string(id * 7919 % 3000), "", 1}), 0);
        ASSERT_EQ(table.Error(OP_END_BATCH), 0);
        if (limits.command != nullptr) {
            ASSERT_EQ(table.File().Call(OP_COMMAND, {}, {limits.command}).text.value_or(""), "40");
        }
        const pwk::PwkFile& file = *table.File().Block()->file;
        ASSERT_EQ(table.Error(OP_BEGIN_BATCH), 0);
        FaultPlan::Reset();
        uint32_t lastWaiting = 0;
        int32_t added = 0;
        for (; added < 1000; ++added) {
            const int32_t scattered = added * 7919 % 3000;
            ASSERT_EQ(table.Add({2 * scattered + 1, "M" + std::to_string(scattered), "", 2}), 0);
            if (FaultPlan::Writes() != 0) break;
            lastWaiting = file.dirtyCount;
            ASSERT_LT(lastWaiting, limits.limit) << "a batch beyond the limit did not commit";
        }
        EXPECT_LT(added, 1000) << "no commit";
        EXPECT_GE(lastWaiting + 8, limits.limit) << "committed before the limit";
        EXPECT_EQ(file.dirtyCount, 0u);
        ASSERT_EQ(table.Error(OP_END_BATCH), 0);
        FaultPlan::Reset();
        EXPECT_EQ(table.Count(), 3000 + added + 1);
    }
}

// The 5000 operations of the default limit (any operation counts) wait for
// their commit, the 5001st commits; a program's higher limit is obeyed.
TEST_F(RecordsTest, BatchedWritesCommitAfterTheFilesOperationLimit) {
    const BatchLimit cases[] = {{nullptr, 5000}, {"BATCHOPS=7000", 7000}};
    for (const auto& limits : cases) {
        SCOPED_TRACE(limits.limit);
        Table& table = OpenTable("ops" + std::to_string(limits.limit) + ".pwk");
        if (limits.command != nullptr) {
            ASSERT_EQ(table.File().Call(OP_COMMAND, {}, {limits.command}).text.value_or(""), "5000");
        }
        ASSERT_EQ(table.Error(OP_BEGIN_BATCH), 0);
        FaultPlan::Reset();
        ASSERT_EQ(table.Add({1, "N", "c", 1}), 0);
        for (uint32_t operation = 2; operation <= limits.limit; ++operation) {
            ASSERT_EQ(table.Count(), 1);
            ASSERT_EQ(FaultPlan::Writes(), 0u) << "committed at operation " << operation;
        }
        ASSERT_EQ(table.Count(), 1);
        EXPECT_GT(FaultPlan::Writes(), 0u) << "the operation after the limit commits";
        ASSERT_EQ(table.Error(OP_END_BATCH), 0);
        FaultPlan::Reset();
    }
}

TEST_F(RecordsTest, RecordOperationsNeedAnOpenTableWithARecordBuffer) {
    const std::string name = CreateTable("nobuf.pwk");
    Table closed(Driver(), name, people_);
    EXPECT_EQ(closed.Add({1, "Ann", "rome", 5}), 37);
    EXPECT_EQ(closed.Error(OP_DELETE_RECORD), 37);
    EXPECT_EQ(closed.Error(OP_COUNT_RECORDS), 37);
    EXPECT_EQ(closed.Call(OP_COUNT_EXCEEDS, {0}).error, 0);

    // Declared without a record length: the table's layout comes from the
    // file, but the program's buffer does not hold a record of it.
    Table bare(Driver(), name, people_);
    bare.File().Decl().SetRecordLength(0);
    ASSERT_EQ(bare.Open(), 0);
    EXPECT_EQ(bare.Error(OP_ADD_RECORD), 80);
    EXPECT_EQ(bare.Error(OP_ADD_WITHOUT_KEYS), 80);
    EXPECT_EQ(bare.Error(OP_UPDATE_BY_NUMBER, {1}), 80);
    EXPECT_EQ(bare.Error(OP_TEST_DUPLICATE), 80);
    EXPECT_EQ(bare.CallKey(OP_TEST_DUPLICATE_KEY, kById).error, 80);
    EXPECT_EQ(bare.Error(OP_DELETE_RECORD), 33);  // needs no buffer: there is no current record
    EXPECT_EQ(bare.Error(OP_COUNT_RECORDS), 0);
}

// A record read with a hold by one control block cannot be updated (5) or
// deleted (33) by another of the same process until the hold ends.
TEST_F(RecordsTest, HoldsConflictBetweenControlBlocksOfOneProcess) {
    const std::string name = CreateTable("hold.pwk");
    Table holder(Driver(), name, people_);
    Table other(Driver(), name, people_);
    ASSERT_EQ(holder.Open(), 0);
    ASSERT_EQ(other.Open(), 0);
    ASSERT_EQ(holder.Add({1, "Ann", "rome", 5}), 0);
    const intptr_t record = holder.Current();

    const auto holdIt = [&] {
        ASSERT_EQ(holder.Error(OP_REQUEST_HOLD), 0);
        ASSERT_EQ(holder.Error(OP_READ_BY_NUMBER, {record}), 0);
    };
    holdIt();
    EXPECT_EQ(other.UpdateByNumber(record, {1, "Ann", "oslo", 5}), 5);
    EXPECT_EQ(other.Error(OP_DELETE_RECORD), 33);
    // The holder's own update does not wait for itself, and ends the hold.
    holder.Put({1, "Ann", "lima", 5});
    EXPECT_EQ(holder.Error(OP_UPDATE_RECORD), 0);
    EXPECT_EQ(other.UpdateByNumber(record, {1, "Ann", "oslo", 6}), 0);

    holdIt();
    EXPECT_EQ(other.Error(OP_DELETE_RECORD), 33);
    ASSERT_EQ(holder.Error(OP_RELEASE_HOLD), 0);
    EXPECT_EQ(holder.Current(), static_cast<uint32_t>(record));  // the current record stays
    EXPECT_EQ(other.Error(OP_DELETE_RECORD), 0);
    EXPECT_EQ(holder.Count(), 0);
}

hv::Driver& ChildDriver() {
    static hv::Driver driver;
    if (!driver.Loaded()) driver.Load(hv::Driver::DefaultPath());
    return driver;
}

// args: table name, record number. 0 when the record is held: update 5 and
// delete 33; otherwise 100 + the update's error.
PWK_CHILD(ChangeHeldRecord) {
    People people;
    Table table(ChildDriver(), args[0], people);
    if (const int32_t error = table.Open()) return 200 + error;
    const int32_t update = table.UpdateByNumber(static_cast<uint32_t>(std::stoul(args[1])), {1, "X", "x", 1});
    const int32_t remove = table.Error(OP_DELETE_RECORD);
    table.Close();
    return update == 5 && remove == 33 ? 0 : 100 + update;
}

// args: table name, record number. Rewrites the record; the update's error.
PWK_CHILD(ChangeRecord) {
    People people;
    Table table(ChildDriver(), args[0], people);
    if (const int32_t error = table.Open()) return 200 + error;
    const int32_t update =
        table.UpdateByNumber(static_cast<uint32_t>(std::stoul(args[1])), {1, "Kid", "kiev", 2});
    table.Close();
    return update;
}

TEST_F(RecordsTest, HoldsConflictBetweenProcesses) {
    const std::string name = CreateTable("phold.pwk");
    Table holder(Driver(), name, people_);
    ASSERT_EQ(holder.Open(), 0);
    ASSERT_EQ(holder.Add({1, "Ann", "rome", 5}), 0);
    const intptr_t record = holder.Current();
    ASSERT_EQ(holder.Error(OP_REQUEST_HOLD), 0);
    ASSERT_EQ(holder.Error(OP_READ_BY_NUMBER, {record}), 0);
    EXPECT_EQ(pwk::test::RunChild("ChangeHeldRecord", {name, std::to_string(record)}), 0);
    ASSERT_EQ(holder.Error(OP_RELEASE_HOLD), 0);
    EXPECT_EQ(pwk::test::RunChild("ChangeRecord", {name, std::to_string(record)}), 0);
    EXPECT_EQ(holder.Count(), 1);
}

// A watched read remembers the record: an update after another process
// changed it gives 89; without a watch the update overwrites.
TEST_F(RecordsTest, WatchedUpdateAfterAnotherProcessChangedTheRecord) {
    const std::string name = CreateTable("watch.pwk");
    Table table(Driver(), name, people_);
    ASSERT_EQ(table.Open(), 0);
    ASSERT_EQ(table.Add({1, "Ann", "rome", 5}), 0);
    const intptr_t record = table.Current();

    ASSERT_EQ(table.Error(OP_REQUEST_WATCH), 0);
    ASSERT_EQ(table.Error(OP_READ_BY_NUMBER, {record}), 0);
    ASSERT_EQ(pwk::test::RunChild("ChangeRecord", {name, std::to_string(record)}), 0);
    table.Put({1, "Ann", "oslo", 5});
    EXPECT_EQ(table.Error(OP_UPDATE_RECORD), 89);

    // A watched read that nobody disturbs updates.
    ASSERT_EQ(table.Error(OP_REQUEST_WATCH), 0);
    ASSERT_EQ(table.Error(OP_READ_BY_NUMBER, {record}), 0);
    EXPECT_EQ(table.Get(), (Person{1, "Kid", "kiev", 2}));
    table.Put({1, "Ann", "oslo", 5});
    EXPECT_EQ(table.Error(OP_UPDATE_RECORD), 0);

    // Without a watch another process's change is overwritten.
    ASSERT_EQ(table.Error(OP_READ_BY_NUMBER, {record}), 0);
    ASSERT_EQ(pwk::test::RunChild("ChangeRecord", {name, std::to_string(record)}), 0);
    table.Put({1, "Ann", "lima", 5});
    EXPECT_EQ(table.Error(OP_UPDATE_RECORD), 0);
    ASSERT_EQ(table.Error(OP_READ_BY_NUMBER, {record}), 0);
    EXPECT_EQ(table.Get(), (Person{1, "Ann", "lima", 5}));
}

// A key whose statistics record is gone counts 0; an index whose statistics
// record is gone gets a fresh record when it is next marked out of date; an
// add to a table whose own statistics record is gone (removed elsewhere)
// fails with 5 and leaves nothing of the table.
TEST_F(RecordsTest, MissingStatisticsRecords) {
    const std::string name = CreateTable("stats.pwk");
    uint32_t number = 0;
    {
        Table table(Driver(), name, people_);
        ASSERT_EQ(table.Open(), 0);
        ASSERT_EQ(table.Add({1, "Ann", "rome", 5}), 0);
        number = table.TableNumber();
        ASSERT_EQ(table.Close(), 0);
    }
    RemoveStatistics(Path("stats.pwk"), number, kByCity);
    {
        Table table(Driver(), name, people_);
        ASSERT_EQ(table.Open(), 0);
        const hv::Result count = table.CallKey(OP_COUNT_KEY_ENTRIES, kByCity);
        EXPECT_EQ(count.error, 0);
        EXPECT_EQ(count.value, 0);
        ASSERT_EQ(table.Close(), 0);
    }
    const std::string indexes = CreateTable("stats-index.pwk", HOSTKEY_INDEX);
    uint32_t indexTable = 0;
    {
        Table table(Driver(), indexes, people_, HOSTKEY_INDEX);
        ASSERT_EQ(table.Open(), 0);
        indexTable = table.TableNumber();
        ASSERT_EQ(table.Close(), 0);
    }
    RemoveStatistics(Path("stats-index.pwk"), indexTable, kByCity);
    uint32_t added = 0;
    {
        Table table(Driver(), indexes, people_, HOSTKEY_INDEX);
        ASSERT_EQ(table.Open(), 0);
        ASSERT_EQ(table.Add({2, "Bob", "oslo", 6}), 0);
        added = table.Current();
        ASSERT_EQ(table.Close(), 0);
    }
    TableDump dump = DumpTable(Path("stats-index.pwk"), indexTable);
    EXPECT_EQ(dump.statistics[kByCity], (std::pair<uint32_t, uint32_t>{0, added}));
    EXPECT_EQ(dump.statistics[kById], (std::pair<uint32_t, uint32_t>{0, added}));

    RemoveStatistics(Path("stats.pwk"), number, kTableStatistics);
    {
        Table table(Driver(), name, people_);
        ASSERT_EQ(table.Open(), 0);
        EXPECT_EQ(table.Count(), 0);
        EXPECT_EQ(table.Add({3, "Cy", "lima", 7}), 5);
        EXPECT_EQ(table.Current(), 0u);
        ASSERT_EQ(table.Close(), 0);
    }
    dump = DumpTable(Path("stats.pwk"), number);
    EXPECT_TRUE(dump.records.empty());
    EXPECT_TRUE(dump.keys.empty());
    EXPECT_TRUE(dump.statistics.empty());
}

// A table whose one record is stored with a value of the wrong length, as
// only damage leaves it.
class DamagedRecord : public RecordsTest {
protected:
    void Damage(const std::string& leaf) {
        name = CreateTable(leaf);
        {
            Table table(Driver(), name, people_);
            ASSERT_EQ(table.Open(), 0);
            ASSERT_EQ(table.Add({1, "Ann", "rome", 5}), 0);
            record = table.Current();
            number = table.TableNumber();
            ASSERT_EQ(table.Close(), 0);
        }
        ReplaceRecordValue(Path(leaf), number, record, Bytes(7, 'x'));
    }
    std::string name;
    uint32_t number = 0;  // the table's
    uint32_t record = 0;
};

// A stored record of the wrong length is damage: the update stops with an
// internal error instead of reading or writing past it, and the table refuses
// further work until it is closed.
TEST_F(DamagedRecord, StoredRecordOfTheWrongLengthIsAnInternalError) {
    ASSERT_NO_FATAL_FAILURE(Damage("short.pwk"));
    Table table(Driver(), name, people_);
    ASSERT_EQ(table.Open(), 0);
    table.Put({1, "Ann", "oslo", 5});
    const hv::Result result = table.Call(OP_UPDATE_BY_NUMBER, {static_cast<intptr_t>(record)});
    EXPECT_EQ(result.error, 90);
    EXPECT_EQ(result.fileErrorCode, "2560");
    EXPECT_EQ(table.Error(OP_DELETE_RECORD), 90);
    EXPECT_EQ(table.Close(), 0);
}

// An internal error on one block takes back the changes of the failing call
// only: the adds another block batched on the same file were acknowledged and
// stay, through the failing call (a read or an update of a damaged record),
// the calls refused after it, its close, and a reopen.
TEST_F(DamagedRecord, InternalErrorOnOneBlockKeepsAnotherBlocksBatchedAdds) {
    ASSERT_NO_FATAL_FAILURE(Damage("shared.pwk"));

    Table batching(Driver(), name, people_);
    ASSERT_EQ(batching.Open(), 0);
    ASSERT_EQ(batching.Error(OP_BEGIN_BATCH), 0);
    ASSERT_EQ(batching.Error(OP_LOCK_TABLE), 0);
    int32_t id = 10;
    auto addFive = [&] {
        for (int i = 0; i < 5; ++i, ++id)
            ASSERT_EQ(batching.Add({id, "Batched", "c" + std::to_string(id), 2}), 0);
    };
    const struct {
        int32_t operation;
        const char* code;
    } failures[] = {{OP_READ_BY_NUMBER, "2580"}, {OP_UPDATE_BY_NUMBER, "2560"}};
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.code);
        addFive();
        Table failing(Driver(), name, people_);
        ASSERT_EQ(failing.Open(), 0);
        failing.Put({1, "Changed", "oslo", 3});
        const hv::Result result = failing.Call(failure.operation, {static_cast<intptr_t>(record)});
        EXPECT_EQ(result.error, 90);
        EXPECT_EQ(result.fileErrorCode, failure.code);
        EXPECT_EQ(failing.Error(OP_COUNT_RECORDS), 90) << "refused";
        addFive();
        EXPECT_EQ(failing.Close(), 0);
        EXPECT_EQ(batching.Count(), id - 10 + 1);
        // The close gave up no lock of the file's handle: the table lock of
        // the batching block still holds against every other process.
        pwk::PwkFile probe;
        ASSERT_EQ(probe.Open(Path("shared.pwk").c_str(), kShared, nullptr), 0u);
        probe.EndOperation();
        EXPECT_NE(probe.Hold(number), 0u) << "the table lock was released";
    }
    ASSERT_EQ(batching.Error(OP_END_BATCH), 0);
    ASSERT_EQ(batching.Close(), 0);

    Table reopened(Driver(), name, people_);
    ASSERT_EQ(reopened.Open(), 0);
    EXPECT_EQ(reopened.Count(), 21);
    for (int32_t added = 10; added < id; ++added) {
        reopened.Put({added, "", "", 0});
        EXPECT_EQ(reopened.CallKey(OP_READ_BY_KEY, kById).error, 0) << added;
    }
    EXPECT_EQ(reopened.Close(), 0);
}

}  // namespace
}  // namespace records_test
