// Key and index builds through the driver loaded by name: keys built after an
// append end exactly as record-by-record adds make them, pending keys resume
// from their rebuild-from number, unique keys with duplicates stay pending,
// cancels keep the old entries, dynamic indexes from component text (with
// filters), shrinking, and builds that meet another process or a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "hvrunx/expressions.h"
#include "platform/os.h"
#include "storage/commit.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "support/child_process.h"
#include "tables/entry_layout.h"
#include "tables_records/record_support.h"

namespace records_test {
namespace {

constexpr int kEventProgress = 5697;
constexpr int kEventEnd = 5698;

// Varied people: every tenth has no city (a null key in BY_CITY), names
// repeat in different cases, scores repeat.
Person PersonAt(int i) {
    static const char* const names[] = {"Ann", "bob", "\xC9mile", "ann", "Dora", "\xE9mile", "eve"};
    Person person;
    person.id = 1000 - i * 7;
    person.name = names[i % 7];
    person.city = i % 10 == 3 ? "" : "c" + std::to_string((i * 37) % 1009);
    person.score = static_cast<int16_t>((i * 13) % 17 - 8);
    return person;
}

std::vector<uint32_t> RecordsIn(const std::vector<std::pair<Bytes, uint32_t>>& entries) {
    std::vector<uint32_t> records;
    for (const auto& entry : entries) records.push_back(entry.second);
    return records;
}

// Changes a closed file with a PwkFile of its own and commits.
template <typename Change>
void ChangeFile(const std::string& path, Change change) {
    pwk::PwkFile file;
    ASSERT_EQ(file.Open(path.c_str(), kShared, nullptr), 0u) << path;
    file.EnterWriteMode();
    change(file);
    ASSERT_EQ(pwk::Commit(file), 0u);
    file.Close();
}

// Sets the statistics record of key s of a closed file.
void SetStatistics(const std::string& path, uint32_t table, uint8_t s, uint32_t count, uint32_t rebuildFrom) {
    ChangeFile(path, [&](pwk::PwkFile& file) {
        uint8_t number[4];
        pwk::NativeToRaw(table, number);
        pwk::OwnedEntry fresh = pwk::NewStatisticsEntry(number, s, count, rebuildFrom);
        pwk::TreeEntry* old = pwk::FindExact(file, fresh.get());
        ASSERT_NE(old, nullptr);
        pwk::DeleteEntry(file, old);
        pwk::InsertEntry(file, fresh.release());
    });
}

// Removes the entry of key k for one record from a closed file.
void RemoveKeyEntry(const std::string& path, uint32_t table, int k, uint32_t record) {
    const TableDump dump = DumpTable(path, table);
    ChangeFile(path, [&](pwk::PwkFile& file) {
        for (const auto& [bytes, number] : dump.keys.at(k)) {
            if (number != record) continue;
            Bytes key(4 + 1);
            pwk::NativeToRaw(table, key.data());
            key[4] = static_cast<uint8_t>(k);
            key.insert(key.end(), bytes.begin(), bytes.end());
            pwk::TreeEntry* entry = pwk::FindExact(file, key.data(), static_cast<uint32_t>(key.size()));
            ASSERT_NE(entry, nullptr);
            pwk::DeleteEntry(file, entry);
            return;
        }
        ADD_FAILURE() << "no entry of record " << record;
    });
}

class BuildTest : public RecordsTest {
protected:
    void TearDown() override {
        hv::host::SetEventHandler(nullptr);
        pwk::os::FaultPlan::Reset();
    }

