// Reading records as a program does: positioning, reading forwards and
// backwards in record order and in the order of unique, duplicate and
// descending keys, the end tests and the skip, direct reads, saved positions,
// and the wait for a record that another control block or process holds.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "storage/commit.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "support/child_process.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "tables/entry_layout.h"
#include "tables_navigation/items.h"

namespace {

using namespace navigation_test;

// The table holds IDs 10..80 added in a scrambled order, so that record order,
// the order of ID and the order of GROUP all differ.
struct Row {
    int32_t id;
    int16_t group;
};
constexpr Row kRows[] = {{50, 2}, {20, 2}, {80, 2}, {10, 1}, {60, 1}, {30, 1}, {70, 3}, {40, 3}};
const std::vector<int32_t> kRecordOrder = {50, 20, 80, 10, 60, 30, 70, 40};
const std::vector<int32_t> kIdOrder = {10, 20, 30, 40, 50, 60, 70, 80};
// Within one group, ascending record number.
const std::vector<int32_t> kGroupOrder = {10, 60, 30, 50, 20, 80, 70, 40};

std::vector<int32_t> Reversed(std::vector<int32_t> ids) { return {ids.rbegin(), ids.rend()}; }

class Navigation : public LoadedDriver {
protected:
    void SetUp() override {
        LoadedDriver::SetUp();
        name_ = dir_.File("items.pwk") + "\\!ITEMS";
        ASSERT_EQ(CreateItems(Driver(), item_, name_), 0);
        items_ = Open();
        for (const Row& row : kRows) numbers_.push_back(items_->Add(row.id, row.group));
    }
    std::unique_ptr<Items> Open() {
        auto items = std::make_unique<Items>(Driver(), item_, name_);
        EXPECT_EQ(items->Error(OP_OPEN, {kShared}), 0);
        return items;
    }
    // The record number of the row with the ID.
    uint32_t NumberOf(int32_t id) const {
        for (size_t i = 0; i < numbers_.size(); ++i) {
            if (kRows[i].id == id) return numbers_[i];
        }
        return 0;
    }
    // The same as an argument slot.
    intptr_t Slot(int32_t id) const { return static_cast<intptr_t>(NumberOf(id)); }
    void Delete(int32_t id) {
        ASSERT_EQ(items_->Read(OP_READ_BY_NUMBER, {Slot(id)}), id);
        ASSERT_EQ(items_->Error(OP_DELETE_RECORD), 0);
    }

