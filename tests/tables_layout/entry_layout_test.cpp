/*
 * Tests how the entries of one ordered tree are encoded, told apart, searched, dropped and
 * renumbered. A table's entry starts its key with the four-byte big-endian table number and a kind
 * byte, so byte order groups entries by table and then by kind; table names start with FE and the
 * transaction mark is the single byte FF, so they come last. Populated fills the tree with three
 * adjacent tables and keeps the order its tests compare against. The plain TEST cases work on
 * loose entries without a file, and Made builds both valid and damaged ones byte by byte.
 */
#include "tables/entry_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "storage/coding.h"
#include "tables_layout/layout_support.h"

namespace pwk::test {
namespace {

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
// Turns a raw number into Bytes so that Cat can splice it into a key and the expectations can
// compare it with bytes read back.
Bytes B(const Raw& raw) { return Bytes(raw.begin(), raw.end()); }

// Builds an entry from literal bytes without checking that they form a valid kind, which the
// damage cases rely on. The copies are skipped for empty parts because data() of an empty vector
// may be null, and memcpy must not be given a null pointer even for zero bytes.
OwnedEntry Made(const Bytes& key, const Bytes& value) {
    OwnedEntry entry(NewEntry(static_cast<uint32_t>(key.size()), static_cast<uint32_t>(value.size())));
    if (!key.empty()) std::memcpy(entry->Key(), key.data(), key.size());
    if (!value.empty()) std::memcpy(entry->Value(), value.data(), value.size());
    return entry;
}

// Entries of every kind of one table, in the order the tree must keep them.
std::vector<OwnedEntry> TableInOrder(uint32_t table, uint32_t firstRecord) {
    const Raw t = RawNumber(table);
    const Raw r1 = RawNumber(firstRecord);
    const Raw r2 = RawNumber(firstRecord + 7);
    // The step of 0x100 changes a higher byte than the step of 7. For 0x11000 the records are
    // 0x11000, 0x11007 and 0x11100; stored least significant byte first, the third would sort
    // before the second, so the order holds only with big-endian record numbers.
    const Raw r3 = RawNumber(firstRecord + 0x100);
    std::vector<OwnedEntry> entries;
    // Key 0, unique: R is the value.
    entries.push_back(Made(Cat({B(t), {0x00, 'A', 'A'}}), B(r2)));
    // The higher key value carries the lower record number, so the order of these two entries can
    // come only from the key bytes and not from R.
    entries.push_back(Made(Cat({B(t), {0x00, 'B', 'B'}}), B(r1)));
    // Key 1, duplicates: equal values differ only in R, the lower first.
    entries.push_back(Made(Cat({B(t), {0x01, 'X'}, B(r1)}), {}));
    entries.push_back(Made(Cat({B(t), {0x01, 'X'}, B(r2)}), {}));
    entries.push_back(Made(Cat({B(t), {0x01, 'Y'}, B(r1)}), {}));
    entries.push_back(NewDataEntry(t.data(), r1.data(), reinterpret_cast<const uint8_t*>("one"), 3));
    entries.push_back(NewDataEntry(t.data(), r2.data(), reinterpret_cast<const uint8_t*>("two"), 3));
    entries.push_back(NewDataEntry(t.data(), r3.data(), reinterpret_cast<const uint8_t*>("six"), 3));
    // The keys' statistics records before the table's own (s = F3).
    entries.push_back(NewStatisticsEntry(t.data(), 0, 2, 0));
    entries.push_back(NewStatisticsEntry(t.data(), 1, 3, firstRecord));
    entries.push_back(NewStatisticsEntry(t.data(), kTableStatistics, 3, 0));
    // Block numbers are little-endian: block 256 (00 01) sorts between 0 and 1.
    const uint8_t block[3] = {1, 2, 3};
    entries.push_back(NewDefinitionEntry(t.data(), 0, block, 3));
    entries.push_back(NewDefinitionEntry(t.data(), 256, block, 2));
    entries.push_back(NewDefinitionEntry(t.data(), 1, block, 1));
    entries.push_back(NewCollationEntry(t.data(), 1, nullptr));
    // The arguments after the record are memo number, chunk number and value length. Chunks sort
    // by record, then memo, then chunk, so memo 1 of r1 still precedes memo 0 of r2, and the
    // table's last entry is a chunk of memo 0.
    entries.push_back(NewChunkEntry(t.data(), r1.data(), 0, 0, 256));
    entries.push_back(NewChunkEntry(t.data(), r1.data(), 0, 1, 10));
    entries.push_back(NewChunkEntry(t.data(), r1.data(), 1, 0, 260));
    entries.push_back(NewChunkEntry(t.data(), r2.data(), 0, 0, 1));
    return entries;
}

// The kind of each entry TableInOrder returns, position by position: five key entries, three data
// records, three statistics, three definition blocks, one collation and four chunks, 19 in all.
// Change both together; the walk over one table also takes its expected count from this array.
const EntryKind kTableKinds[] = {
    EntryKind::kKeyEntry,        EntryKind::kKeyEntry,        EntryKind::kKeyEntry,
    EntryKind::kKeyEntry,        EntryKind::kKeyEntry,        EntryKind::kDataRecord,
    EntryKind::kDataRecord,      EntryKind::kDataRecord,      EntryKind::kStatistics,
    EntryKind::kStatistics,      EntryKind::kStatistics,      EntryKind::kDefinitionBlock,
    EntryKind::kDefinitionBlock, EntryKind::kDefinitionBlock, EntryKind::kCollation,
    EntryKind::kMemoChunk,       EntryKind::kMemoChunk,       EntryKind::kMemoChunk,
    EntryKind::kMemoChunk,
};

// Fixture holding three tables plus names and a mark, with the key and value of every entry
// recorded in tree order in expected. Tests compare the whole tree with that list, so a misplaced,
// lost or altered entry shows up.
struct Populated : MemoryFile {
    // Tables 0x10, 0x11 and 0x12 (adjacent numbers); name records whose order
    // is not the order of their numbers; a transaction mark.
    std::vector<std::pair<Bytes, Bytes>> expected;