    // A table filled record by record (append false: with every key kept) or
    // by appends (keys left pending); its record numbers.
    std::vector<uint32_t> Fill(Table& table, int count, bool append, int from = 0) {
        std::vector<uint32_t> records;
        for (int i = from; i < from + count; ++i) {
            table.Put(PersonAt(i));
            EXPECT_EQ(table.Error(append ? OP_ADD_WITHOUT_KEYS : OP_ADD_RECORD), 0) << i;
            records.push_back(table.Current());
        }
        return records;
    }
    // A created table filled as Fill does and closed again: its table
    // number, and the record numbers in *records when asked.
    uint32_t CreateFilled(const std::string& name, int count, bool append,
                          std::vector<uint32_t>* records = nullptr) {
        Table people(Driver(), name, people_);
        EXPECT_EQ(people.Open(), 0);
        std::vector<uint32_t> made = Fill(people, count, append);
        if (records != nullptr) *records = made;
        const uint32_t table = people.TableNumber();
        EXPECT_EQ(people.Close(), 0);
        return table;
    }
    // The full-build option through the driver command.
    std::string FullBuild(Table& table, const std::string& command) {
        return table.File().Call(OP_COMMAND, {}, {command}).text.value_or("");
    }
};

// Appending records and then building every key gives, key by key, exactly
// the entries and statistics that adding them one by one gives; building
// again finds every key complete and writes nothing.
TEST_F(BuildTest, BuildAfterAppendMatchesRecordByRecordAdds) {
    // Tables with the OEM flag store their strings in the OEM set: the keys
    // are made from the program's set either way.
    for (uint32_t flags : {0u, static_cast<uint32_t>(HOSTKEY_INDEX), 0x10000u}) {
        SCOPED_TRACE(flags);
        const std::string suffix = std::to_string(flags);
        const uint8_t fileFlags = flags == 0x10000u ? HOSTFILE_CREATE | HOSTFILE_OEM : HOSTFILE_CREATE;
        flags &= 0xFFFF;
        Table added(Driver(), CreateTable("added" + suffix + ".pwk", 0, fileFlags), people_, 0, fileFlags);
        ASSERT_EQ(added.Open(), 0);
        Fill(added, 200, false);
        Table appended(Driver(), CreateTable("appended" + suffix + ".pwk", flags, fileFlags), people_, flags,
                       fileFlags);
        ASSERT_EQ(appended.Open(), 0);
        Fill(appended, 200, true);
        if (flags == 0) {
            ASSERT_EQ(appended.Error(OP_BUILD_ALL_KEYS), 0);
        } else {
            // Indexes are left to operation 6, one by one.
            ASSERT_EQ(appended.Error(OP_BUILD_ALL_KEYS), 0);
            EXPECT_EQ(appended.KeyCount(kById), 0);
            for (int key = 0; key < kKeyCount; ++key)
                ASSERT_EQ(appended.CallKey(OP_BUILD_ONE_KEY, key).error, 0);
        }
        const uint32_t writes = pwk::os::FaultPlan::Writes();
        ASSERT_EQ(appended.Error(OP_BUILD_ALL_KEYS), 0);
        for (int key = 0; key < kKeyCount; ++key) ASSERT_EQ(appended.CallKey(OP_BUILD_ONE_KEY, key).error, 0);
        EXPECT_EQ(pwk::os::FaultPlan::Writes(), writes);
        for (int key = 0; key < kKeyCount; ++key) EXPECT_EQ(appended.KeyCount(key), added.KeyCount(key));
        const TableDump want = CloseAndDump(added, "added" + suffix + ".pwk");
        const TableDump got = CloseAndDump(appended, "appended" + suffix + ".pwk");
        EXPECT_EQ(got.records, want.records);
        EXPECT_EQ(got.keys, want.keys);
        EXPECT_EQ(got.statistics, want.statistics);
        // Exclude-null: the records without a city have no BY_CITY entry.
        EXPECT_EQ(got.keys.at(kByCity).size(), 180u);
    }
}

// Records appended inside a batch of writes and built in the same batch: the
// build meets a file with uncommitted changes (so its changes are journaled
// for the call) and still ends with exactly the entries that record-by-record
// adds make, kept after the batch ends and the file is closed.
TEST_F(BuildTest, BuildInsideABatchAfterItsAppends) {
    Table added(Driver(), CreateTable("added.pwk"), people_);
    ASSERT_EQ(added.Open(), 0);
    Fill(added, 300, false);
    Table appended(Driver(), CreateTable("appended.pwk"), people_);
    ASSERT_EQ(appended.Open(), 0);
    ASSERT_EQ(appended.Error(OP_BEGIN_BATCH), 0);
    Fill(appended, 300, true);
    ASSERT_EQ(appended.Error(OP_BUILD_ALL_KEYS), 0);
    ASSERT_EQ(appended.Error(OP_END_BATCH), 0);
    for (int key = 0; key < kKeyCount; ++key) EXPECT_EQ(appended.KeyCount(key), added.KeyCount(key));
    const TableDump want = CloseAndDump(added, "added.pwk");
    const TableDump got = CloseAndDump(appended, "appended.pwk");
    EXPECT_EQ(got.records, want.records);
    EXPECT_EQ(got.keys, want.keys);
    EXPECT_EQ(got.statistics, want.statistics);
}

// A pending key is built from its rebuild-from number on: an entry missing
// below it stays missing, those from it on are made. The full-build option
// rebuilds from the first record, and the build switches it off.
TEST_F(BuildTest, BuildResumesFromTheRebuildFromNumber) {
    const std::string name = CreateTable("resume.pwk");
    std::vector<uint32_t> records;
    const uint32_t table = CreateFilled(name, 40, false, &records);
    const std::string path = Path("resume.pwk");
    RemoveKeyEntry(path, table, kByName, records[3]);
    RemoveKeyEntry(path, table, kByName, records[30]);
    SetStatistics(path, table, kByName, 38, records[20]);
    Table people(Driver(), name, people_);
    ASSERT_EQ(people.Open(), 0);
    ASSERT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 0);
    EXPECT_EQ(people.KeyCount(kByName), 39);
    ASSERT_EQ(people.Close(), 0);
    TableDump dump = DumpTable(path, table);
    std::vector<uint32_t> built = RecordsIn(dump.keys[kByName]);
    std::sort(built.begin(), built.end());
    std::vector<uint32_t> expected = records;
    expected.erase(expected.begin() + 3);
    EXPECT_EQ(built, expected);
    EXPECT_EQ(dump.statistics[kByName], (std::pair<uint32_t, uint32_t>{39, 0}));

    // A unique key pending from a record whose entry it has keeps it: the
    // entry found for the same record is no duplicate.
    SetStatistics(path, table, kById, 40, records[20]);
    ASSERT_EQ(people.Open(), 0);
    EXPECT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kById).error, 0);
    EXPECT_EQ(people.KeyCount(kById), 40);
    ASSERT_EQ(people.Close(), 0);
    EXPECT_EQ(DumpTable(path, table).statistics[kById], (std::pair<uint32_t, uint32_t>{40, 0}));

    // Complete: another build does nothing, also with the option off.
    ASSERT_EQ(people.Open(), 0);
    ASSERT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 0);
    EXPECT_EQ(people.KeyCount(kByName), 39);
    EXPECT_EQ(FullBuild(people, "fullbuild=on"), "OFF");
    EXPECT_EQ(FullBuild(people, "FULLBUILD"), "ON");
    ASSERT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 0);
    EXPECT_EQ(FullBuild(people, "FULLBUILD"), "OFF");
    EXPECT_EQ(people.KeyCount(kByName), 40);
    ASSERT_EQ(people.Close(), 0);
    dump = DumpTable(path, table);
    built = RecordsIn(dump.keys[kByName]);
    std::sort(built.begin(), built.end());
    EXPECT_EQ(built, records);
    EXPECT_EQ(dump.statistics[kByName], (std::pair<uint32_t, uint32_t>{40, 0}));
}