    pwk::test::TempDir dir_;
    ItemType item_;
    std::string name_;
    std::unique_ptr<Items> items_;
    std::vector<uint32_t> numbers_;
};

// ------------------------------------------------------------------ sequential reading

TEST_F(Navigation, BothDirectionsInRecordAndKeyOrder) {
    struct Case {
        const char* what;
        int key;  // -1: record order
        std::vector<int32_t> forwards;
    } cases[] = {
        {"record order", -1, kRecordOrder},
        {"unique key", kById, kIdOrder},
        {"duplicate key", kByGroup, kGroupOrder},
        {"descending key", kByIdDown, Reversed(kIdOrder)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto order = [&] {
            if (c.key < 0) {
                ASSERT_EQ(items_->Error(OP_ORDER_RECORDS), 0);
            } else {
                ASSERT_EQ(items_->KeyError(OP_ORDER_KEY, c.key), 0);
            }
        };
        order();
        EXPECT_EQ(items_->Walk(OP_READ_NEXT), c.forwards);
        order();
        EXPECT_EQ(items_->Walk(OP_READ_PREVIOUS), Reversed(c.forwards));
        // Turning round in the middle reads the neighbours of the current record.
        order();
        for (int i = 0; i < 3; ++i) items_->Read(OP_READ_NEXT);
        EXPECT_EQ(items_->Read(OP_READ_PREVIOUS), c.forwards[1]);
        EXPECT_EQ(items_->Read(OP_READ_NEXT), c.forwards[2]);
        // The current key names the order.
        EXPECT_EQ(items_->Value(OP_CURRENT_KEY), c.key + 1);
    }
}

TEST_F(Navigation, ReadingBeforeAnyPositioningStartsInRecordOrder) {
    {
        std::unique_ptr<Items> fresh = Open();
        EXPECT_EQ(fresh->Value(OP_TEST_END), 0);
        EXPECT_EQ(fresh->Walk(OP_READ_NEXT), kRecordOrder);
    }
    std::unique_ptr<Items> fresh = Open();
    EXPECT_EQ(fresh->Walk(OP_READ_PREVIOUS), Reversed(kRecordOrder));
}

TEST_F(Navigation, RecordNumberThatNoLongerExists) {
    Delete(80);
    const intptr_t gone = Slot(80);
    struct Case {
        const char* what;
        intptr_t record;
        int32_t operation;
        std::vector<int32_t> expected;
    } cases[] = {
        {"next reads the next higher", gone, OP_READ_NEXT, {10, 60, 30, 70, 40}},
        {"previous reads the next lower", gone, OP_READ_PREVIOUS, {20, 50}},
        {"next beyond the last reads the last", Slot(40) + 1000, OP_READ_NEXT, {40}},
        {"previous below the first reads the last",
         Slot(50) - 1,
         OP_READ_PREVIOUS,
         {40, 70, 30, 60, 10, 20, 50}},
        {"an existing number reads that record", Slot(10), OP_READ_NEXT, {10, 60, 30, 70, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(items_->Error(OP_ORDER_RECORDS_AT, {c.record}), 0);
        EXPECT_EQ(items_->Walk(c.operation), c.expected);
    }
}

TEST_F(Navigation, LocateByValueInDuplicateKey) {
    struct Case {
        const char* what;
        int16_t group;
        int32_t operation;
        int32_t expected;
    } cases[] = {
        {"next: lowest record number of the value", 2, OP_READ_NEXT, 50},
        {"previous: highest record number of the value", 2, OP_READ_PREVIOUS, 80},
        {"next: absent value gives the first above", 0, OP_READ_NEXT, 10},
        {"previous: absent value gives the last below", 4, OP_READ_PREVIOUS, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        items_->Set(0, c.group);
        ASSERT_EQ(items_->KeyError(OP_LOCATE_THEN_KEY, kByGroup), 0);
        EXPECT_EQ(items_->Read(c.operation), c.expected);
    }
    // The reads after the located one continue in key order.
    items_->Set(0, 2);
    ASSERT_EQ(items_->KeyError(OP_LOCATE_THEN_KEY, kByGroup), 0);
    EXPECT_EQ(items_->Walk(OP_READ_NEXT), (std::vector<int32_t>{50, 20, 80, 70, 40}));
}

TEST_F(Navigation, LocateByValueThenRecordOrder) {
    struct Case {
        int32_t id;
        int32_t operation;
        std::vector<int32_t> expected;
    } cases[] = {
        {60, OP_READ_NEXT, {60, 30, 70, 40}},
        {55, OP_READ_NEXT, {60, 30, 70, 40}},
        {55, OP_READ_PREVIOUS, {50}},
        {90, OP_READ_NEXT, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        items_->Set(c.id, 0);
        ASSERT_EQ(items_->KeyError(OP_LOCATE_THEN_RECORDS, kById), 0);
        EXPECT_EQ(items_->Walk(c.operation), c.expected);
        EXPECT_EQ(items_->Value(OP_CURRENT_KEY), 0);
    }
}

TEST_F(Navigation, KeyOrderAtRecordAndAtValue) {
    // 46: at the key entry of a record number.
    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY_AT_RECORD, kByGroup, {Slot(30)}), 0);
    EXPECT_EQ(items_->Walk(OP_READ_NEXT), (std::vector<int32_t>{30, 50, 20, 80, 70, 40}));
    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY_AT_RECORD, kByGroup, {0}), 0);
    EXPECT_EQ(items_->Walk(OP_READ_PREVIOUS), Reversed(kGroupOrder));
    // 47: at a key value and record number.
    items_->Set(0, 2);
    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY_AT_VALUE, kByGroup, {Slot(20)}), 0);
    EXPECT_EQ(items_->Walk(OP_READ_NEXT), (std::vector<int32_t>{20, 80, 70, 40}));
}

TEST_F(Navigation, SkipFromKeyOfRecordIgnoresAStaleBuffer) {
    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY_AT_RECORD, kById, {Slot(30)}), 0);
    // The buffer holds another record's values: the skip moves from record 30.
    items_->Set(70, 3);
    ASSERT_EQ(items_->Error(OP_SKIP_RECORDS, {1}), 0);
    EXPECT_EQ(items_->Read(OP_READ_NEXT), 40);
}

