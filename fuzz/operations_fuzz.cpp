// Random operation sequences on a small table, through the driver's entry as
// a host calls it, checked against an in-memory model after every call.
//
// The input is a program: each operation takes an opcode byte and a few
// argument bytes (missing bytes read as zero). The table has a unique key on
// ID, a case-insensitive key with duplicates on NAME, a descending unique key
// on ID and a text memo; the operations are adds, updates by number and of
// the current record, deletes, key reads, walks forward and back in every
// order, counts, and closing and reopening the table. Every answer (the error,
// the record read, its memo, its number, the counts) must be the model's; at
// the end the closed file must be sound as `pwk check` sees it. A mismatch
// aborts, which libFuzzer reports with the input.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "file_check.h"
#include "hvrunx/program.h"
#include "work_dir.h"

namespace {

constexpr intptr_t kShared = 0x42;  // read-write, others may read and write
constexpr uint32_t kNameSize = 6;
constexpr uint32_t kNoteSize = 40;
constexpr int32_t kDuplicate = 40;  // a unique key's value is taken
constexpr int32_t kNoRecord = 33;   // no such record / the end of the order
constexpr int32_t kNotFound = 35;   // a direct read found nothing
enum Key : int { kById = 0, kByName = 1, kByIdDown = 2, kKeyCount = 3 };

[[noreturn]] void Fail(const std::string& what) {
    fprintf(stderr, "fuzz_operations: %s\n", what.c_str());
    abort();
}

void Expect(bool holds, const std::string& what) {
    if (!holds) Fail(what);
}

// Reads the input program; past its end every byte is zero.
class Program {
public:
    Program(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Done() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct Row {
    int32_t id = 0;
    std::string name;  // kNameSize bytes, space-padded
    std::string note;  // kNoteSize bytes, space-padded
    bool operator==(const Row&) const = default;
};

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Describe(const Row& row) { return std::to_string(row.id) + " '" + row.name + "'"; }

// The table as it must be: the records by number, and the orders of the keys.
class Model {
public:
    bool Collides(int32_t id, uint32_t except) const {
        for (const auto& [record, row] : rows) {
            if (record != except && row.id == id) return true;
        }
        return false;
    }
    // Record numbers in the order of a key; -1 is record-number order.
    std::vector<uint32_t> Order(int key) const {
        std::vector<uint32_t> order;
        for (const auto& entry : rows) order.push_back(entry.first);
        auto by = [&](auto rank) {
            std::stable_sort(order.begin(), order.end(),
                             [&](uint32_t a, uint32_t b) { return rank(rows.at(a)) < rank(rows.at(b)); });
        };
        if (key == kById) by([](const Row& row) { return static_cast<int64_t>(row.id); });
        if (key == kByIdDown) by([](const Row& row) { return -static_cast<int64_t>(row.id); });
        if (key == kByName) by([](const Row& row) { return Lower(row.name); });
        return order;
    }
    // The record chosen by a byte, 0 for an empty table.
    uint32_t Pick(uint8_t byte) const {
        if (rows.empty()) return 0;
        auto it = rows.begin();
        std::advance(it, byte % rows.size());
        return it->first;
    }

    std::map<uint32_t, Row> rows;
    uint32_t lastNumber = 0;  // the highest record number ever given
};

struct Layout {
    hv::RecordType type;
    int id = type.Field("ID", hv::FieldType::Int32);
    int name = type.Field("NAME", hv::FieldType::String, kNameSize);
};

// The table declared as a program declares it, bound to the driver.
class Table {
public:
    Table(const hv::Driver& driver, const Layout& layout, const std::string& name)
        : layout_(layout), decl_(layout.type) {
        decl_.SetName(name);
        decl_.SetFlags(HOSTFILE_CREATE);
        decl_.AddKey({"BY_ID", "", {layout.id}, 0});
        decl_.AddKey({"BY_NAME", "", {layout.name}, HOSTKEY_DUPLICATES | HOSTKEY_NOCASE});
        decl_.AddKey({"BY_ID_DOWN", "", {-layout.id}, 0});
        decl_.AddMemo({"NOTE", "", kNoteSize, 0});
        file_ = std::make_unique<hv::File>(driver, decl_);
    }

    int32_t Error(int32_t operation, std::vector<intptr_t> args = {}) {
        return file_->Call(operation, std::move(args)).error;
    }
    int32_t KeyError(int32_t operation, int key) { return file_->CallKey(operation, key).error; }
    intptr_t Value(int32_t operation) { return file_->Call(operation).value; }
    intptr_t KeyValue(int32_t operation, int key) { return file_->CallKey(operation, key).value; }

    void Put(const Row& row) {
        uint8_t* record = file_->Record();
        std::memcpy(record + layout_.type.Offset(layout_.id), &row.id, sizeof row.id);
        std::memcpy(record + layout_.type.Offset(layout_.name), row.name.data(), kNameSize);
        std::memcpy(Note(), row.note.data(), kNoteSize);
    }
    Row Get() {
        const uint8_t* record = file_->Record();
        Row row;
        std::memcpy(&row.id, record + layout_.type.Offset(layout_.id), sizeof row.id);
        row.name.assign(reinterpret_cast<const char*>(record + layout_.type.Offset(layout_.name)), kNameSize);
        row.note.assign(reinterpret_cast<const char*>(Note()), kNoteSize);
        return row;
    }
    // Spoils the record buffer and the memo, so that a read must fill both.
    void Scribble() {
        std::memset(file_->Record(), 0xA5, decl_.RecordLength());
        std::memset(Note(), 0xA5, kNoteSize);
    }

private:
    uint8_t* Note() {
        uint8_t* buffer = decl_.Memo(0)->buffer;
        if (buffer == nullptr) Fail("the memo has no buffer");
        return buffer;
    }

    const Layout& layout_;
    hv::FileDecl decl_;
    std::unique_ptr<hv::File> file_;
};

class Session {
public:
    Session(const hv::Driver& driver, const Layout& layout, const std::string& name)
        : driver_(driver), layout_(layout), name_(name) {}

    void Create() {
        Table table(driver_, layout_, name_);
        Expect(table.Error(OP_CREATE) == 0, "create");
        Reopen();
    }
    void Reopen() {
        if (table_) Expect(table_->Error(OP_CLOSE) == 0, "close");
        table_ = std::make_unique<Table>(driver_, layout_, name_);
        Expect(table_->Error(OP_OPEN, {kShared}) == 0, "open");
    }
    void Close() {
        Expect(table_->Error(OP_CLOSE) == 0, "close");
        table_.reset();
    }

    void Run(Program& program) {
        for (int steps = 0; !program.Done() && steps < 200; ++steps) {
            const uint8_t op = program.Byte();
            switch (op % 9) {
                case 0:
                case 1:
                    Add(program);
                    break;
                case 2:
                    UpdateByNumber(program);
                    break;
                case 3:
                    UpdateCurrent(program);
                    break;
                case 4:
                    Delete(program);
                    break;
                case 5:
                    ReadByKey(program);
                    break;
                case 6:
                case 7:
                    Walk(program);
                    break;
                default:
                    if (op & 0x80) Reopen();
                    CheckCounts();
                    break;
            }
        }
        CheckCounts();
    }

private:
    // A row from three bytes: small ids so that they collide, names that
    // differ in case only, and a memo of any bytes (blanks at its end).
    static Row MakeRow(Program& program) {
        static const char* const names[] = {"ann", "Ann", "ANN", "bob", "Bob", "cy", "", "z\xE9"};
        Row row;
        const uint8_t a = program.Byte();
        const uint8_t b = program.Byte();
        row.id = static_cast<int32_t>(a % 32) - 8;
        row.name = names[b % 8];
        row.name.resize(kNameSize, ' ');
        const size_t length = (b >> 3) % (kNoteSize + 1);
        for (size_t i = 0; i < length; ++i) row.note.push_back(static_cast<char>(program.Byte()));
        row.note.resize(kNoteSize, ' ');
        return row;
    }

    void Add(Program& program) {
        const Row row = MakeRow(program);
        table_->Put(row);
        const int32_t error = table_->Error(OP_ADD_RECORD);
        const bool collides = model_.Collides(row.id, 0);
        Expect(error == (collides ? kDuplicate : 0),
               "add " + Describe(row) + ": error " + std::to_string(error));
        if (collides) return;
        const uint32_t number = static_cast<uint32_t>(table_->Value(OP_CURRENT_NUMBER));
        Expect(number > model_.lastNumber, "add: record number " + std::to_string(number) + " not new");
        model_.lastNumber = number;
        model_.rows[number] = row;
    }

    void UpdateByNumber(Program& program) {
        const uint8_t which = program.Byte();
        uint32_t record = model_.Pick(which);
        if (which >= 0xF0 || record == 0) record = model_.lastNumber + 1 + which;  // names no record
        const Row row = MakeRow(program);
        table_->Put(row);
        const int32_t error = table_->Error(OP_UPDATE_BY_NUMBER, {static_cast<intptr_t>(record)});
        int32_t expected = 0;
        if (!model_.rows.count(record)) {
            expected = kNoRecord;
        } else if (model_.Collides(row.id, record)) {
            expected = kDuplicate;
        }
        Expect(error == expected, "update of " + std::to_string(record) + " to " + Describe(row) +
                                      ": error " + std::to_string(error));
        if (expected == 0) model_.rows[record] = row;
    }

    // Reads a record by number (checking it), then changes it through the
    // current record.
    void UpdateCurrent(Program& program) {
        const uint32_t record = model_.Pick(program.Byte());
        const Row row = MakeRow(program);
        if (record == 0 || !ReadByNumber(record)) return;
        table_->Put(row);
        const int32_t error = table_->Error(OP_UPDATE_RECORD);
        const int32_t expected = model_.Collides(row.id, record) ? kDuplicate : 0;
        Expect(error == expected, "update of the current record " + std::to_string(record) + " to " +
                                      Describe(row) + ": error " + std::to_string(error));
        if (expected == 0) model_.rows[record] = row;
    }

    void Delete(Program& program) {
        const uint8_t which = program.Byte();
        const uint32_t record = model_.Pick(which);
        if (record == 0 || which >= 0xF0) {
            // A number that names no record reads nothing.
            const uint32_t absent = model_.lastNumber + 1 + which;
            table_->Scribble();
            const int32_t error = table_->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(absent)});
            Expect(error == kNotFound,
                   "read of absent record " + std::to_string(absent) + ": error " + std::to_string(error));
            return;
        }
        if (!ReadByNumber(record)) return;
        const int32_t error = table_->Error(OP_DELETE_RECORD);
        Expect(error == 0, "delete of " + std::to_string(record) + ": error " + std::to_string(error));
        model_.rows.erase(record);
    }