// With the full-build option, building all keys writes the table's collation
// record afresh (here after it went missing) and rebuilds every key.
TEST_F(BuildTest, FullBuildRewritesTheCollationRecord) {
    const std::string name = CreateTable("collation.pwk");
    const uint32_t table = CreateFilled(name, 20, false);
    const std::string path = Path("collation.pwk");
    uint8_t number[4];
    pwk::NativeToRaw(table, number);
    ChangeFile(path, [&](pwk::PwkFile& file) {
        pwk::TreeEntry* collation = pwk::FindCollationRecord(file, number);
        ASSERT_NE(collation, nullptr);
        pwk::DeleteEntry(file, collation);
    });
    RemoveKeyEntry(path, table, kById, DumpTable(path, table).records.begin()->first);
    Table people(Driver(), name, people_);
    ASSERT_EQ(people.Open(), 0);
    FullBuild(people, "FULLBUILD=ON");
    ASSERT_EQ(people.Error(OP_BUILD_ALL_KEYS), 0);
    EXPECT_EQ(FullBuild(people, "FULLBUILD"), "OFF");
    EXPECT_EQ(people.KeyCount(kById), 20);
    ASSERT_EQ(people.Close(), 0);
    pwk::PwkFile file;
    ASSERT_EQ(file.Open(path.c_str(), kShared, nullptr), 0u);
    const pwk::TreeEntry* collation = pwk::FindCollationRecord(file, number);
    ASSERT_NE(collation, nullptr);
    EXPECT_EQ(collation->Value()[0], 0);
    file.EndOperation();
    file.Close();
    EXPECT_EQ(DumpTable(path, table).keys.at(kById).size(), 20u);
}

// An index pending from record N keeps its entries below N and rebuilds the
// rest; a changed record below N is not looked at.
TEST_F(BuildTest, IndexKeepsItsEntriesBelowTheRebuildFromNumber) {
    const std::string name = CreateTable("index.pwk", HOSTKEY_INDEX);
    Table people(Driver(), name, people_, HOSTKEY_INDEX);
    ASSERT_EQ(people.Open(), 0);
    const std::vector<uint32_t> records = Fill(people, 30, false);
    ASSERT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByScore).error, 0);
    EXPECT_EQ(people.KeyCount(kByScore), 30);
    // Record 20 changes score: the index is pending from it.
    ASSERT_EQ(people.UpdateByNumber(records[20], {1, "x", "y", 99}), 0);
    ASSERT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByScore).error, 0);
    EXPECT_EQ(people.KeyCount(kByScore), 30);
    ASSERT_EQ(people.CallKey(OP_ORDER_KEY, kByScore).error, 0);
    ASSERT_EQ(people.Error(OP_READ_NEXT), 0);  // descending: the highest first
    EXPECT_EQ(people.Current(), records[20]);
    const TableDump dump = CloseAndDump(people, "index.pwk");
    EXPECT_EQ(dump.statistics.at(kByScore), (std::pair<uint32_t, uint32_t>{30, 0}));
}

// Records 5 and 9 (in table order) share a value of the unique key: the entry
// points to record 5, the build answers 40 after the whole pass, and the key
// stays pending from record 9, the first record left without its entry.
// BuildAllKeys stops at that key.
TEST_F(BuildTest, DuplicatesInAUniqueKeyLeaveItPending) {
    Table& people = OpenTable("dup.pwk");
    std::vector<uint32_t> records;
    for (int i = 1; i <= 12; ++i) {
        Person person = PersonAt(i);
        if (i == 9) person.id = PersonAt(5).id;
        people.Put(person);
        ASSERT_EQ(people.Error(OP_ADD_WITHOUT_KEYS), 0);
        records.push_back(people.Current());
    }
    EXPECT_EQ(people.Error(OP_BUILD_ALL_KEYS), 40);
    EXPECT_EQ(people.KeyCount(kById), 11);
    EXPECT_EQ(people.Error(OP_BUILD_AND_SHRINK), 40);
    people.Put(PersonAt(5));
    ASSERT_EQ(people.CallKey(OP_READ_BY_KEY, kById).error, 0);
    EXPECT_EQ(people.Current(), records[4]);
    const TableDump dump = CloseAndDump(people, "dup.pwk");
    EXPECT_EQ(dump.keys.at(kById).size(), 11u);
    EXPECT_EQ(dump.statistics.at(kById), (std::pair<uint32_t, uint32_t>{11, records[8]}));
    // The keys after it were not built.
    EXPECT_EQ(dump.keys.count(kByName), 0u);
    EXPECT_EQ(dump.statistics.at(kByName), (std::pair<uint32_t, uint32_t>{0, records[0]}));
}

// ------------------------------------------------------------------ progress

struct ProgressLog {
    int progress = 0;
    int ends = 0;
    int cancelAt = 0;             // the progress event that answers "cancel", 0 = none
    hv::File* closeAt = nullptr;  // closed by the host during the first progress event
    hv::File* watch = nullptr;    // its open bit is noted at every progress event
    int openDuringProgress = 0;
    std::vector<int32_t> endErrors;             // the error posted when each end event came
    bool cancelAtEnd = false;                   // the end events answer "cancel"
    int32_t firstId = 0;                        // the ID in the record buffer at the first progress event
    std::vector<std::string> progressProperty;  // 29446 of `watch` read at every progress event
};
ProgressLog progressLog;

int32_t OnEvent(int32_t event, intptr_t) {
    if (event == kEventEnd) {
        ++progressLog.ends;
        progressLog.endErrors.push_back(HvHost_Error());
        return progressLog.cancelAtEnd ? 1 : 0;
    }
    if (event != kEventProgress) return 0;
    ++progressLog.progress;
    if (progressLog.watch != nullptr && (progressLog.watch->Block()->stateWord & STATE_OPEN) != 0) {
        ++progressLog.openDuringProgress;
    }
    if (progressLog.progress == 1 && progressLog.watch != nullptr) {
        std::memcpy(&progressLog.firstId, progressLog.watch->Record(), sizeof progressLog.firstId);
    }
    if (progressLog.watch != nullptr) {
        progressLog.progressProperty.push_back(
            progressLog.watch->Call(OP_GET_PROPERTY, {0}, {"29446"}).text.value_or("?"));
    }
    if (progressLog.closeAt != nullptr) {
        hv::File* file = progressLog.closeAt;
        progressLog.closeAt = nullptr;
        EXPECT_EQ(file->Call(OP_CLOSE).error, 0);
    }
    return progressLog.progress == progressLog.cancelAt ? 1 : 0;
}