    void SetUp() override {
        MemoryFile::SetUp();
        std::vector<OwnedEntry> all;
        // Multiplying by 0x1000 gives each table its own record numbers: table 0x11 holds 0x11000,
        // 0x11007 and 0x11100, the numbers the probe test spells out. An entry taken from a
        // neighbouring table would therefore show a foreign record number.
        for (uint32_t table : {0x10u, 0x11u, 0x12u}) {
            for (OwnedEntry& e : TableInOrder(table, table * 0x1000)) all.push_back(std::move(e));
        }
        const Raw t10 = RawNumber(0x10), t11 = RawNumber(0x11), t12 = RawNumber(0x12);
        all.push_back(NewTableNameEntry("ALPHA", 5, t12.data()));
        all.push_back(NewTableNameEntry("MIDDLE", 6, t10.data()));
        all.push_back(NewTableNameEntry("ZULU", 4, t11.data()));
        all.push_back(NewTransactionMark(77, "tcf.pwk"));
        // The expected pairs must be taken here, while the entries are still in order and still
        // owned by this vector; the shuffle destroys the order and the inserts then move the
        // entries away.
        for (const OwnedEntry& e : all) expected.emplace_back(KeyOf(e.get()), ValueOf(e.get()));
        // Inserted in a scrambled order: the tree's order alone must restore it.
        std::mt19937 random(1234);
        // The fixed seed gives the same scramble on each run of a build, so a failure can be
        // repeated.
        std::shuffle(all.begin(), all.end(), random);
        for (OwnedEntry& e : all) Insert(std::move(e));
    }
};

TEST(EntryLayoutRaw, NumbersAreBigEndianInRawForm) {
    struct Case {
        uint32_t native;
        Raw raw;
    };
    // The conversion is defined for the whole 32-bit range, including 0xFFFFFFFF, which lies above
    // kLargestNumber. Keeping to the largest number is the job of the counter and of renumbering,
    // not of these two functions.
    const Case cases[] = {
        {0, {0, 0, 0, 0}},
        {1, {0, 0, 0, 1}},
        {0x01020304, {1, 2, 3, 4}},
        {kLargestNumber, {0xFD, 0xFF, 0xFF, 0xFF}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RawNumber(c.native), c.raw);
        EXPECT_EQ(RawToNative(c.raw.data()), c.native);
    }
}

TEST_F(Populated, TreeKeepsTheDocumentedOrderOfEveryKind) {
    EXPECT_EQ(Entries(), expected);
    std::vector<EntryKind> kinds;
    // This probe is never inserted. An empty key sorts before every other key, so the entry
    // following it is the first one in the tree, and the loop then visits each entry once.
    OwnedEntry start(NewEntry(0, 0));
    for (TreeEntry* e = NextEntry(file, start.get()); e != nullptr; e = NextEntry(file, e)) {
        kinds.push_back(ClassifyEntry(e));
    }
    std::vector<EntryKind> expectedKinds;
    // Three tables of 19 entries, then three names and one mark: 61 kinds in total.
    for (int table = 0; table < 3; ++table) {
        expectedKinds.insert(expectedKinds.end(), std::begin(kTableKinds), std::end(kTableKinds));
    }
    expectedKinds.insert(expectedKinds.end(), 3, EntryKind::kTableName);
    expectedKinds.push_back(EntryKind::kTransactionMark);
    EXPECT_EQ(kinds, expectedKinds);
}

TEST_F(Populated, ProbesFindOnlyWhatTheyAreFor) {
    const Raw t = RawNumber(0x11);
    const Raw r1 = RawNumber(0x11000), r2 = RawNumber(0x11007), r3 = RawNumber(0x11100);

    // Table 0x11 is the middle one, so a search that runs past either end of the table or of the
    // kind would land on a real entry instead of on nothing.
    TreeEntry* first = FirstOfKind(file, t.data(), kDataKind);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(B(r1), Bytes(EntryRecordNumber(first), EntryRecordNumber(first) + 4));
    TreeEntry* last = LastOfKind(file, t.data(), kDataKind);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(B(r3), Bytes(EntryRecordNumber(last), EntryRecordNumber(last) + 4));
    // Kinds the table lacks are not taken from the neighbours.
    EXPECT_EQ(FirstOfKind(file, t.data(), 2), nullptr);
    EXPECT_EQ(LastOfKind(file, t.data(), 2), nullptr);
    // No table 0x13 exists. The entries that follow its place in the tree are the name records,
    // and the search must not return one of them.
    EXPECT_EQ(FirstOfKind(file, RawNumber(0x13).data(), kDataKind), nullptr);

    EXPECT_NE(FindDataRecord(file, t.data(), r2.data()), nullptr);
    EXPECT_EQ(FindDataRecord(file, t.data(), RawNumber(0x11001).data()), nullptr);
    // 0x11001 lies between the records 0x11000 and 0x11007. The exact search fails for it, while
    // the ordered search accepts a number that is not present and returns 0x11007.
    TreeEntry* next = NextDataRecord(file, t.data(), RawNumber(0x11001).data());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(KeyOf(next), KeyOf(FindDataRecord(file, t.data(), r2.data())));
    // Entries of the same table lie beyond both ends: statistics follow the last data record and
    // key entries precede the first. The searches have to stop at the kind, not just at the table.
    EXPECT_EQ(NextDataRecord(file, t.data(), r3.data()), nullptr);
    EXPECT_EQ(PreviousDataRecord(file, t.data(), r1.data()), nullptr);
    // 0x11050 is absent too; the nearest lower record is 0x11007, and 0x11100 lies above it.
    TreeEntry* previous = PreviousDataRecord(file, t.data(), RawNumber(0x11050).data());
    ASSERT_NE(previous, nullptr);
    EXPECT_EQ(Bytes(EntryRecordNumber(previous), EntryRecordNumber(previous) + 4), B(r2));

    TreeEntry* firstOfTable = FirstOfTable(file, t.data());
    ASSERT_NE(firstOfTable, nullptr);
    EXPECT_EQ(KeyOf(firstOfTable), Cat({B(t), {0x00, 'A', 'A'}}));
    TreeEntry* lastOfTable = LastOfTable(file, t.data());
    ASSERT_NE(lastOfTable, nullptr);
    EXPECT_EQ(ClassifyEntry(lastOfTable), EntryKind::kMemoChunk);
    EXPECT_EQ(ChunkMemoNumber(lastOfTable), 0);
    int count = 0;
    for (TreeEntry* e = firstOfTable; e != nullptr; e = NextOfTable(file, t.data(), e)) ++count;
    EXPECT_EQ(count, static_cast<int>(std::size(kTableKinds)));
    // The last table's walk stops before the name records.
    const Raw t12 = RawNumber(0x12);
    TreeEntry* lastOf12 = LastOfTable(file, t12.data());
    ASSERT_NE(lastOf12, nullptr);
    EXPECT_EQ(NextOfTable(file, t12.data(), lastOf12), nullptr);

    TreeEntry* name = FindTableName(file, "ZULU", 4);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(Bytes(TableNameNumber(name), TableNameNumber(name) + 4), B(t));
    // A stored name that merely begins with the wanted text is no match: the whole key has to
    // agree, so ZUL does not find ZULU.
    EXPECT_EQ(FindTableName(file, "ZUL", 3), nullptr);
    TreeEntry* firstName = FirstTableName(file);
    ASSERT_NE(firstName, nullptr);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(TableNameBytes(firstName)), TableNameLength(firstName)),
        "ALPHA");
    TreeEntry* after = TableNameAfter(file, "ALPHA", 5);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(TableNameBytes(after)), TableNameLength(after)),
              "MIDDLE");
    EXPECT_EQ(TableNameAfter(file, "ZULU", 4), nullptr);  // the transaction mark is no name
}