TEST_F(Navigation, EndTestsLeaveThePosition) {
    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY, kById), 0);
    EXPECT_EQ(items_->Value(OP_TEST_END), 0);
    ASSERT_EQ(items_->Read(OP_READ_NEXT), 10);
    EXPECT_EQ(items_->Value(OP_TEST_BEGINNING), 1);
    EXPECT_EQ(items_->Value(OP_TEST_BEGINNING), 1);
    EXPECT_EQ(items_->Read(OP_READ_NEXT), 20);
    for (size_t i = 2; i < kIdOrder.size(); ++i) ASSERT_EQ(items_->Read(OP_READ_NEXT), kIdOrder[i]);
    EXPECT_EQ(items_->Value(OP_TEST_END), 1);
    EXPECT_EQ(items_->Value(OP_TEST_END), 1);
    EXPECT_EQ(items_->Value(OP_TEST_BEGINNING), 0);
    EXPECT_EQ(items_->Read(OP_READ_PREVIOUS), 70);
}

TEST_F(Navigation, SkipStopsAtTheFirstFailure) {
    ASSERT_EQ(items_->Error(OP_ORDER_RECORDS), 0);
    // At the fourth-last record.
    for (size_t i = 0; i + 3 < kRecordOrder.size(); ++i) items_->Read(OP_READ_NEXT);
    ASSERT_EQ(items_->Id(), 60);
    EXPECT_EQ(items_->Error(OP_SKIP_RECORDS, {5}), 0);
    // Three moves: the position is the last record, which was not read.
    EXPECT_EQ(items_->Id(), 60);
    EXPECT_EQ(items_->Read(OP_READ_NEXT), Failed(33));
    EXPECT_EQ(items_->Read(OP_READ_PREVIOUS), 70);
    // Backwards: six moves from 70 back to the first record, then the failure.
    EXPECT_EQ(items_->Error(OP_SKIP_RECORDS, {-10}), 0);
    EXPECT_EQ(items_->Read(OP_READ_NEXT), 20);
}

// ------------------------------------------------------------------ direct reads and positions

TEST_F(Navigation, DirectReads) {
    EXPECT_EQ(items_->Read(OP_READ_BY_NUMBER, {Slot(30)}), 30);
    EXPECT_EQ(items_->Current(), NumberOf(30));
    EXPECT_EQ(items_->ReadKey(OP_READ_BY_NUMBER_KEY, kById, {Slot(70)}), 70);
    EXPECT_EQ(items_->Read(OP_READ_BY_NUMBER, {0}), Failed(35));
    EXPECT_EQ(items_->Current(), 0u);
    items_->Set(40, 0);
    EXPECT_EQ(items_->ReadKey(OP_READ_BY_KEY, kById), 40);
    items_->Set(0, 1);
    EXPECT_EQ(items_->ReadKey(OP_READ_BY_KEY, kByGroup), 10) << "lowest record number of the value";
    items_->Set(45, 4);
    EXPECT_EQ(items_->ReadKey(OP_READ_BY_KEY, kById), Failed(35));
    EXPECT_EQ(items_->ReadKey(OP_READ_BY_KEY, kByGroup), Failed(35));
    // Direct reads leave the position alone.
    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY, kById), 0);
    ASSERT_EQ(items_->Read(OP_READ_NEXT), 10);
    ASSERT_EQ(items_->Read(OP_READ_BY_NUMBER, {Slot(70)}), 70);
    EXPECT_EQ(items_->Read(OP_READ_NEXT), 20);
}

TEST_F(Navigation, FilePositions) {
    ASSERT_EQ(items_->Read(OP_READ_BY_NUMBER, {Slot(10)}), 10);
    const hv::Result position = items_->Call(OP_GET_POSITION);
    ASSERT_EQ(position.error, 0);
    ASSERT_TRUE(position.text.has_value());
    ASSERT_EQ(position.text->size(), 4u);
    ASSERT_EQ(items_->Read(OP_READ_BY_NUMBER, {Slot(70)}), 70);
    EXPECT_EQ(items_->Read(OP_READ_BY_POSITION, {}, {*position.text}), 10);
    ASSERT_EQ(items_->Error(OP_ORDER_RECORDS_FROM_POSITION, {}, {*position.text}), 0);
    EXPECT_EQ(items_->Walk(OP_READ_NEXT), (std::vector<int32_t>{10, 60, 30, 70, 40}));
}