// While a deferred build runs (progress mode), every 128th record read raises
// the progress event at the highest rate (host value 100), every so many
// records at lower rates; the end event comes once from the build and once
// more from operation 6. A cancel ends the build with 93 before anything is
// inserted: the key keeps its entries and stays pending from its start.
TEST_F(BuildTest, ProgressPacesAndCancels) {
    Table& people = OpenTable("progress.pwk");
    const std::vector<uint32_t> kept = Fill(people, 100, false);
    const std::vector<uint32_t> appended = Fill(people, 900, true, 100);
    hv::host::SetEventHandler(&OnEvent);
    Drv_FCB* block = people.File().Block();
    block->stateWord = block->stateWord | STATE_DEFERRED_RUNNING;

    progressLog = ProgressLog{};
    progressLog.cancelAt = 3;
    block->progressRate = 1;
    EXPECT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 93);
    EXPECT_EQ(progressLog.progress, 3);
    EXPECT_EQ(progressLog.ends, 2);
    EXPECT_EQ(progressLog.endErrors, (std::vector<int32_t>{93, 93}));
    EXPECT_EQ(
        hv::host::Events(),
        (std::vector<std::pair<int32_t, intptr_t>>{
            {kEventProgress, 0}, {kEventProgress, 0}, {kEventProgress, 0}, {kEventEnd, 1}, {kEventEnd, 1}}));
    EXPECT_EQ(people.KeyCount(kByName), 100);
    block->stateWord = block->stateWord & ~STATE_DEFERRED_RUNNING;
    TableDump dump = CloseAndDump(people, "progress.pwk");
    EXPECT_EQ(dump.statistics.at(kByName), (std::pair<uint32_t, uint32_t>{100, appended.front()}));
    std::vector<uint32_t> built = RecordsIn(dump.keys.at(kByName));
    std::sort(built.begin(), built.end());
    EXPECT_EQ(built, kept);

    ASSERT_EQ(people.Open(), 0);
    block = people.File().Block();
    block->stateWord = block->stateWord | STATE_DEFERRED_RUNNING;
    struct Case {
        uint16_t rate;  // 101 - the host's value
        int progress;   // events over the 1000 records of a full build
        int first;      // the record read last at the first event (1-based)
    };
    // Host value 100: after records 127, 255, ..., 895; 99 (mask 0x17F):
    // after 383, 511 and 895; 1: never within 1000. The record buffer holds
    // the record read last when the event comes.
    const Case cases[] = {{1, 7, 127}, {2, 3, 383}, {100, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        progressLog = ProgressLog{};
        progressLog.watch = &people.File();
        block->progressRate = c.rate;
        block->openFlags = block->openFlags | OPEN_FULL_BUILD;
        EXPECT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 0);
        EXPECT_EQ(progressLog.progress, c.progress);
        EXPECT_EQ(progressLog.endErrors, (std::vector<int32_t>{0, 0}));
        if (c.first != 0) {
            EXPECT_EQ(progressLog.firstId, PersonAt(c.first - 1).id);
        }
        EXPECT_EQ(people.KeyCount(kByName), 1000);
    }
    // An end event that answers "cancel" turns a success into 93, once: the
    // second end event sees the error posted.
    progressLog = ProgressLog{};
    progressLog.cancelAtEnd = true;
    block->openFlags = block->openFlags | OPEN_FULL_BUILD;
    EXPECT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 93);
    EXPECT_EQ(progressLog.endErrors, (std::vector<int32_t>{0, 93}));
    block->stateWord = block->stateWord & ~STATE_DEFERRED_RUNNING;
    dump = CloseAndDump(people, "progress.pwk");
    EXPECT_EQ(dump.statistics.at(kByName), (std::pair<uint32_t, uint32_t>{1000, 0}));
}

// A build of a table that the host has not opened opens it itself; while it
// raises its progress events the table counts as open to the host, and after
// them it no longer does.
TEST_F(BuildTest, ProgressEventsCountTheTableOpen) {
    const std::string name = CreateTable("opened.pwk");
    CreateFilled(name, 300, true);
    Table people(Driver(), name, people_);
    ASSERT_EQ(people.Error(OP_FILE_NAME), 0);
    people.File().SetKeepBlock(true);
    Drv_FCB* block = people.File().Block();
    ASSERT_NE(block, nullptr);
    block->stateWord = (block->stateWord | STATE_DEFERRED_RUNNING) & ~STATE_OPEN;
    block->progressRate = 1;
    hv::host::SetEventHandler(&OnEvent);
    progressLog = ProgressLog{};
    progressLog.watch = &people.File();
    EXPECT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 0);
    EXPECT_EQ(progressLog.progress, 2);
    EXPECT_EQ(progressLog.openDuringProgress, 2);
    EXPECT_EQ(people.File().Block(), block);
    EXPECT_EQ(block->stateWord & STATE_OPEN, 0u);
    block->stateWord = block->stateWord & ~STATE_DEFERRED_RUNNING;
    people.File().SetKeepBlock(false);
}

// A host that closes the file while it handles a progress event abandons the
// build: the call fails, nothing of the build is written, the file is sound
// and the key stays pending.
TEST_F(BuildTest, HostClosingTheFileDuringProgressAbandonsTheBuild) {
    Table& people = OpenTable("closed.pwk");
    const uint32_t table = people.TableNumber();
    Fill(people, 300, true);
    hv::host::SetEventHandler(&OnEvent);
    Drv_FCB* block = people.File().Block();
    block->stateWord = block->stateWord | STATE_DEFERRED_RUNNING;
    block->progressRate = 1;
    progressLog = ProgressLog{};
    progressLog.closeAt = &people.File();
    // The trap takes the call back with code -1, which the table keeps as
    // its caught error until it is closed again.
    EXPECT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 90);
    EXPECT_EQ(progressLog.progress, 1);
    block = people.File().Block();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(V(block->caughtError), 0xFFFFFFFFu);
    block->stateWord = block->stateWord & ~STATE_DEFERRED_RUNNING;
    EXPECT_EQ(people.Close(), 0);
    const TableDump dump = DumpTable(Path("closed.pwk"), table);
    EXPECT_EQ(dump.records.size(), 300u);
    EXPECT_EQ(dump.keys.count(kByName), 0u);
    EXPECT_NE(dump.statistics.at(kByName).second, 0u);
}

// ------------------------------------------------------------------ dynamic indexes