    bool ReadByNumber(uint32_t record) {
        table_->Scribble();
        const int32_t error = table_->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)});
        Expect(error == 0, "read of record " + std::to_string(record) + ": error " + std::to_string(error));
        CheckCurrent(record, "read by number");
        return true;
    }

    void ReadByKey(Program& program) {
        const int32_t id = static_cast<int32_t>(program.Byte() % 32) - 8;
        Row probe;
        probe.id = id;
        probe.name.assign(kNameSize, ' ');
        probe.note.assign(kNoteSize, ' ');
        table_->Put(probe);
        const int32_t error = table_->KeyError(OP_READ_BY_KEY, kById);
        uint32_t expected = 0;
        for (const auto& [record, row] : model_.rows) {
            if (row.id == id) expected = record;
        }
        if (expected == 0) {
            Expect(error == kNotFound,
                   "read by key of absent id " + std::to_string(id) + ": error " + std::to_string(error));
            return;
        }
        Expect(error == 0, "read by key of id " + std::to_string(id) + ": error " + std::to_string(error));
        CheckCurrent(expected, "read by key");
    }

    // Positions at the start of an order, then reads forward and back as the
    // bits of the input say, until an end of the order.
    void Walk(Program& program) {
        const uint8_t how = program.Byte();
        const int key = how % (kKeyCount + 1) - 1;
        const std::vector<uint32_t> order = model_.Order(key);
        const int32_t error = key < 0 ? table_->Error(OP_ORDER_RECORDS) : table_->KeyError(OP_ORDER_KEY, key);
        Expect(error == 0, "order " + std::to_string(key) + ": error " + std::to_string(error));
        const std::string where = "walk in order " + std::to_string(key);
        // -1: not yet positioned (a first read forward reads the first, back the last).
        long at = -1;
        uint8_t bits = program.Byte();
        const int steps = 1 + (how >> 2) % 48;
        for (int step = 0; step < steps; ++step) {
            if (step % 8 == 0 && step != 0) bits = program.Byte();
            const bool forward = (bits >> (step % 8) & 1) == 0;
            long next =
                at < 0 ? (forward ? 0 : static_cast<long>(order.size()) - 1) : at + (forward ? 1 : -1);
            table_->Scribble();
            const int32_t read = table_->Error(forward ? OP_READ_NEXT : OP_READ_PREVIOUS);
            if (next < 0 || next >= static_cast<long>(order.size())) {
                Expect(read == kNoRecord, where + ": read past the end, error " + std::to_string(read));
                return;
            }
            Expect(read == 0, where + ": step " + std::to_string(step) + " error " + std::to_string(read));
            CheckCurrent(order[static_cast<size_t>(next)], where + " step " + std::to_string(step));
            at = next;
        }
    }

    // The record buffer, the memo and the current number are the record's.
    void CheckCurrent(uint32_t record, const std::string& where) {
        const uint32_t current = static_cast<uint32_t>(table_->Value(OP_CURRENT_NUMBER));
        Expect(current == record,
               where + ": current record " + std::to_string(current) + ", not " + std::to_string(record));
        const Row got = table_->Get();
        const Row& want = model_.rows.at(record);
        Expect(got.id == want.id && got.name == want.name, where + ": record " + std::to_string(record) +
                                                               " reads " + Describe(got) + ", not " +
                                                               Describe(want));
        Expect(got.note == want.note, where + ": memo of record " + std::to_string(record) + " differs");
    }

    void CheckCounts() {
        const intptr_t records = table_->Value(OP_COUNT_RECORDS);
        Expect(records == static_cast<intptr_t>(model_.rows.size()),
               "count " + std::to_string(records) + ", model " + std::to_string(model_.rows.size()));
        for (int key = 0; key < kKeyCount; ++key) {
            const intptr_t entries = table_->KeyValue(OP_COUNT_KEY_ENTRIES, key);
            Expect(entries == static_cast<intptr_t>(model_.rows.size()),
                   "key " + std::to_string(key) + " counts " + std::to_string(entries));
        }
    }

    const hv::Driver& driver_;
    const Layout& layout_;
    std::string name_;
    std::unique_ptr<Table> table_;
    Model model_;
};

const hv::Driver& LoadedDriver() {
    static hv::Driver* driver = [] {
        auto* loaded = new hv::Driver;  // kept loaded: unloading runs the stop routines
        std::string error;
        if (!loaded->Load(hv::Driver::DefaultPath(), &error)) Fail("cannot load the driver: " + error);
        return loaded;
    }();
    return *driver;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static pwk::fuzz::WorkDir dir;
    static Layout layout;
    const std::string path = dir.File("ops.pwk");
    std::filesystem::remove(path);
    Program program(data, size);
    Session session(LoadedDriver(), layout, path + "\\!ITEMS");
    session.Create();
    session.Run(program);
    session.Close();
    const pwk::tool::CheckReport report = pwk::tool::CheckFile(path, nullptr);
    Expect(report.Sound(), "the file is not sound after the operations");
    return 0;
}