TEST_F(Populated, DroppingATableLeavesItsNeighboursUntouched) {
    DropTableEntries(file, RawNumber(0x11).data());
    std::vector<std::pair<Bytes, Bytes>> remaining;
    const Raw t = RawNumber(0x11);
    for (const auto& entry : expected) {
        // The length is tested first because the transaction mark's key is one byte long, and
        // comparing four bytes against it would read past its end.
        if (!(entry.first.size() >= 4 && std::equal(t.begin(), t.end(), entry.first.begin()))) {
            remaining.push_back(entry);
        }
    }
    EXPECT_EQ(Entries(), remaining);
    // Dropping a table without entries, and the last table before the names.
    DropTableEntries(file, RawNumber(0x11).data());
    EXPECT_EQ(Entries(), remaining);
    DropTableEntries(file, RawNumber(0x12).data());
    EXPECT_EQ(FirstOfTable(file, RawNumber(0x12).data()), nullptr);
    EXPECT_NE(LastOfTable(file, RawNumber(0x10).data()), nullptr);
    EXPECT_NE(FirstTableName(file), nullptr);
}

// Drops the middle one of three tables with 1500 records each. The records are inserted in turn,
// one per table, so the tree grows in all three ranges at once before the whole middle range is
// removed.
TEST_F(MemoryFile, DroppingATableThatSpansManyPages) {
    const Raw below = RawNumber(4), dropped = RawNumber(5), above = RawNumber(6);
    const Bytes image(120, 'x');
    for (uint32_t r = 1; r <= 1500; ++r) {
        const Raw record = RawNumber(r);
        for (const Raw* t : {&below, &dropped, &above}) {
            Insert(NewDataEntry(t->data(), record.data(), image.data(), static_cast<uint32_t>(image.size())));
        }
    }
    const auto before = Entries();
    DropTableEntries(file, dropped.data());
    const auto after = Entries();
    // This has to be an ASSERT, since the iterator arithmetic below needs 3000 elements. The first
    // 1500 are table 4; the rest are table 6, which began at position 3000 of the earlier list,
    // behind the 1500 dropped entries.
    ASSERT_EQ(after.size(), 3000u);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 1500, before.begin()));
    EXPECT_TRUE(std::equal(after.begin() + 1500, after.end(), before.begin() + 3000));
}