class DynamicIndexTest : public BuildTest {
protected:
    void SetUp() override {
        BuildTest::SetUp();
        decl_.SetName(Path("dyn.pwk") + "\\!T");
        decl_.SetFlags(HOSTFILE_CREATE);
        decl_.AddKey({"BY_ID", "", {people_.id}, 0});
        decl_.AddKey({"ORDER", "", {}, HOSTKEY_INDEX});
        file_ = std::make_unique<hv::File>(Driver(), decl_);
        ASSERT_EQ(file_->Call(OP_CREATE).error, 0);
        ASSERT_EQ(file_->Call(OP_OPEN, {kShared}).error, 0);
        for (int i = 0; i < 20; ++i) {
            const Bytes image = ImageOf(people_, PersonAt(i));
            std::copy(image.begin(), image.end(), file_->Record());
            ASSERT_EQ(file_->Call(OP_ADD_RECORD).error, 0);
        }
    }
    void TearDown() override {
        file_.reset();
        BuildTest::TearDown();
    }
    Drv_KCB& Index() { return file_->Block()->keys[1]; }
    // The ids in the index's order.
    std::vector<int32_t> Walk() {
        std::vector<int32_t> ids;
        EXPECT_EQ(file_->CallKey(OP_ORDER_KEY, 1).error, 0);
        while (file_->Call(OP_READ_NEXT).error == 0) {
            int32_t id = 0;
            std::memcpy(&id, file_->Record() + people_.type.Offset(people_.id), 4);
            ids.push_back(id);
        }
        return ids;
    }
    // The ids of the persons that the predicate keeps, in the order of less.
    template <typename Keep, typename Less>
    std::vector<int32_t> Expected(Keep keep, Less less) {
        std::vector<Person> persons;
        for (int i = 0; i < 20; ++i) {
            if (keep(PersonAt(i))) persons.push_back(PersonAt(i));
        }
        std::stable_sort(persons.begin(), persons.end(), less);
        std::vector<int32_t> ids;
        for (const Person& person : persons) ids.push_back(person.id);
        return ids;
    }

    hv::FileDecl decl_{people_.type};
    std::unique_ptr<hv::File> file_;
};

