// pwk check on the tables of a file: tables made by the tool check sound, and
// each table-level check trips on a file damaged for it through the storage
// layer, with exit code 1 and a line naming the table.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "storage/coding.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "support/temp_dir.h"
#include "tables/entry_layout.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

// Direct open, read and write, no sharing.
constexpr uint32_t kWriteMode = 0x112;

// A unique key, a case-insensitive key with duplicates, a key that leaves out
// blank cities, an on-demand key; a memo long enough for three chunks and a
// BLOB.
constexpr const char* kSchema = R"({
  "fields": [
    {"name": "ID", "type": "int32"},
    {"name": "NAME", "type": "string", "size": 12},
    {"name": "CITY", "type": "cstring", "size": 10}
  ],
  "keys": [
    {"name": "BY_ID", "components": ["ID"], "unique": true},
    {"name": "BY_NAME", "components": ["-NAME", "ID"], "nocase": true},
    {"name": "BY_CITY", "components": ["CITY"], "unique": true, "exclude_null": true},
    {"name": "BY_CITY_LATER", "components": ["CITY"], "index": true}
  ],
  "memos": [{"name": "NOTES", "size": 1000}],
  "blobs": [{"name": "PHOTO"}],
  "oem": OEM
})";

std::string Schema(bool oem) {
    std::string schema = kSchema;
    schema.replace(schema.find("OEM"), 3, oem ? "true" : "false");
    return schema;
}

