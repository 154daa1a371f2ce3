// A declared table of people with four keys of different kinds, and a walk
// over the entries of a closed file, for the record tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "hvrunx/program.h"
#include "support/temp_dir.h"

namespace records_test {

using Bytes = std::vector<uint8_t>;

constexpr intptr_t kShared = 0x42;  // read-write, others may read and write

// ID int32, NAME string 12, CITY cstring 10, SCORE int16; the keys:
//   0 BY_ID     ID                 unique
//   1 BY_NAME   NAME               duplicates, case-insensitive
//   2 BY_CITY   CITY descending    unique, null keys excluded
//   3 BY_SCORE  SCORE descending   duplicates
struct People {
    hv::RecordType type;
    int id = type.Field("ID", hv::FieldType::Int32);
    int name = type.Field("NAME", hv::FieldType::String, 12);
    int city = type.Field("CITY", hv::FieldType::CString, 10);
    int score = type.Field("SCORE", hv::FieldType::Int16);
};

enum Key : int { kById = 0, kByName = 1, kByCity = 2, kByScore = 3, kKeyCount = 4 };

struct Person {
    int32_t id = 0;
    std::string name;
    std::string city;  // empty: a null key in BY_CITY
    int16_t score = 0;
    bool operator==(const Person&) const = default;
};

// One declared file bound to the driver. `extraKeyFlags` are or'ed into the
// flags of every key.
class Table {
public:
    Table(const hv::Driver& driver, const std::string& name, const People& people, uint32_t extraKeyFlags = 0,
          uint8_t fileFlags = HOSTFILE_CREATE);

    hv::Result Call(int32_t operation, std::vector<intptr_t> args = {}) {
        return file_->Call(operation, std::move(args));
    }
    int32_t Error(int32_t operation, std::vector<intptr_t> args = {}) {
        return Call(operation, std::move(args)).error;
    }
    hv::Result CallKey(int32_t operation, int key, std::vector<intptr_t> args = {}) {
        return file_->CallKey(operation, key, std::move(args));
    }
    int32_t Open() { return Error(OP_OPEN, {kShared}); }
    int32_t Close() { return Error(OP_CLOSE); }

    void Put(const Person& person);  // into the record buffer
    Person Get() const;              // from the record buffer
    int32_t Add(const Person& person) {
        Put(person);
        return Error(OP_ADD_RECORD);
    }
    int32_t UpdateByNumber(uint32_t record, const Person& person) {
        Put(person);
        return Error(OP_UPDATE_BY_NUMBER, {static_cast<intptr_t>(record)});
    }
    // The current record number (0 = none), from the driver's block.
    uint32_t Current();
    uint32_t TableNumber();
    intptr_t Count() { return Call(OP_COUNT_RECORDS).value; }
    intptr_t KeyCount(int key) { return CallKey(OP_COUNT_KEY_ENTRIES, key).value; }
    hv::File& File() { return *file_; }

private:
    const People& people_;
    hv::FileDecl decl_;
    std::unique_ptr<hv::File> file_;
};

// Every entry of one table of a closed file, read with a PwkFile of its own.
struct TableDump {
    std::map<uint32_t, Bytes> records;  // data records by record number
    // Per key number: (key bytes after T and k, record number), in tree order.
    std::map<int, std::vector<std::pair<Bytes, uint32_t>>> keys;
    // Statistics records by s: (count, rebuild-from).
    std::map<int, std::pair<uint32_t, uint32_t>> statistics;
};
TableDump DumpTable(const std::string& path, uint32_t table);

// Removes the statistics record s of a table from a closed file, as a damaged
// file or another process's removal would leave it.
void RemoveStatistics(const std::string& path, uint32_t table, uint8_t s);

// Replaces the value of a data record of a closed file.
void ReplaceRecordValue(const std::string& path, uint32_t table, uint32_t record, const Bytes& value);

// The record image of a person as the program's record buffer holds it.
Bytes ImageOf(const People& people, const Person& person);

class RecordsTest : public LoadedDriver {
protected:
    // A created table in a fresh file; the table's name.
    std::string CreateTable(const std::string& leaf, uint32_t extraKeyFlags = 0,
                            uint8_t fileFlags = HOSTFILE_CREATE);
    std::string Path(const std::string& leaf) const { return dir_.File(leaf); }
    // A created table in a fresh file, opened; it lives as long as the test.
    Table& OpenTable(const std::string& leaf);
    // Closes the table of the file `leaf` and walks its entries.
    TableDump CloseAndDump(Table& table, const std::string& leaf);

    People people_;

private:
    pwk::test::TempDir dir_;
    std::vector<std::unique_ptr<Table>> tables_;  // closed before the directory goes
};

}  // namespace records_test