// Component texts: signs, names in any case, and what is refused (76, the
// components unchanged): an unknown name, a blank before a comma, a stray
// comma, only a sign; an empty text leaves the index
// without components and builds nothing.
TEST_F(DynamicIndexTest, ComponentTexts) {
    ASSERT_EQ(file_->CallKey(OP_BUILD_FROM_COMPONENTS, 1, {}, {" -SCORE,+id"}).error, 0);
    ASSERT_EQ(V(Index().componentCount), 2u);
    EXPECT_EQ(std::string(Index().components[0].field->name), "SCORE");
    EXPECT_EQ(V(Index().components[0].descending), 1u);
    EXPECT_EQ(std::string(Index().components[1].field->name), "ID");
    EXPECT_EQ(V(Index().components[1].descending), 0u);
    const std::vector<int32_t> byScoreDown =
        Expected([](const Person&) { return true; },
                 [](const Person& a, const Person& b) {
                     return a.score != b.score ? a.score > b.score : a.id < b.id;
                 });
    EXPECT_EQ(Walk(), byScoreDown);
    EXPECT_EQ(file_->CallKey(OP_COUNT_KEY_ENTRIES, 1).value, 20);

    for (const char* text : {"SCOREX", "XCORE", "SCORE ,ID", "SCORE,,ID", "SCORE,", ",SCORE", "-", "+",
                             "-+SCORE", " ", "SC ORE", "NAME\tX"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(file_->CallKey(OP_BUILD_FROM_COMPONENTS, 1, {}, {text}).error, 76);
        EXPECT_EQ(V(Index().componentCount), 2u);
        EXPECT_EQ(Walk(), byScoreDown);
    }

    ASSERT_EQ(file_->CallKey(OP_BUILD_FROM_COMPONENTS, 1, {}, {"name,-city"}).error, 0);
    ASSERT_EQ(V(Index().componentCount), 2u);
    ASSERT_EQ(file_->CallKey(OP_BUILD_FROM_COMPONENTS, 1, {}, {""}).error, 0);
    EXPECT_EQ(V(Index().componentCount), 0u);
    EXPECT_EQ(file_->CallKey(OP_COUNT_KEY_ENTRIES, 1).value, 0);
    // A declared key's components are not replaced.
    EXPECT_EQ(file_->CallKey(OP_BUILD_FROM_COMPONENTS, 0, {}, {"NAME"}).error, 80);
    EXPECT_EQ(V(file_->Block()->keys[0].componentCount), 1u);
}

// Operations 3, 5, 6 and 34 switch the full-build option off when they end,
// built or failed; 26 leaves it on.
TEST_F(DynamicIndexTest, BuildsSwitchTheFullBuildOptionOff) {
    struct Case {
        int32_t operation;
        std::vector<std::string> strings;
        const char* after;
    };
    const Case cases[] = {
        {OP_BUILD_ALL_KEYS, {}, "OFF"},
        {OP_BUILD_AND_SHRINK, {}, "ON"},
        {OP_BUILD_ONE_KEY, {}, "OFF"},
        {OP_BUILD_FROM_COMPONENTS, {"ID"}, "OFF"},
        {OP_BUILD_FROM_COMPONENTS, {"NOPE"}, "OFF"},
        {OP_BUILD_FROM_COMPONENTS_FILTERED, {"ID > 1", "ID"}, "OFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        ASSERT_EQ(file_->Call(OP_COMMAND, {}, {"FULLBUILD=ON"}).error, 0);
        file_->CallKey(c.operation, 1, {}, c.strings);
        EXPECT_EQ(file_->Call(OP_COMMAND, {}, {"FULLBUILD"}).text.value_or(""), c.after);
    }
}

// A dynamic index lives in memory only: the file never holds its entries.
TEST_F(DynamicIndexTest, EntriesStayInMemory) {
    ASSERT_EQ(file_->CallKey(OP_BUILD_FROM_COMPONENTS, 1, {}, {"CITY,ID"}).error, 0);
    EXPECT_EQ(file_->CallKey(OP_COUNT_KEY_ENTRIES, 1).value, 20);
    uint8_t table[4];
    std::memcpy(table, file_->Block()->tableNumber, 4);
    ASSERT_EQ(file_->Call(OP_CLOSE).error, 0);
    const TableDump dump = DumpTable(Path("dyn.pwk"), pwk::RawToNative(table));
    EXPECT_EQ(dump.keys.count(1), 0u);
    EXPECT_EQ(dump.keys.at(0).size(), 20u);
}

// Filters keep exactly the records for which the expression is true; a
// filter that does not parse or names no field of the table fails the build
// with the position in the file error, and the index keeps what it had.
TEST_F(DynamicIndexTest, FiltersSelectTheRecords) {
    auto byId = [](const Person& a, const Person& b) { return a.id < b.id; };
    struct Case {
        const char* filter;
        bool (*keep)(const Person&);
    };
    const Case cases[] = {
        {"SCORE > 2", [](const Person& p) { return p.score > 2; }},
        {"score <= -3 OR name = 'Ann'", [](const Person& p) { return p.score <= -3 || p.name == "Ann"; }},
        {"NOT (ID < 930) AND SCORE <> 0", [](const Person& p) { return !(p.id < 930) && p.score != 0; }},
        {"CITY = ''", [](const Person& p) { return p.city.empty(); }},
        {"ID / 0 = 1", [](const Person&) { return false; }},
        {"", [](const Person&) { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        ASSERT_EQ(file_->CallKey(OP_BUILD_FROM_COMPONENTS_FILTERED, 1, {}, {c.filter, "ID"}).error, 0);
        EXPECT_EQ(Walk(), Expected(c.keep, byId));
    }
    // A field of another declared file is no field of this table, even
    // while that file is active.
    hv::RecordType otherType;
    otherType.Field("BONUS", hv::FieldType::Int32);
    hv::FileDecl otherDecl(otherType);
    otherDecl.SetName(Path("other.pwk") + "\\!O");
    hv::File other(Driver(), otherDecl);
    ASSERT_EQ(other.Call(OP_FILE_NAME).error, 0);
    ASSERT_NE(other.Block(), nullptr);
    EXPECT_EQ(file_->CallKey(OP_BUILD_FROM_COMPONENTS_FILTERED, 1, {}, {"BONUS > 1", "ID"}).error, 76);
    // The components are replaced before the filter is read: the index is
    // left empty, never with entries of other components.
    for (const char* filter : {"SCORE >", "NOPE = 1", "(SCORE = 1", "NAME + 1 = 2"}) {
        SCOPED_TRACE(filter);
        const hv::Result result = file_->CallKey(OP_BUILD_FROM_COMPONENTS_FILTERED, 1, {}, {filter, "-NAME"});
        EXPECT_EQ(result.error, 76);
        EXPECT_NE(result.fileErrorMessage.find("position"), std::string::npos) << result.fileErrorMessage;
        EXPECT_EQ(file_->CallKey(OP_COUNT_KEY_ENTRIES, 1).value, 0);
        EXPECT_EQ(Walk(), std::vector<int32_t>{});
        ASSERT_EQ(file_->CallKey(OP_BUILD_FROM_COMPONENTS_FILTERED, 1, {}, {"", "ID"}).error, 0);
    }
}

// ------------------------------------------------------------------ the file

uint64_t FileSize(const std::string& path) { return std::filesystem::file_size(path); }

// Operation 26 cuts the file back to its data end when every key built, and
// leaves it when a key fails; operation 3 never cuts it.
TEST_F(BuildTest, BuildAndShrinkCutsTheFileWhenEveryKeyBuilt) {
    struct Case {
        bool duplicate;
        int32_t operation;
    };
    uint64_t sizes[2][2] = {};
    for (bool duplicate : {false, true}) {
        for (int32_t operation : {OP_BUILD_ALL_KEYS, OP_BUILD_AND_SHRINK}) {
            const std::string leaf =
                "shrink" + std::to_string(duplicate) + "-" + std::to_string(operation) + ".pwk";
            Table& people = OpenTable(leaf);
            for (int i = 0; i < 200; ++i) {
                Person person = PersonAt(i);
                if (duplicate && i == 199) person.id = PersonAt(0).id;
                people.Put(person);
                ASSERT_EQ(people.Error(OP_ADD_WITHOUT_KEYS), 0);
            }
            EXPECT_EQ(people.Error(operation), duplicate ? 40 : 0);
            sizes[duplicate][operation == OP_BUILD_AND_SHRINK] = FileSize(Path(leaf));
            ASSERT_EQ(people.Close(), 0);
        }
    }
    EXPECT_LT(sizes[0][1], sizes[0][0]);
    EXPECT_EQ(sizes[1][1], sizes[1][0]);
}

// A table opened for reading only cannot take the entries: the build fails
// with the write's error (5) and the file keeps its pending key.
TEST_F(BuildTest, BuildOnATableOpenForReadingFails) {
    const std::string name = CreateTable("readonly.pwk");
    const uint32_t table = CreateFilled(name, 30, true);
    const TableDump before = DumpTable(Path("readonly.pwk"), table);
    Table people(Driver(), name, people_);
    ASSERT_EQ(people.Error(OP_OPEN, {0x40}), 0);
    EXPECT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 5);
    EXPECT_EQ(people.Error(OP_BUILD_ALL_KEYS), 5);
    EXPECT_EQ(people.Close(), 0);
    const TableDump after = DumpTable(Path("readonly.pwk"), table);
    EXPECT_EQ(after.keys, before.keys);
    EXPECT_EQ(after.statistics, before.statistics);
}

PWK_CHILD(HoldFileOpen) {
    // args: file, ready signal, release signal
    pwk::PwkFile file;
    if (file.Open(args[0].c_str(), kShared, nullptr) != 0) return 1;
    file.EndOperation();
    pwk::test::CreateSignal(args[1]);
    if (!pwk::test::WaitForPath(args[2])) return 2;
    file.Close();
    return 0;
}

// A build that must open the table itself opens it denying others to write:
// while another process has the file open it fails with 32 and leaves the
// key pending; once the other lets go it builds.
TEST_F(BuildTest, BuildOfATableAnotherProcessHolds) {
    const std::string name = CreateTable("held.pwk");
    const uint32_t table = CreateFilled(name, 50, true);
    const std::string ready = Path("ready");
    const std::string release = Path("release");
    pwk::test::ChildProcess child = pwk::test::StartChild("HoldFileOpen", {Path("held.pwk"), ready, release});
    ASSERT_TRUE(pwk::test::WaitForPath(ready));
    Table people(Driver(), name, people_);
    EXPECT_EQ(people.Error(OP_BUILD_ALL_KEYS), 32);
    EXPECT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 32);
    pwk::test::CreateSignal(release);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_NE(DumpTable(Path("held.pwk"), table).statistics.at(kByName).second, 0u);
    EXPECT_EQ(people.Error(OP_BUILD_ALL_KEYS), 0);
    const TableDump dump = DumpTable(Path("held.pwk"), table);
    EXPECT_EQ(dump.statistics.at(kByName), (std::pair<uint32_t, uint32_t>{50, 0}));
}

// ------------------------------------------------------------------ deferred builds

constexpr uint32_t kDeferredMessage = 0x2420;

int32_t Arm(hv::File& file, const char* value) {
    return file.Call(OP_SET_PROPERTY, {0}, {"29446", value}).error;
}
std::string Running(hv::File& file) { return file.Call(OP_GET_PROPERTY, {0}, {"29446"}).text.value_or("?"); }

// Takes the message a deferral posted for the file; false when none waits.
bool TakeDeferralMessage(hv::File& file) {
    void* window = nullptr;
    uintptr_t wParam = 1;
    intptr_t lParam = 0;
    if (HvHost_TakeMessage(kDeferredMessage, &window, &wParam, &lParam) == 0) return false;
    EXPECT_EQ(wParam, 0u);
    EXPECT_EQ(lParam, reinterpret_cast<intptr_t>(file.Host()));
    return true;
}

// An armed table remembers its next build and posts the message; the build
// runs when the host answers with operation 84, in progress mode (29446
// answers "1" meanwhile, and the events come), and ends complete. Operation
// 84 then has nothing left to run.
TEST_F(BuildTest, ArmedBuildsRunFromOperation84) {
    struct Case {
        int32_t operation;
        const char* leaf;
        int progress;  // 300 records: after records 127 and 255 of each key built
        int ends;
    };
    const Case cases[] = {{OP_BUILD_ONE_KEY, "one.pwk", 2, 2},
                          {OP_BUILD_ALL_KEYS, "all.pwk", 2 * kKeyCount, 1},
                          {OP_BUILD_AND_SHRINK, "shrink.pwk", 2 * kKeyCount, 1}};
    hv::host::SetEventHandler(&OnEvent);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        Table& people = OpenTable(c.leaf);
        hv::File& file = people.File();
        Fill(people, 300, true);
        auto request = [&] {
            return c.operation == OP_BUILD_ONE_KEY ? people.CallKey(c.operation, kByName).error
                                                   : people.Error(c.operation);
        };
        ASSERT_EQ(Arm(file, "100"), 0);
        hv::host::ClearEvents();
        progressLog = ProgressLog{};
        progressLog.watch = &file;
        EXPECT_EQ(request(), 0);
        EXPECT_TRUE(hv::host::Events().empty());
        EXPECT_EQ(V(file.Block()->deferredOperation), static_cast<uint32_t>(c.operation));
        EXPECT_EQ(file.Block()->stateWord & STATE_DEFER_NEXT, 0u);
        EXPECT_TRUE(TakeDeferralMessage(file));
        EXPECT_FALSE(TakeDeferralMessage(file));

        EXPECT_EQ(people.Error(OP_RUN_DEFERRED), 0);
        EXPECT_EQ(progressLog.progress, c.progress);
        EXPECT_EQ(progressLog.progressProperty, std::vector<std::string>(c.progress, "1"));
        EXPECT_EQ(progressLog.ends, c.ends);
        EXPECT_EQ(Running(file), "");
        EXPECT_EQ(file.Block()->stateWord & STATE_DEFERRED_RUNNING, 0u);

        hv::host::ClearEvents();
        EXPECT_EQ(people.Error(OP_RUN_DEFERRED), 0);
        EXPECT_TRUE(hv::host::Events().empty());
        const TableDump dump = CloseAndDump(people, c.leaf);
        for (int k = 0; k < kKeyCount; ++k) {
            if (c.operation == OP_BUILD_ONE_KEY && k != kByName) continue;
            EXPECT_EQ(dump.statistics.at(k).second, 0u) << k;
        }
        EXPECT_EQ(dump.keys.at(kByName).size(), 300u);
    }
}

// Only an armed table defers, and only its next build: a second non-zero
// setting or a zero one disarms it, and the build after a deferred one runs
// at once. Builds that run at once raise no events.
TEST_F(BuildTest, OnlyTheNextBuildOfAnArmedTableDefers) {
    struct Case {
        std::vector<const char*> settings;
        bool deferred;
    };
    const Case cases[] = {{{"100"}, true}, {{"100", "7"}, false}, {{"100", "0"}, false}, {{"0"}, false}};
    hv::host::SetEventHandler(&OnEvent);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.size() * 10 + (c.deferred ? 1 : 0));
        const std::string leaf = "armed" + std::to_string(n++) + ".pwk";
        Table& people = OpenTable(leaf);
        const uint32_t table = people.TableNumber();
        Fill(people, 50, true);
        for (const char* value : c.settings) ASSERT_EQ(Arm(people.File(), value), 0);
        hv::host::ClearEvents();
        EXPECT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 0);
        EXPECT_EQ(TakeDeferralMessage(people.File()), c.deferred);
        EXPECT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 0);
        EXPECT_FALSE(TakeDeferralMessage(people.File()));
        EXPECT_TRUE(hv::host::Events().empty());
        EXPECT_EQ(people.Close(), 0);
        EXPECT_EQ(DumpTable(Path(leaf), table).statistics.at(kByName),
                  (std::pair<uint32_t, uint32_t>{50, 0}));
    }
}