TEST_F(Navigation, KeyPositions) {
    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY, kByGroup), 0);
    for (int i = 0; i < 4; ++i) items_->Read(OP_READ_NEXT);
    ASSERT_EQ(items_->Id(), 50);
    const hv::Result position = items_->CallKey(OP_GET_KEY_POSITION, kByGroup);
    ASSERT_EQ(position.error, 0);
    ASSERT_TRUE(position.text.has_value());
    EXPECT_EQ(position.text->size(), 4u + 2u);
    const std::string saved = *position.text;

    // Given back to 64 after other reads: the next read returns that record
    // again and the reads after it continue in key order.
    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY, kById), 0);
    ASSERT_EQ(items_->Read(OP_READ_NEXT), 10);
    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY_FROM_POSITION, kByGroup, {}, {saved}), 0);
    EXPECT_EQ(items_->Walk(OP_READ_NEXT), (std::vector<int32_t>{50, 20, 80, 70, 40}));
    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY_FROM_POSITION, kByGroup, {}, {saved}), 0);
    EXPECT_EQ(items_->Walk(OP_READ_PREVIOUS), (std::vector<int32_t>{50, 30, 60, 10}));

    // 67 reads the record while its key value is the one saved, then 35.
    EXPECT_EQ(items_->ReadKey(OP_READ_BY_KEY_POSITION, kByGroup, {}, {saved}), 50);
    items_->Set(50, 3);
    ASSERT_EQ(items_->Error(OP_UPDATE_RECORD), 0);
    EXPECT_EQ(items_->ReadKey(OP_READ_BY_KEY_POSITION, kByGroup, {}, {saved}), Failed(35));
}

TEST_F(Navigation, ShortPositionStringsGiveNotFound) {
    ASSERT_EQ(items_->Read(OP_READ_BY_NUMBER, {Slot(10)}), 10);
    const std::string file = *items_->Call(OP_GET_POSITION).text;
    const std::string key = *items_->CallKey(OP_GET_KEY_POSITION, kById).text;
    ASSERT_EQ(key.size(), 8u);
    for (size_t cut = 0; cut < file.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::string shortFile = file.substr(0, cut);
        EXPECT_EQ(items_->Error(OP_ORDER_RECORDS_FROM_POSITION, {}, {shortFile}), 35);
        EXPECT_EQ(items_->Error(OP_READ_BY_POSITION, {}, {shortFile}), 35);
    }
    for (size_t cut = 0; cut < key.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::string shortKey = key.substr(0, cut);
        EXPECT_EQ(items_->KeyError(OP_ORDER_KEY_FROM_POSITION, kById, {}, {shortKey}), 35);
        EXPECT_EQ(items_->KeyError(OP_READ_BY_KEY_POSITION, kById, {}, {shortKey}), 35);
    }
}

TEST_F(Navigation, NoMemoRequestLeavesTheMemoUnread) {
    hv::RecordType type;
    const int id = type.Field("ID", hv::FieldType::Int32);
    hv::FileDecl decl(type);
    decl.SetName(dir_.File("notes.pwk") + "\\!NOTES");
    decl.SetFlags(HOSTFILE_CREATE);
    decl.AddKey({"BY_ID", "", {id}, 0});
    decl.AddMemo({"NOTE", "", 16, 0});
    hv::File notes(Driver(), decl);
    ASSERT_EQ(notes.Call(OP_CREATE).error, 0);
    ASSERT_EQ(notes.Call(OP_OPEN, {kShared}).error, 0);
    auto memo = [&] { return std::string(reinterpret_cast<const char*>(decl.Memo(0)->buffer), 5); };
    for (int32_t value : {1, 2}) {
        std::memcpy(notes.Record() + type.Offset(id), &value, sizeof value);
        std::string text = value == 1 ? "first" : "other";
        text.resize(16, ' ');
        std::memcpy(decl.Memo(0)->buffer, text.data(), text.size());
        ASSERT_EQ(notes.Call(OP_ADD_RECORD).error, 0);
    }
    ASSERT_EQ(notes.CallKey(OP_ORDER_KEY, 0).error, 0);
    ASSERT_EQ(notes.Call(OP_READ_NEXT).error, 0);
    EXPECT_EQ(memo(), "first");
    // The request applies to the next read only.
    ASSERT_EQ(notes.Call(OP_REQUEST_NO_MEMOS).error, 0);
    ASSERT_EQ(notes.Call(OP_READ_NEXT).error, 0);
    EXPECT_EQ(memo(), "first");
    ASSERT_EQ(notes.Call(OP_READ_PREVIOUS).error, 0);
    ASSERT_EQ(notes.Call(OP_READ_NEXT).error, 0);
    EXPECT_EQ(memo(), "other");
    EXPECT_EQ(notes.Call(OP_CLOSE).error, 0);
}