// The first record has a memo of three chunks and a BLOB of two (300 bytes);
// the second a blank city, an empty memo and no BLOB.
std::string Rows() {
    const std::string notes(600, 'n');
    const std::string photo(400, 'A');  // base64 of 300 zero bytes
    return "ID,NAME,CITY,NOTES,PHOTO\n"
           "1,Ann,Rome," +
           notes + "," + photo +
           "\n"
           "2,bob,,,\n"
           "3,Bob,Oslo,short,AAEC/w==\n";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class PwkTableCheck : public ::testing::Test {
protected:
    PwkTableCheck() : file_(dir_.File("data.pwk")) {}

    void CreateTable(const std::string& table, bool oem = false) {
        WriteFile(dir_.File("schema.json"), Schema(oem));
        WriteFile(dir_.File("rows.csv"), Rows());
        const std::string name = file_ + "\\!" + table;
        ASSERT_EQ(RunPwk({"create", name, "--schema", dir_.File("schema.json")}).exitCode, 0);
        const ProgramResult imported = RunPwk({"import", name, dir_.File("rows.csv")});
        ASSERT_EQ(imported.exitCode, 0) << imported.errors;
    }

    // Applies a change to the entries of table PEOPLE in one commit.
    void Damage(const std::function<void(PwkFile&, const uint8_t table[4])>& change) {
        PwkFile file;
        ASSERT_EQ(file.Open(file_.c_str(), kWriteMode, nullptr), 0u);
        file.EnterWriteMode();
        const TreeEntry* name = FindTableName(file, "PEOPLE", 6);
        ASSERT_NE(name, nullptr);
        uint8_t table[4];
        std::memcpy(table, TableNameNumber(name), 4);
        change(file, table);
        ASSERT_EQ(file.EndOperation(), 0u);
        file.Close();
    }

    ProgramResult Check() { return RunPwk({"check", file_}); }

    TempDir dir_;
    std::string file_;
};

// The entry of the given kind and key bytes after T and the kind byte.
TreeEntry* Find(PwkFile& file, const uint8_t table[4], uint8_t kind, std::vector<uint8_t> rest) {
    std::vector<uint8_t> key(table, table + 4);
    key.push_back(kind);
    key.insert(key.end(), rest.begin(), rest.end());
    return FindExact(file, key.data(), static_cast<uint32_t>(key.size()));
}

// Replaces a stored entry by a copy whose value the edit changed.
void Rewrite(PwkFile& file, TreeEntry* entry, const std::function<void(std::vector<uint8_t>&)>& edit) {
    ASSERT_NE(entry, nullptr);
    const std::vector<uint8_t> key(entry->Key(), entry->Key() + entry->keyLength);
    std::vector<uint8_t> value(entry->Value(), entry->Value() + entry->ValueLength());
    edit(value);
    DeleteEntry(file, entry);
    InsertEntry(file, NewEntry(key.data(), static_cast<uint32_t>(key.size()), value.data(),
                               static_cast<uint32_t>(value.size())));
}

// The memo chunk c of memo m of the table's first record.
TreeEntry* FirstRecordChunk(PwkFile& file, const uint8_t table[4], uint8_t memo, uint16_t chunk) {
    const TreeEntry* record = FirstOfKind(file, table, kDataKind);
    if (record == nullptr) return nullptr;
    std::vector<uint8_t> rest(EntryRecordNumber(record), EntryRecordNumber(record) + 4);
    rest.insert(rest.end(), {memo, static_cast<uint8_t>(chunk >> 8), static_cast<uint8_t>(chunk)});
    return Find(file, table, kMemoChunkKind, rest);
}

TEST_F(PwkTableCheck, TablesMadeByTheToolAreSound) {
    CreateTable("PEOPLE");
    CreateTable("PLACES", true);
    CreateTable("GONE");
    ASSERT_EQ(RunPwk({"remove", file_ + "\\!GONE"}).exitCode, 0);
    const ProgramResult checked = Check();
    EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;
    EXPECT_TRUE(Contains(checked.output, "result: sound")) << checked.output;
}

// A file whose only table lost its name record still holds that table's own
// records: its entries are a lost table, not another program's keys.
TEST_F(PwkTableCheck, TheOnlyTableWithoutItsNameRecordIsFound) {
    CreateTable("PEOPLE");
    Damage([](PwkFile& file, const uint8_t[4]) { DeleteEntry(file, FindTableName(file, "PEOPLE", 6)); });
    const ProgramResult checked = Check();
    EXPECT_EQ(checked.exitCode, 1) << checked.output << checked.errors;
    EXPECT_TRUE(Contains(checked.output, "entries, and no name record names the table")) << checked.output;
}

struct DamageCase {
    const char* what;
    std::function<void(PwkFile&, const uint8_t table[4])> change;
    std::vector<const char*> lines;  // each expected in some damage line
};

TEST_F(PwkTableCheck, EachCheckTripsOnItsDamage) {
    const std::vector<DamageCase> cases = {
        {"a key entry deleted",
         [](PwkFile& file, const uint8_t table[4]) { DeleteEntry(file, FirstOfKind(file, table, 0)); },
         {"table PEOPLE: record ", ": its entry is missing from key BY_ID",
          "table PEOPLE: key BY_ID: its statistics count is 3, but it has 2 entries"}},
        {"the table's count changed",
         [](PwkFile& file, const uint8_t table[4]) {
             Rewrite(file, Find(file, table, kStatisticsKind, {kTableStatistics}),
                     [](std::vector<uint8_t>& value) { StoreLE32(value.data(), 7); });
         },
         {"table PEOPLE: its statistics count is 7, but it has 3 data records"}},
        {"a data record removed behind its key entries",
         [](PwkFile& file, const uint8_t table[4]) {
             DeleteEntry(file, FirstOfKind(file, table, kDataKind));
         },
         {"table PEOPLE: key BY_ID: an entry points at record ", ", which does not exist",
          "it has memo chunks but no data record", "its statistics count is 3, but it has 2 data records"}},
        {"a middle memo chunk deleted",
         [](PwkFile& file, const uint8_t table[4]) {
             DeleteEntry(file, FirstRecordChunk(file, table, 0, 1));
         },
         {"table PEOPLE: record ", ", memo NOTES: chunk 1 is missing (the next is chunk 2)"}},
        {"a BLOB length prefix changed",
         [](PwkFile& file, const uint8_t table[4]) {
             Rewrite(file, FirstRecordChunk(file, table, 1, 0),
                     [](std::vector<uint8_t>& value) { StoreLE32(value.data(), 301); });
         },
         {", BLOB PHOTO: its length prefix says 301 bytes, its chunks hold 300"}},
        {"a memo longer than its size",
         [](PwkFile& file, const uint8_t table[4]) {
             // Two more full chunks after the three of 256, 256 and 88 bytes.
             const TreeEntry* record = FirstOfKind(file, table, kDataKind);
             std::vector<uint8_t> key(record->Key(), record->Key() + 9);
             key[4] = kMemoChunkKind;
             for (uint16_t chunk = 3; chunk < 5; ++chunk) {
                 const uint8_t tail[3] = {0, static_cast<uint8_t>(chunk >> 8), static_cast<uint8_t>(chunk)};
                 std::vector<uint8_t> chunkKey = key;
                 chunkKey.insert(chunkKey.end(), tail, tail + 3);
                 const std::vector<uint8_t> bytes(256, 'x');
                 InsertEntry(file, NewEntry(chunkKey.data(), 12, bytes.data(), 256));
             }
         },
         {", memo NOTES: its chunks hold 1112 bytes, more than its size 1000"}},
        {"a data record cut short",
         [](PwkFile& file, const uint8_t table[4]) {
             Rewrite(file, FirstOfKind(file, table, kDataKind),
                     [](std::vector<uint8_t>& value) { value.resize(20); });
         },
         {"table PEOPLE: record ", ": its image is 20 bytes, not the record length 26"}},
        {"a definition block corrupted",
         [](PwkFile& file, const uint8_t table[4]) {
             Rewrite(file, Find(file, table, kDefinitionKind, {0, 0}),
                     [](std::vector<uint8_t>& value) { StoreLE16(value.data() + 2, 0xFFFF); });
         },
         {"table PEOPLE: its definition cannot be read: internal error 2502"}},
        {"the name record deleted",
         [](PwkFile& file, const uint8_t[4]) { DeleteEntry(file, FindTableName(file, "PEOPLE", 6)); },
         {"entries, and no name record names the table"}},
    };
    CreateTable("PEOPLE");
    CreateTable("SOUND");
    const std::string sound = ReadFile(file_);
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(file_, sound);
        Damage(c.change);
        const ProgramResult checked = Check();
        EXPECT_EQ(checked.exitCode, 1) << checked.output << checked.errors;
        for (const char* line : c.lines)
            EXPECT_TRUE(Contains(checked.output, line)) << line << "\n" << checked.output;
        // The sound table beside it is not blamed.
        EXPECT_FALSE(Contains(checked.output, "table SOUND")) << checked.output;
    }
}