// A deferred build that the host cancels from a progress event ends with 93;
// the key keeps the entries it had and stays pending from the start of the
// pass, and the next build resumes there and ends as a fresh build ends.
TEST_F(BuildTest, CancelledDeferredBuildStaysPendingAndResumes) {
    Table& people = OpenTable("cancel.pwk");
    const std::vector<uint32_t> kept = Fill(people, 100, false);
    const std::vector<uint32_t> appended = Fill(people, 900, true, 100);
    hv::host::SetEventHandler(&OnEvent);
    ASSERT_EQ(Arm(people.File(), "100"), 0);
    ASSERT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 0);
    ASSERT_TRUE(TakeDeferralMessage(people.File()));
    progressLog = ProgressLog{};
    progressLog.cancelAt = 2;
    EXPECT_EQ(people.Error(OP_RUN_DEFERRED), 93);
    EXPECT_EQ(progressLog.progress, 2);
    EXPECT_EQ(progressLog.endErrors, (std::vector<int32_t>{93, 93}));
    EXPECT_EQ(people.File().Block()->stateWord & STATE_DEFERRED_RUNNING, 0u);
    TableDump dump = CloseAndDump(people, "cancel.pwk");
    EXPECT_EQ(dump.statistics.at(kByName), (std::pair<uint32_t, uint32_t>{100, appended.front()}));
    std::vector<uint32_t> built = RecordsIn(dump.keys.at(kByName));
    std::sort(built.begin(), built.end());
    EXPECT_EQ(built, kept);

    ASSERT_EQ(people.Open(), 0);
    progressLog = ProgressLog{};
    EXPECT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 0);
    dump = CloseAndDump(people, "cancel.pwk");
    const uint32_t freshTable = CreateFilled(CreateTable("fresh.pwk"), 1000, false);
    const TableDump fresh = DumpTable(Path("fresh.pwk"), freshTable);
    EXPECT_EQ(dump.statistics.at(kByName), fresh.statistics.at(kByName));
    EXPECT_EQ(dump.keys.at(kByName), fresh.keys.at(kByName));
}