// ------------------------------------------------------------------ damage

// Changes the file behind the driver's back in one commit, as only a damaged
// or half-repaired file is changed.
void ChangeBehindTheDriver(const std::string& path, const std::function<void(pwk::PwkFile&)>& change) {
    pwk::PwkFile file;
    ASSERT_EQ(file.Open(path.c_str(), 0x42, nullptr), 0u);
    file.EnterWriteMode();
    change(file);
    ASSERT_EQ(pwk::Commit(file), 0u);
    file.Close();
}

// Removes the data record of a record number, leaving its key entries.
void RemoveDataRecord(const std::string& path, const uint8_t table[4], uint32_t record) {
    ChangeBehindTheDriver(path, [&](pwk::PwkFile& file) {
        uint8_t raw[4];
        pwk::NativeToRaw(record, raw);
        pwk::TreeEntry* data = pwk::FindDataRecord(file, table, raw);
        ASSERT_NE(data, nullptr);
        pwk::DeleteEntry(file, data);
    });
}

TEST_F(Navigation, KeyEntryWithoutDataRecordIsSkipped) {
    uint8_t table[4];
    std::memcpy(table, items_->Block()->tableNumber, 4);
    ASSERT_EQ(items_->Error(OP_CLOSE), 0);
    items_.reset();
    RemoveDataRecord(dir_.File("items.pwk"), table, NumberOf(30));
    RemoveDataRecord(dir_.File("items.pwk"), table, NumberOf(80));
    items_ = Open();
    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY, kById), 0);
    EXPECT_EQ(items_->Walk(OP_READ_NEXT), (std::vector<int32_t>{10, 20, 40, 50, 60, 70}));
    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY, kById), 0);
    EXPECT_EQ(items_->Walk(OP_READ_PREVIOUS), (std::vector<int32_t>{70, 60, 50, 40, 20, 10}));
    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY, kByGroup), 0);
    EXPECT_EQ(items_->Walk(OP_READ_NEXT), (std::vector<int32_t>{10, 60, 50, 20, 70, 40}));
    items_->Set(30, 0);
    EXPECT_EQ(items_->ReadKey(OP_READ_BY_KEY, kById), Failed(35));
}

// Puts an entry with the given key and value into the file.
void InsertRawEntry(const std::string& path, const std::vector<uint8_t>& key,
                    const std::vector<uint8_t>& value) {
    ChangeBehindTheDriver(path, [&](pwk::PwkFile& file) {
        pwk::TreeEntry* entry =
            pwk::NewEntry(static_cast<uint32_t>(key.size()), static_cast<uint32_t>(value.size()));
        std::memcpy(entry->Key(), key.data(), key.size());
        if (!value.empty()) std::memcpy(entry->Value(), value.data(), value.size());
        pwk::InsertEntry(file, entry);
    });
}