// Tables that earlier versions of the driver renamed or emptied have no
// collation record: their keys are checked as the default collation builds
// them, with either OEM flag, and damage in them is still found.
TEST_F(PwkTableCheck, TablesWithoutACollationRecordAreChecked) {
    const auto dropCollation = [](PwkFile& file, const uint8_t table[4]) {
        TreeEntry* collation = Find(file, table, kCollationKind, {kCollationSubKey});
        ASSERT_NE(collation, nullptr);
        DeleteEntry(file, collation);
    };
    for (const bool oem : {false, true}) {
        SCOPED_TRACE(oem ? "OEM" : "ANSI");
        WriteFile(file_, "");
        CreateTable("PEOPLE", oem);
        Damage(dropCollation);
        const ProgramResult checked = Check();
        EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;
        EXPECT_TRUE(Contains(checked.output, "result: sound")) << checked.output;

        Damage([](PwkFile& file, const uint8_t table[4]) { DeleteEntry(file, FirstOfKind(file, table, 0)); });
        const ProgramResult damaged = Check();
        EXPECT_EQ(damaged.exitCode, 1) << damaged.output << damaged.errors;
        EXPECT_TRUE(Contains(damaged.output, ": its entry is missing from key BY_ID")) << damaged.output;
        EXPECT_FALSE(Contains(damaged.output, "BY_NAME")) << damaged.output;
    }
}

}  // namespace
}  // namespace pwk::test