// A host that closes the file while it handles a progress event of a
// deferred build abandons operation 84: the end event comes, the table is
// failed until it is closed, progress mode is over (or no later operation
// would commit), and the key stays pending in a sound file.
TEST_F(BuildTest, HostClosingTheFileDuringADeferredBuild) {
    Table& people = OpenTable("closed84.pwk");
    const uint32_t table = people.TableNumber();
    Fill(people, 300, true);
    hv::host::SetEventHandler(&OnEvent);
    ASSERT_EQ(Arm(people.File(), "100"), 0);
    ASSERT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 0);
    ASSERT_TRUE(TakeDeferralMessage(people.File()));
    hv::host::ClearEvents();
    progressLog = ProgressLog{};
    progressLog.closeAt = &people.File();
    EXPECT_EQ(people.Error(OP_RUN_DEFERRED), 90);
    EXPECT_EQ(progressLog.progress, 1);
    EXPECT_EQ(progressLog.endErrors, (std::vector<int32_t>{90}));
    Drv_FCB* block = people.File().Block();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(V(block->caughtError), 0xFFFFFFFFu);
    EXPECT_EQ(block->stateWord & STATE_DEFERRED_RUNNING, 0u);
    EXPECT_EQ(people.Close(), 0);
    const TableDump dump = DumpTable(Path("closed84.pwk"), table);
    EXPECT_EQ(dump.records.size(), 300u);
    EXPECT_EQ(dump.keys.count(kByName), 0u);
    EXPECT_NE(dump.statistics.at(kByName).second, 0u);
}

#if defined(_WIN32)
// A message that cannot be posted (no such window) fails the request with 80
// instead of leaving a build that nobody would run: nothing stays remembered.
TEST_F(BuildTest, ABuildWhoseMessageCannotBePostedFails) {
    Table& people = OpenTable("nowindow.pwk");
    Fill(people, 20, true);
    int notAWindow = 0;
    HvHost_SetActiveWindow(&notAWindow);
    ASSERT_EQ(Arm(people.File(), "100"), 0);
    EXPECT_EQ(people.CallKey(OP_BUILD_ONE_KEY, kByName).error, 80);
    HvHost_SetActiveWindow(nullptr);
    EXPECT_EQ(V(people.File().Block()->deferredOperation), 0u);
    EXPECT_FALSE(TakeDeferralMessage(people.File()));
    EXPECT_EQ(people.Error(OP_RUN_DEFERRED), 0);
    EXPECT_EQ(people.File().Block()->stateWord & STATE_DEFER_NEXT, 0u);
}
#endif

// Operations 5 and 34 remember their texts: the components and the filter
// take effect only when operation 84 runs the build.
TEST_F(DynamicIndexTest, DeferredBuildsKeepTheirTexts) {
    // Equal scores by ID descending, that is in the order the persons were made.
    auto byScoreDown = [](const Person& a, const Person& b) { return a.score > b.score; };
    auto positive = [](const Person& p) { return p.score > 0; };
    auto all = [](const Person&) { return true; };
    struct Case {
        int32_t operation;
        std::vector<std::string> strings;
        bool filtered;
    };
    const Case cases[] = {{OP_BUILD_FROM_COMPONENTS, {"-SCORE,-ID"}, false},
                          {OP_BUILD_FROM_COMPONENTS_FILTERED, {"SCORE > 0", "-SCORE,-ID"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        ASSERT_EQ(file_->CallKey(OP_BUILD_FROM_COMPONENTS, 1, {}, {"ID"}).error, 0);
        ASSERT_EQ(Arm(*file_, "100"), 0);
        EXPECT_EQ(file_->CallKey(c.operation, 1, {}, c.strings).error, 0);
        EXPECT_TRUE(TakeDeferralMessage(*file_));
        EXPECT_EQ(std::string(Index().components[0].field->name), "ID");
        EXPECT_EQ(file_->Call(OP_RUN_DEFERRED).error, 0);
        EXPECT_EQ(V(file_->Block()->deferredText1), nullptr);
        EXPECT_EQ(V(file_->Block()->deferredText2), nullptr);
        EXPECT_EQ(std::string(Index().components[0].field->name), "SCORE");
        if (c.filtered) {
            EXPECT_EQ(Walk(), Expected(positive, byScoreDown));
        } else {
            EXPECT_EQ(Walk(), Expected(all, byScoreDown));
        }
    }
}

}  // namespace
}  // namespace records_test