// A data record whose key is not T, F3, R: a walk in record order reaches it
// and stops with the damage error, in both directions, instead of finding it
// again for ever (a longer key) or reading past its key (a shorter one).
TEST_F(Navigation, DataRecordWithAKeyOfAnotherLengthStopsTheWalk) {
    uint8_t table[4];
    std::memcpy(table, items_->Block()->tableNumber, 4);
    const uint32_t recordLength = items_->Block()->recordLength;
    ASSERT_EQ(items_->Error(OP_CLOSE), 0);
    items_.reset();
    uint8_t after20[4];
    pwk::NativeToRaw(NumberOf(20), after20);
    uint8_t of30[4];
    pwk::NativeToRaw(NumberOf(30), of30);
    const std::vector<uint8_t> prefix = {table[0], table[1], table[2], table[3], pwk::kDataKind};
    auto key = [&](std::vector<uint8_t> rest) {
        std::vector<uint8_t> bytes = prefix;
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        return bytes;
    };
    // A value ending in a record number that exists: read as a key entry, it
    // would give that record again on every read.
    std::vector<uint8_t> endsIn30(recordLength, 0);
    std::memcpy(endsIn30.data() + recordLength - 4, of30, 4);
    struct Case {
        const char* what;
        std::vector<uint8_t> key;
        std::vector<uint8_t> value;
        std::vector<int32_t> forwards;   // read before the damage stops the walk
        std::vector<int32_t> backwards;  // the same backwards
    } cases[] = {
        {"one byte longer, after record 20",
         key({after20[0], after20[1], after20[2], after20[3], 0x00}),
         std::vector<uint8_t>(recordLength, 'x'),
         {50, 20},
         {40, 70, 30, 60, 10, 80}},
        {"one byte longer, value ending in record 30's number",
         key({after20[0], after20[1], after20[2], after20[3], 0x00}),
         endsIn30,
         {50, 20},
         {40, 70, 30, 60, 10, 80}},
        {"two bytes of R and no value, before every record",
         key({0x00, 0x00}),
         {},
         {},
         Reversed(kRecordOrder)},
    };
    const std::string path = dir_.File("items.pwk");
    const std::string pristine = path + ".pristine";
    // Copied by hand: the overwriting copy of std::filesystem fails on the
    // mingw runtime.
    auto copy = [](const std::string& from, const std::string& to) {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    };
    copy(path, pristine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        copy(pristine, path);
        InsertRawEntry(path, c.key, c.value);
        for (int32_t operation : {OP_READ_NEXT, OP_READ_PREVIOUS}) {
            std::unique_ptr<Items> items = Open();
            ASSERT_EQ(items->Error(OP_ORDER_RECORDS), 0);
            std::vector<int32_t> ids;
            hv::Result read;
            while (ids.size() < 20) {
                read = items->Call(operation);
                if (read.error != 0) break;
                ids.push_back(items->Id());
            }
            EXPECT_EQ(ids, operation == OP_READ_NEXT ? c.forwards : c.backwards);
            EXPECT_EQ(read.error, 90);
            EXPECT_EQ(read.fileErrorCode, "2507");
            EXPECT_EQ(items->Error(OP_CLOSE), 0);
        }
    }
}

// A table that is not open answers 37 to every read and positioning, through
// a key or not.
TEST_F(Navigation, NothingReadsATableThatIsNotOpen) {
    Items closed(Driver(), item_, name_);
    for (int32_t operation :
         {OP_READ_BY_KEY, OP_LOCATE_THEN_RECORDS, OP_ORDER_KEY, OP_LOCATE_THEN_KEY, OP_ORDER_KEY_AT_RECORD,
          OP_ORDER_KEY_AT_VALUE, OP_ORDER_KEY_FROM_POSITION, OP_READ_BY_KEY_POSITION}) {
        EXPECT_EQ(closed.KeyError(operation, kById, {1}, {std::string(8, '\0')}), 37) << operation;
    }
    for (int32_t operation : {OP_ORDER_RECORDS, OP_READ_NEXT, OP_READ_PREVIOUS, OP_READ_BY_NUMBER}) {
        EXPECT_EQ(closed.Error(operation, {1}), 37) << operation;
    }
}

// A key whose rebuild-from number is set (as an append leaves it) is read as
// its entries stand, without a refusal: reads, positionings and counts
// through it work on the entries it has, and the other keys and record order
// read as before. A key build brings it up to date.
TEST_F(Navigation, KeyThatIsBehindItsRecordsReadsItsEntries) {
    uint8_t table[4];
    std::memcpy(table, items_->Block()->tableNumber, 4);
    ASSERT_EQ(items_->Error(OP_CLOSE), 0);
    items_.reset();
    ChangeBehindTheDriver(dir_.File("items.pwk"), [&](pwk::PwkFile& file) {
        const uint8_t key[6] = {table[0], table[1], table[2], table[3], pwk::kStatisticsKind, kByGroup};
        pwk::TreeEntry* statistics = pwk::FindExact(file, key, sizeof key);
        ASSERT_NE(statistics, nullptr);
        pwk::TreeEntry* changed = pwk::Clone(statistics);
        pwk::SetStatisticsRebuildFrom(changed, NumberOf(60));
        pwk::DeleteEntry(file, statistics);
        pwk::InsertEntry(file, changed);
    });
    items_ = Open();
    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY, kByGroup), 0);
    EXPECT_EQ(items_->Walk(OP_READ_NEXT), kGroupOrder);
    EXPECT_EQ(items_->CallKey(OP_COUNT_KEY_ENTRIES, kByGroup).value, 8);
    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY, kById), 0);
    ASSERT_EQ(items_->Read(OP_READ_NEXT), 10);
    ASSERT_EQ(items_->Error(OP_ORDER_RECORDS), 0);
    EXPECT_EQ(items_->Walk(OP_READ_NEXT), kRecordOrder);
}