// An entry of kind F3 whose key is not 9 bytes is damage to every data record
// search that meets it; the searches that do not meet it answer as before.
TEST_F(MemoryFile, DataRecordSearchesRefuseKeysOfAnotherLength) {
    const Raw t = RawNumber(0x20);
    const Raw r1 = RawNumber(0x100), r2 = RawNumber(0x200), r3 = RawNumber(0x300);
    const uint8_t image[3] = {'a', 'b', 'c'};
    // Record r2 is left out on purpose: the damaged keys take its place. Their bytes after the
    // kind begin 00 00 02, which sorts after r1 (00 00 01 00) and before r3 (00 00 03 00) whatever
    // their length.
    for (const Raw* r : {&r1, &r3}) Insert(NewDataEntry(t.data(), r->data(), image, 3));
    struct Case {
        const char* what;
        Bytes key;
        Bytes value;
    };
    const Case cases[] = {
        {"one byte longer, after r2", Cat({B(t), {kDataKind}, B(r2), {0x00}}), Bytes(3, 'x')},
        {"a part of R, no value", Cat({B(t), {kDataKind, 0x00, 0x00, 0x02}}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Insert(Made(c.key, c.value));
        EXPECT_EQ(InternalErrorOf([&] { NextDataRecord(file, t.data(), r1.data()); }), 2507);
        EXPECT_EQ(InternalErrorOf([&] { PreviousDataRecord(file, t.data(), r3.data()); }), 2507);
        // The damaged entry lies between r1 and r3: the searches beyond them
        // do not meet it.
        EXPECT_EQ(KeyOf(FirstOfKind(file, t.data(), kDataKind)),
                  KeyOf(FindDataRecord(file, t.data(), r1.data())));
        EXPECT_EQ(KeyOf(LastOfKind(file, t.data(), kDataKind)),
                  KeyOf(FindDataRecord(file, t.data(), r3.data())));
        EXPECT_EQ(NextDataRecord(file, t.data(), r3.data()), nullptr);
        // Removes the damaged entry so that the next case again starts with just r1 and r3;
        // otherwise its searches could fail because of the previous case's key.
        DeleteEntry(file, FindExact(file, c.key.data(), static_cast<uint32_t>(c.key.size())));
    }
    // Alone, such an entry is what the first and last searches meet.
    Insert(Made(Cat({B(t), {kDataKind, 0x00}}), {}));
    // The single 00 sorts before r1 as a shorter prefix, and five FF bytes sort after r3, so the
    // two damaged keys now enclose the valid records and become the first and last entries of the
    // kind.
    Insert(Made(Cat({B(t), {kDataKind, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}), {}));
    EXPECT_EQ(InternalErrorOf([&] { FirstOfKind(file, t.data(), kDataKind); }), 2507);
    EXPECT_EQ(InternalErrorOf([&] { LastOfKind(file, t.data(), kDataKind); }), 2507);
    // Other kinds keep their own lengths.
    Insert(Made(Cat({B(t), {kStatisticsKind, 0xF3, 0x00}}), {}));
    EXPECT_NE(FirstOfKind(file, t.data(), kStatisticsKind), nullptr);
}

// Classification goes by the key and the value's length; the values here are all zeros. Several
// cases sit on either side of a limit: 512 and 513 for a definition block, 260 and 261 for a first
// chunk, 1153 and 1152 for a collation. For key entries the value length tells where R is: four
// bytes mean it is the value, none means it ends the key, which then needs at least nine bytes.
TEST(EntryLayoutClassify, LengthsMustFitTheKind) {
    const Bytes t = {0, 0, 0, 9};
    struct Case {
        const char* what;
        Bytes key;
        size_t valueLength;
        EntryKind kind;
    };
    const Case cases[] = {
        {"empty key", {}, 0, EntryKind::kEmptyKey},
        {"unique key entry", Cat({t, {0x00, 'A'}}), 4, EntryKind::kKeyEntry},
        {"unique key entry without components", Cat({t, {0xEF}}), 4, EntryKind::kKeyEntry},
        {"duplicate key entry", Cat({t, {0x05, 0, 0, 0, 1}}), 0, EntryKind::kKeyEntry},
        {"key entry too short for R", Cat({t, {0x05, 0, 0}}), 0, EntryKind::kMalformed},
        {"key entry with a 3-byte value", Cat({t, {0x05}}), 3, EntryKind::kMalformed},
        {"data record", Cat({t, {0xF3, 0, 0, 0, 1}}), 100, EntryKind::kDataRecord},
        {"data record, long key", Cat({t, {0xF3, 0, 0, 0, 1, 0}}), 100, EntryKind::kMalformed},
        {"statistics", Cat({t, {0xF6, 0xF3}}), 8, EntryKind::kStatistics},
        {"statistics, short value", Cat({t, {0xF6, 0xF3}}), 7, EntryKind::kMalformed},
        {"definition block", Cat({t, {0xFA, 0, 0}}), 512, EntryKind::kDefinitionBlock},
        {"definition block too long", Cat({t, {0xFA, 0, 0}}), 513, EntryKind::kMalformed},
        {"collation", Cat({t, {0xFB, 0x01}}), 1153, EntryKind::kCollation},
        {"collation, wrong sub-key", Cat({t, {0xFB, 0x02}}), 1153, EntryKind::kMalformed},
        {"collation, short value", Cat({t, {0xFB, 0x01}}), 1152, EntryKind::kMalformed},
        {"BLOB's first chunk", Cat({t, {0xFC, 0, 0, 0, 1, 0, 0, 0}}), 260, EntryKind::kMemoChunk},
        {"chunk too long", Cat({t, {0xFC, 0, 0, 0, 1, 0, 0, 0}}), 261, EntryKind::kMalformed},
        {"unused kind", Cat({t, {0xF4}}), 0, EntryKind::kOtherTableEntry},
        {"table name", {0xFE, 'A'}, 4, EntryKind::kTableName},
        {"table name without T", {0xFE, 'A'}, 0, EntryKind::kMalformed},
        {"transaction mark", {0xFF}, 12, EntryKind::kTransactionMark},
        {"long key after FF", {0xFF, 0}, 12, EntryKind::kMalformed},
        {"shorter than T and kind", {0, 0, 0, 9}, 0, EntryKind::kMalformed},
    };
    for (const Case& c : cases) {
        OwnedEntry entry = Made(c.key, Bytes(c.valueLength, 0));
        EXPECT_EQ(ClassifyEntry(entry.get()), c.kind) << c.what;
    }
}

TEST(EntryLayoutTransactionMark, RoundTripAndDamage) {
    OwnedEntry mark = NewTransactionMark(0x01020304, "C:\\tcf.pwk");
    EXPECT_EQ(KeyOf(mark.get()), Bytes{0xFF});
    uint32_t number = 0;
    const char* name = nullptr;
    ASSERT_TRUE(ParseTransactionMark(mark.get(), &number, &name));
    EXPECT_EQ(number, 0x01020304u);
    EXPECT_STREQ(name, "C:\\tcf.pwk");
    // The mark's number is stored in the opposite byte order to the table and record numbers in
    // keys.
    EXPECT_EQ(ValueOf(mark.get())[0], 0x04);  // least significant byte first
    // A value whose name runs to its end without a terminator is refused.
    OwnedEntry damaged = Made({0xFF}, {1, 0, 0, 0, 'a', 'b'});
    EXPECT_FALSE(ParseTransactionMark(damaged.get(), &number, &name));
    OwnedEntry tooShort = Made({0xFF}, {1, 0, 0});
    // Three bytes cannot even hold the number, so parsing has to refuse before it reads it.
    EXPECT_FALSE(ParseTransactionMark(tooShort.get(), &number, &name));
}

TEST(EntryLayoutRenumber, EveryKindTakesTheNewTableAndItsRecordsNewNumber) {
    const Raw t = RawNumber(0x20), n = RawNumber(0x500);
    // The table's records 0x10, 0x30 and 0x40 become 0x400, 0x401 and 0x402.
    const RecordNumbering numbering(0x400, {0x40, 0x10, 0x30, 0x30});
    // The list was given unsorted and with 0x30 twice. New numbers follow the ascending order of
    // the distinct old ones, so the count is 3 and not 4.
    EXPECT_EQ(numbering.Count(), 3u);
    const Raw r = RawNumber(0x30), renumbered = RawNumber(0x401);
    struct Case {
        const char* what;
        Bytes key, value;
        Bytes newKey, newValue;
        uint32_t newRecord;
    };
    // Rebuild-from 0x35: records from the third on (0x402) may lack entries.
    const Bytes stats = {2, 0, 0, 0, 0x35, 0, 0, 0};
    // Record 0x35 does not exist, so the rebuild-from moves to the new number of the next record
    // that does: 0x40 became 0x402, stored as 02 04 00 00. The count of 2 stays as it is.
    const Bytes statsRenumbered = {2, 0, 0, 0, 0x02, 4, 0, 0};
    // A rebuild-from of zero means that no entries are lacking, so it must stay zero and not turn
    // into the first new number, 0x400.
    const Bytes statsComplete = {2, 0, 0, 0, 0, 0, 0, 0};
    const Case cases[] = {
        {"data record",
         Cat({B(t), {0xF3}, B(r)}),
         {'a', 'b'},
         Cat({B(n), {0xF3}, B(renumbered)}),
         {'a', 'b'},
         0x401},
        {"memo chunk",
         Cat({B(t), {0xFC}, B(r), {1, 0, 2}}),
         {'m'},
         Cat({B(n), {0xFC}, B(renumbered), {1, 0, 2}}),
         {'m'},
         0x401},
        {"unique key entry", Cat({B(t), {0x03, 'k'}}), B(r), Cat({B(n), {0x03, 'k'}}), B(renumbered), 0x401},
        {"duplicate key entry",
         Cat({B(t), {0x03, 'k'}, B(r)}),
         {},
         Cat({B(n), {0x03, 'k'}, B(renumbered)}),
         {},
         0x401},
        {"statistics, out of date", Cat({B(t), {0xF6, 0x03}}), stats, Cat({B(n), {0xF6, 0x03}}),
         statsRenumbered, 0},
        {"statistics, complete", Cat({B(t), {0xF6, 0xF3}}), statsComplete, Cat({B(n), {0xF6, 0xF3}}),
         statsComplete, 0},
        {"definition block", Cat({B(t), {0xFA, 1, 0}}), {9, 9}, Cat({B(n), {0xFA, 1, 0}}), {9, 9}, 0},
        {"unused kind", Cat({B(t), {0xF4, 7}}), {1}, Cat({B(n), {0xF4, 7}}), {1}, 0},
    };
    for (const Case& c : cases) {
        OwnedEntry source = Made(c.key, c.value);
        // 99 is neither a new number nor zero, so the check below proves that the call sets the
        // output even for kinds that belong to no record, where it has to be 0.
        uint32_t newRecord = 99;
        OwnedEntry copy = RenumberedCopy(source.get(), n.data(), numbering, &newRecord);
        EXPECT_EQ(KeyOf(copy.get()), c.newKey) << c.what;
        EXPECT_EQ(ValueOf(copy.get()), c.newValue) << c.what;
        EXPECT_EQ(newRecord, c.newRecord) << c.what;
        EXPECT_EQ(KeyOf(source.get()), c.key) << c.what;  // the source stays as it was
    }
    // Numbers keep their order and stay distinct; a rebuild-from above every
    // record names the number after the last.
    EXPECT_EQ(numbering.Renumbered(0x10), 0x400u);
    EXPECT_EQ(numbering.Renumbered(0x40), 0x402u);
    EXPECT_EQ(numbering.RenumberedFrom(0x10), 0x400u);
    // 0x41 lies above every old record, so the result is the base plus the count: 0x400 + 3 =
    // 0x403.
    EXPECT_EQ(numbering.RenumberedFrom(0x41), 0x403u);
    // The collation record keeps its value.
    const Bytes table(kCollationTableLength, 0x5A);
    OwnedEntry collation = NewCollationEntry(t.data(), 1, table.data());
    uint32_t newRecord = 99;
    OwnedEntry copy = RenumberedCopy(collation.get(), n.data(), numbering, &newRecord);
    EXPECT_EQ(KeyOf(copy.get()), Cat({B(n), {0xFB, 0x01}}));
    EXPECT_EQ(ValueOf(copy.get()), ValueOf(collation.get()));
    EXPECT_EQ(newRecord, 0u);
}

// With records 1 and 5 the new numbers are base and base + 1. Base 0xFDFFFFFF would turn 5 into
// 0xFE000000, past the largest number, while 0xFDFFFFFE turns it into exactly 0xFDFFFFFF. A
// rebuild-from of 6 needs base + 2 and so already fails with that second base.
TEST(EntryLayoutRenumber, RefusesWhatNoTableEntryIs) {
    const Raw n = RawNumber(0x500);
    struct Case {
        const char* what;
        Bytes key, value;
        uint32_t base;
        int32_t error;
    };
    // The numbering carries the records 1 and 5.
    const Case cases[] = {
        {"new number beyond the counter's range", {0, 0, 0, 1, 0xF3, 0, 0, 0, 5}, {}, 0xFDFFFFFF, 2501},
        {"rebuild-from beyond the range", {0, 0, 0, 1, 0xF6, 0}, {0, 0, 0, 0, 6, 0, 0, 0}, 0xFDFFFFFE, 2501},
        {"largest number still fits", {0, 0, 0, 1, 0xF3, 0, 0, 0, 5}, {}, 0xFDFFFFFE, 0},
        {"a record the numbering does not carry", {0, 0, 0, 1, 0xF3, 0, 0, 0, 3}, {}, 1, 2547},
        {"malformed data record", {0, 0, 0, 1, 0xF3, 0}, {}, 1, 2500},
        {"table name record", {0xFE, 'A'}, {0, 0, 0, 1}, 1, 2500},
        {"transaction mark", {0xFF}, {0, 0, 0, 0, 0}, 1, 2500},
    };
    for (const Case& c : cases) {
        OwnedEntry source = Made(c.key, c.value);
        // Built outside InternalErrorOf, so a base too close to the limit must not fail here; the
        // error is expected from the copy that needs the number. An expected error of 0 means that
        // the copy succeeds.
        const RecordNumbering numbering(c.base, {1, 5});
        uint32_t newRecord = 0;
        EXPECT_EQ(InternalErrorOf([&] { RenumberedCopy(source.get(), n.data(), numbering, &newRecord); }),
                  c.error)
            << c.what;
    }
}

TEST(EntryLayoutBuilders, ValuesHoldWhatTheLayoutSays) {
    const Raw t = RawNumber(0x01020304), r = RawNumber(0x0A0B0C0D);
    OwnedEntry stats = NewStatisticsEntry(t.data(), 3, 0x11223344, 0x55667788);
    EXPECT_EQ(ValueOf(stats.get()), (Bytes{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}));
    EXPECT_EQ(StatisticsSubject(stats.get()), 3);
    // The setters overwrite the value of the existing entry; the key, which fixes its place in the
    // tree, is not involved.
    SetStatisticsCount(stats.get(), 5);
    SetStatisticsRebuildFrom(stats.get(), 6);
    EXPECT_EQ(StatisticsCount(stats.get()), 5u);
    EXPECT_EQ(StatisticsRebuildFrom(stats.get()), 6u);

    // Memo 7 takes one byte and the chunk number two, most significant first (01 02), so that the
    // chunks of a long memo sort in reading order.
    OwnedEntry chunk = NewChunkEntry(t.data(), r.data(), 7, 0x0102, 4);
    EXPECT_EQ(KeyOf(chunk.get()), (Bytes{1, 2, 3, 4, 0xFC, 0x0A, 0x0B, 0x0C, 0x0D, 7, 0x01, 0x02}));
    EXPECT_EQ(ChunkNumber(chunk.get()), 0x0102);
    EXPECT_EQ(ChunkMemoNumber(chunk.get()), 7);

    // The same number 0x0102 is stored as 02 01 here, the reverse of a chunk number. The builder
    // also accepts a null block when the length is zero.
    OwnedEntry block = NewDefinitionEntry(t.data(), 0x0102, nullptr, 0);
    EXPECT_EQ(KeyOf(block.get()), (Bytes{1, 2, 3, 4, 0xFA, 0x02, 0x01}));
    EXPECT_EQ(DefinitionBlockNumber(block.get()), 0x0102);

    OwnedEntry name = NewTableNameEntry("SALES", 5, t.data());
    EXPECT_EQ(KeyOf(name.get()), (Bytes{0xFE, 'S', 'A', 'L', 'E', 'S'}));
    EXPECT_EQ(ValueOf(name.get()), B(t));

    // Both entries carry the same record number, one as its value and the other in the last four
    // bytes of its key; the accessor has to find it in either place.
    OwnedEntry unique = Made({1, 2, 3, 4, 0, 'k'}, B(r));
    OwnedEntry duplicate = Made(Cat({B(t), {0, 'k'}, B(r)}), {});
    EXPECT_EQ(RawToNative(KeyEntryRecordNumber(unique.get())), 0x0A0B0C0Du);
    EXPECT_EQ(RawToNative(KeyEntryRecordNumber(duplicate.get())), 0x0A0B0C0Du);
}

TEST_F(MemoryFile, CounterStopsBeforeTheReservedFirstBytes) {
    uint8_t issued[4] = {};
    file.NextNumber(issued);  // the header is current from here on
    EXPECT_EQ(RawToNative(issued), 1u);
    // One below the largest number, so exactly one more can be issued. Table numbers starting with
    // FE or FF would make keys that look like table names or the transaction mark, which is why
    // the counter ends at FD FF FF FF.
    const uint8_t nearEnd[4] = {0xFD, 0xFF, 0xFF, 0xFE};
    file.SetTableNumber(nearEnd);
    file.NextNumber(issued);
    EXPECT_EQ(RawToNative(issued), kLargestNumber);
    EXPECT_EQ(file.NextNumber(issued), kErrorNumbersExhausted);
    // The refused call leaves the counter at the last number issued, so it neither wraps round nor
    // creeps into the reserved range.
    EXPECT_EQ(RawToNative(file.header.numberCounter), kLargestNumber);
}

}  // namespace
}  // namespace pwk::test
