// What the stress workers write and what their logs replay to: the record
// layout of the shared tables, one line per operation before it is tried and
// one after it committed or failed, and the contents the committed lines add
// up to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hvrunx/program.h"

namespace stress {

constexpr int kTables = 3;  // tables S0, S1 and S2 of the one file
constexpr uint32_t kNameSize = 8;
constexpr uint32_t kNoteSize = 120;
// Each worker adds ids of its own: index * kIdSpan + a counter, so that the
// unique key never refuses a worker's add because of another's.
constexpr int32_t kIdSpan = 1000000;

// ID int32, OWNER int16 (the worker's index), NAME string 8, CHECK uint32 (a
// hash of the others and the memo, to tell a torn read). Keys:
//   0 BY_ID     ID                unique
//   1 BY_NAME   NAME              duplicates, case-insensitive
//   2 BY_OWNER  OWNER, ID down    unique
// memos: NOTE (text, kNoteSize) and the BLOB DATA (the fault tests write it).
struct Layout {
    hv::RecordType type;
    int id = type.Field("ID", hv::FieldType::Int32);
    int owner = type.Field("OWNER", hv::FieldType::Int16);
    int name = type.Field("NAME", hv::FieldType::String, kNameSize);
    int check = type.Field("CHECK", hv::FieldType::UInt32);
};
enum Key : int { kById = 0, kByName = 1, kByOwner = 2, kKeyCount = 3 };

struct Row {
    int32_t id = 0;
    int16_t owner = 0;
    std::string name;  // kNameSize bytes, space-padded
    std::string note;  // kNoteSize bytes, space-padded
    bool operator==(const Row&) const = default;
};
uint32_t CheckOf(const Row& row);
std::string Describe(const Row& row);

// One table of the file as a worker or the checker declares it.
class Table {
public:
    Table(const hv::Driver& driver, const Layout& layout, const std::string& name);
    hv::Result Call(int32_t operation, std::vector<intptr_t> args = {},
                    const std::vector<std::string>& strings = {}) {
        return file_->Call(operation, std::move(args), strings);
    }
    int32_t Error(int32_t operation, std::vector<intptr_t> args = {},
                  const std::vector<std::string>& strings = {}) {
        return Call(operation, std::move(args), strings).error;
    }
    int32_t KeyError(int32_t operation, int key) { return file_->CallKey(operation, key).error; }
    intptr_t Value(int32_t operation) { return Call(operation).value; }
    intptr_t KeyValue(int32_t operation, int key) { return file_->CallKey(operation, key).value; }

    // Into the record buffer and the memo, with its CHECK; a name or note of
    // another size is padded with blanks or cut.
    void Put(const Row& row);
    Row Get();
    bool CheckHolds();  // the buffer's CHECK is its hash
    uint32_t Current() { return static_cast<uint32_t>(Value(OP_CURRENT_NUMBER)); }
    hv::File& File() { return *file_; }

private:
    uint8_t* Note();
    const Layout& layout_;
    hv::FileDecl decl_;
    std::unique_ptr<hv::File> file_;
};
std::string TableName(const std::string& path, int table);

// The records of one table by record number.
using Contents = std::map<uint32_t, Row>;

// A worker's log: each operation is written and flushed before the driver
// is called ("I kind table record row") and again when it returned ("C record"
// when it committed, "F error" when it failed).
class LogWriter {
public:
    explicit LogWriter(const std::string& path);
    ~LogWriter();
    void Intent(char kind, int table, uint32_t record, const Row& row);
    void Committed(uint32_t record);
    void Failed(int32_t error);
    void Problem(const std::string& what);  // "X what": a wrong answer the worker saw
    // "N what count ...": what the worker's reads, holds and locks met.
    void Counts(const std::map<std::string, uint64_t>& counts);

private:
    void Line(const std::string& line);
    FILE* out_ = nullptr;
};

// An operation of a log: kind 'A' add, 'U' update by number, 'D' delete.
struct Operation {
    char kind = 0;
    int table = 0;
    uint32_t record = 0;  // of an add: the number it got, 0 until committed
    Row row;
};

// What a log replays to: every committed operation applied in turn.
struct Replay {
    Contents tables[kTables];
    // The operation that was tried last but has no outcome line (the worker
    // was killed during it): committed or not, both are right.
    std::optional<Operation> unfinished;
    std::vector<std::string> problems;
    std::map<char, uint64_t> committed;  // by kind
    std::map<std::string, uint64_t> counts;
    uint64_t failed = 0;
    bool readable = true;  // every line parsed
};
Replay ReplayLog(const std::string& path);

}  // namespace stress