// ------------------------------------------------------------------ holds and waits

TEST_F(Navigation, HeldByAnotherControlBlock) {
    // A read that finds nothing ends the request with it.
    ASSERT_EQ(items_->Error(OP_REQUEST_HOLD), 0);
    EXPECT_EQ(items_->Read(OP_READ_BY_NUMBER, {0}), Failed(35));
    ASSERT_EQ(items_->Read(OP_READ_BY_NUMBER, {Slot(20)}), 20);

    std::unique_ptr<Items> other = Open();
    ASSERT_EQ(other->Error(OP_REQUEST_HOLD), 0);
    ASSERT_EQ(other->Read(OP_READ_BY_NUMBER, {Slot(20)}), 20);

    // No wait: 43 at once; the read requests are gone after it.
    ASSERT_EQ(items_->Error(OP_REQUEST_HOLD_WAIT, {0}), 0);
    EXPECT_EQ(items_->Read(OP_READ_BY_NUMBER, {Slot(20)}), Failed(43));
    EXPECT_EQ(items_->Read(OP_READ_BY_NUMBER, {Slot(20)}), 20);

    // A sequential read that meets the held record keeps its position.
    ASSERT_EQ(items_->Error(OP_ORDER_RECORDS), 0);
    ASSERT_EQ(items_->Read(OP_READ_NEXT), 50);
    ASSERT_EQ(items_->Error(OP_REQUEST_HOLD_WAIT, {0}), 0);
    EXPECT_EQ(items_->Read(OP_READ_NEXT), Failed(43));
    ASSERT_EQ(other->Error(OP_RELEASE_HOLD), 0);
    ASSERT_EQ(items_->Error(OP_REQUEST_HOLD_WAIT, {0}), 0);
    EXPECT_EQ(items_->Read(OP_READ_NEXT), 20);
    // Now this block holds it: the other one meets the hold.
    ASSERT_EQ(other->Error(OP_REQUEST_HOLD_WAIT, {0}), 0);
    EXPECT_EQ(other->Read(OP_READ_BY_NUMBER, {Slot(20)}), Failed(43));
    // The next read releases the current record's hold.
    ASSERT_EQ(items_->Read(OP_READ_NEXT), 80);
    ASSERT_EQ(other->Error(OP_REQUEST_HOLD_WAIT, {0}), 0);
    EXPECT_EQ(other->Read(OP_READ_BY_NUMBER, {Slot(20)}), 20);
}

// Holds record args[1] of table args[0], signals args[2], and releases the
// hold args[4] milliseconds after args[3] appears.
PWK_CHILD(HoldRecord) {
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 100;
    ItemType item;
    Items items(driver, item, args[0]);
    if (items.Error(OP_OPEN, {kShared}) != 0) return 101;
    if (items.Error(OP_REQUEST_HOLD) != 0) return 102;
    if (items.Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(std::stoul(args[1]))}) != 0) return 103;
    pwk::test::CreateSignal(args[2]);
    if (!pwk::test::WaitForPath(args[3])) return 104;
    Hol$DELAY(std::stoi(args[4]));
    if (items.Error(OP_RELEASE_HOLD) != 0) return 105;
    return items.Error(OP_CLOSE);
}

TEST_F(Navigation, HeldReadInAnotherProcessWaitsAndExpires) {
    const std::string held = dir_.File("held");
    const std::string release = dir_.File("release");
    const std::string record = std::to_string(NumberOf(60));
    pwk::test::ChildProcess child = pwk::test::StartChild("HoldRecord", {name_, record, held, release, "0"});
    ASSERT_TRUE(pwk::test::WaitForPath(held));

    ASSERT_EQ(items_->Error(OP_REQUEST_HOLD_WAIT, {1}), 0);
    const uint32_t start = Hol$clock();
    EXPECT_EQ(items_->Read(OP_READ_BY_NUMBER, {Slot(60)}), Failed(43));
    // More than the wait of one second has passed.
    EXPECT_GT(Hol$clock() - start, 100u);
    // Without a hold request the record reads normally.
    EXPECT_EQ(items_->Read(OP_READ_BY_NUMBER, {Slot(60)}), 60);

    pwk::test::CreateSignal(release);
    EXPECT_EQ(child.Wait(), 0);
}

// The wait sleeps between its tries: it costs a small part of the time it
// waits.
TEST_F(Navigation, HeldReadWithoutLimitWaitsForTheRelease) {
    const std::string held = dir_.File("held");
    const std::string go = dir_.File("go");
    const std::string record = std::to_string(NumberOf(60));
    pwk::test::ChildProcess child = pwk::test::StartChild("HoldRecord", {name_, record, held, go, "500"});
    ASSERT_TRUE(pwk::test::WaitForPath(held));

    ASSERT_EQ(items_->KeyError(OP_ORDER_KEY, kById), 0);
    for (int32_t id : {10, 20, 30, 40, 50}) ASSERT_EQ(items_->Read(OP_READ_NEXT), id);
    ASSERT_EQ(items_->Error(OP_REQUEST_HOLD), 0);
    pwk::test::CreateSignal(go);
    const double cpuBefore = pwk::test::ProcessCpuSeconds();
    const uint32_t start = Hol$clock();
    EXPECT_EQ(items_->Read(OP_READ_NEXT), 60);
    const double wall = (Hol$clock() - start) / 100.0;
    const double cpu = pwk::test::ProcessCpuSeconds() - cpuBefore;
    EXPECT_GE(wall, 0.4) << "the child held the record for half a second after the go";
    EXPECT_LT(cpu, 0.3 * wall) << "waited " << wall << " s, busy " << cpu << " s";
    EXPECT_EQ(child.Wait(), 0);
    // This block holds 60 now: another block meets the hold.
    std::unique_ptr<Items> other = Open();
    ASSERT_EQ(other->Error(OP_REQUEST_HOLD_WAIT, {0}), 0);
    EXPECT_EQ(other->Read(OP_READ_BY_NUMBER, {Slot(60)}), Failed(43));
}

// Two blocks of one process: a read with a hold of unlimited wait on a record
// that the other block holds cannot be served by any wait (the process waits
// only inside this call), so it answers 43 at once, as an expired wait does,
// and the hold request is spent. Run in a child so that a hang fails the test.
PWK_CHILD(HoldHeldByAnotherBlock) {
    pwk::test::LimitRunTime(60);
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 100;
    ItemType item;
    Items holder(driver, item, args[0]);
    Items reader(driver, item, args[0]);
    if (holder.Error(OP_OPEN, {kShared}) != 0 || reader.Error(OP_OPEN, {kShared}) != 0) return 101;
    const intptr_t record = static_cast<intptr_t>(std::stoul(args[1]));
    if (holder.Error(OP_REQUEST_HOLD) != 0 || holder.Error(OP_READ_BY_NUMBER, {record}) != 0) return 102;
    if (reader.Error(OP_REQUEST_HOLD) != 0) return 103;
    if (reader.Error(OP_READ_BY_NUMBER, {record}) != ERR_HELD) return 104;
    // The request was spent: the next read takes no hold and reads the record.
    if (reader.Error(OP_READ_BY_NUMBER, {record}) != 0) return 105;
    if (reader.Error(OP_REQUEST_HOLD) != 0 || reader.KeyError(OP_READ_BY_KEY, kById) != ERR_HELD) return 106;
    if (holder.Error(OP_RELEASE_HOLD) != 0) return 107;
    if (reader.Error(OP_REQUEST_HOLD) != 0 || reader.Error(OP_READ_BY_NUMBER, {record}) != 0) return 108;
    // Now the reader holds it, and the holder meets the hold in its turn.
    if (holder.Error(OP_REQUEST_HOLD) != 0 || holder.Error(OP_READ_BY_NUMBER, {record}) != ERR_HELD)
        return 109;
    return reader.Error(OP_CLOSE) == 0 && holder.Error(OP_CLOSE) == 0 ? 0 : 110;
}

TEST_F(Navigation, HoldOfAnotherBlockInThisProcessAnswersAtOnce) {
    EXPECT_EQ(pwk::test::RunChild("HoldHeldByAnotherBlock", {name_, std::to_string(NumberOf(60))}), 0);
}

}  // namespace
