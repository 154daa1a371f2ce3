// The workloads on our driver, run as a program runs them: the driver loaded
// by file name, a declared file with two keys, and operations through the
// program API. The driver keeps its ordinary settings: without a batch every
// operation commits; inside a batch (operations 92 and 93) the driver commits
// when its own limits say so; inside a transaction (operations 22 and 8) it
// commits once, at the end. The deny-write forms of the reading workloads open
// the file so that others may only read it, so the driver takes no lock around
// each operation. The store forms of the random reads give the driver's store
// of decoded pages a budget that holds the whole table.
//
// Flushes are the flush count of the platform's fault plan, which counts every
// flush of every file without changing what the driver does.
//
// The import runs the pwk tool beside this program on a CSV file of the
// records, into a table with the same two keys that pwk create made before
// the timed span.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "hvrunx/program.h"
#include "peers/workload.h"
#include "platform/os.h"

namespace bench {

namespace {

constexpr int kById = 0;
constexpr int kByName = 1;

// The declared record: the fields of Person in its order and sizes.
struct PeopleType {
    hv::RecordType type;
    int id = type.Field("ID", hv::FieldType::Int32);
    int name = type.Field("NAME", hv::FieldType::String, 20);
    int city = type.Field("CITY", hv::FieldType::String, 30);
    int score = type.Field("SCORE", hv::FieldType::Int32);
    int balance = type.Field("BALANCE", hv::FieldType::Real64);
    int day = type.Field("DAY", hv::FieldType::Date);
    int note = type.Field("NOTE", hv::FieldType::String, 30);
};

// One run's declared table on a loaded driver. Failures are kept, first one
// wins, and every later step is skipped.
class Table {
public:
    Table(const std::string& path, bool create, uint32_t access) : decl_(people_.type) {
        std::string error;
        if (people_.type.Length() != sizeof(Person) ||
            people_.type.Offset(people_.note) != offsetof(Person, note)) {
            failure_ = "the declared record does not match Person";
            return;
        }
        if (!driver_.Load(hv::Driver::DefaultPath(), &error)) {
            failure_ = "driver load: " + error;
            return;
        }
        decl_.SetName(path + "\\!PEOPLE");
        if (create) decl_.SetFlags(HOSTFILE_CREATE);
        decl_.AddKey({"BY_ID", "", {people_.id}, 0});
        decl_.AddKey({"BY_NAME", "", {people_.name}, HOSTKEY_DUPLICATES});
        file_ = std::make_unique<hv::File>(driver_, decl_);
        if (create) Step(OP_CREATE, "create");
        Step(OP_OPEN, "open", {static_cast<intptr_t>(access)});
    }
    // The file goes before the driver that holds its block.
    ~Table() { file_.reset(); }

    // One operation; its error (0 when it succeeded), kept as the failure
    // unless it is one of the accepted results.
    int32_t Step(int32_t operation, const char* what, std::vector<intptr_t> args = {}, int32_t accepted = 0) {
        if (!ok()) return -1;
        const int32_t error = file_->Call(operation, std::move(args)).error;
        if (error != 0 && error != accepted) Fail(operation, what, error);
        return error;
    }
    // A driver command string (operation 60).
    void Command(const char* text) {
        if (!ok()) return;
        const int32_t error = file_->Call(OP_COMMAND, {}, {text}).error;
        if (error != 0) Fail(OP_COMMAND, text, error);
    }
    int32_t KeyStep(int32_t operation, int key, const char* what, int32_t accepted = 0) {
        if (!ok()) return -1;
        const int32_t error = file_->CallKey(operation, key).error;
        if (error != 0 && error != accepted) Fail(operation, what, error);
        return error;
    }
    void Fail(int32_t operation, const char* what, int32_t error) {
        if (failure_.empty()) {
            failure_ = std::string(what) + " (operation " + std::to_string(operation) +
                       ") failed with error " + std::to_string(error);
        }
    }
    void Fail(const std::string& text) {
        if (failure_.empty()) failure_ = text;
    }

    void Put(const Person& person) { std::memcpy(file_->Record(), &person, sizeof person); }
    Person Get() const {
        Person person;
        std::memcpy(&person, file_->Record(), sizeof person);
        return person;
    }
    // Reads the record of id by the unique key; false after a failure.
    bool ReadById(int32_t id) {
        Person probe{};
        probe.id = id;
        Put(probe);
        if (KeyStep(OP_READ_BY_KEY, kById, "read by key") != 0) return false;
        if (Get().id != id) Fail("read by key returned another record");
        return ok();
    }
    // Reads every record in record order (byRecord) or in the order of `key`,
    // forwards or backwards; the records read. Unique-key scans check that the
    // keys come in order.
    uint64_t Scan(bool byRecord, int key, bool backwards) {
        if (byRecord) {
            Step(OP_ORDER_RECORDS, "order records");
        } else {
            KeyStep(OP_ORDER_KEY, key, "order key");
        }
        const int32_t next = backwards ? OP_READ_PREVIOUS : OP_READ_NEXT;
        uint64_t rows = 0;
        int32_t previous = backwards ? INT32_MAX : INT32_MIN;
        while (ok() && Step(next, backwards ? "read previous" : "read next", {}, ERR_NO_RECORD) == 0) {
            if (!byRecord && key == kById) {
                const int32_t id = Get().id;
                if (backwards ? id >= previous : id <= previous) Fail("unique-key scan out of order");
                previous = id;
            }
            ++rows;
        }
        return rows;
    }
    void Close() {
        Step(OP_CLOSE, "close");
        file_.reset();
    }
    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }

private:
    hv::Driver driver_;
    PeopleType people_;
    hv::FileDecl decl_;
    std::unique_ptr<hv::File> file_;
    std::string failure_;
};

// How a run groups its writes: between the operations that open and close the
// group.
struct WriteGroup {
    int32_t begin;
    const char* beginWhat;
    int32_t end;
    const char* endWhat;
};
constexpr WriteGroup kBatch{OP_BEGIN_BATCH, "begin batch", OP_END_BATCH, "end batch"};
constexpr WriteGroup kTransaction{OP_JOIN_TRANSACTION, "join transaction", OP_COMMIT, "commit"};

WriteGroup GroupOf(Workload workload) {
    return InOneTransaction(workload) || AppendsThenBuilds(workload) ? kTransaction : kBatch;
}

// operation: 1 (with the key entries) or 4 (without them).
void AddRecords(Table& table, const Sizes& sizes, uint32_t count, Outcome* outcome,
                int32_t operation = OP_ADD_RECORD) {
    for (uint32_t i = 0; i < count && table.ok(); ++i) {
        table.Put(MakePerson(PersonId(i, sizes.records), sizes.records));
        table.Step(operation, "add");
        ++outcome->operations;
    }
}

constexpr const char* kPeopleSchema = R"({"fields": [
  {"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 20},
  {"name": "CITY", "type": "string", "size": 30}, {"name": "SCORE", "type": "int32"},
  {"name": "BALANCE", "type": "real64"}, {"name": "DAY", "type": "date"},
  {"name": "NOTE", "type": "string", "size": 30}],
 "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true},
          {"name": "BY_NAME", "components": ["NAME"]}]})";

// pwk import of the records' CSV into a new table made by pwk create; only
// the import is timed.
Outcome ImportWithTool(const Sizes& sizes, const std::string& path) {
    Outcome outcome;
    std::error_code error;
    const std::string pwk =
        (std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "pwk").string();
    const std::string csv = path + ".csv", schema = path + ".json", table = path + "\\!PEOPLE";
    FILE* out = std::fopen(schema.c_str(), "wb");
    const bool written = out != nullptr && std::fputs(kPeopleSchema, out) >= 0;
    if (out != nullptr && std::fclose(out) != 0) outcome.failure = "cannot write " + schema;
    if (!written || !WritePeopleCsv(csv, sizes.records)) outcome.failure = "cannot write the CSV file";
    std::string problem;
    if (outcome.failure.empty() && RunTool({pwk, "create", table, "--schema", schema}, "", &problem) != 0)
        outcome.failure = problem.empty() ? "pwk create failed" : problem;
    const auto start = std::chrono::steady_clock::now();
    if (outcome.failure.empty()) {
        const int exit = RunTool({pwk, "import", table, csv}, "", &problem);
        if (exit != 0)
            outcome.failure = problem.empty() ? "pwk import exited " + std::to_string(exit) : problem;
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.operations = sizes.records;
    std::filesystem::remove(csv, error);
    std::filesystem::remove(schema, error);
    return outcome;
}

// Reads each visited record by the unique key, then renames or deletes it,
// all inside one group of writes.
void RewriteRecords(Table& table, const Sizes& sizes, bool update, const WriteGroup& group,
                    Outcome* outcome) {
    const uint32_t count = update ? sizes.updates : sizes.deletes;
    table.Step(group.begin, group.beginWhat);
    for (uint32_t n = 0; n < count && table.ok(); ++n) {
        const int32_t id = VisitedId(n, sizes.records);
        if (!table.ReadById(id)) break;
        if (update) {
            Person person = table.Get();
            RenamedName(id, 0, person.name);
            table.Put(person);
            table.Step(OP_UPDATE_RECORD, "update");
        } else {
            table.Step(OP_DELETE_RECORD, "delete");
        }
        ++outcome->operations;
    }
    table.Step(group.end, group.endWhat);
}

}  // namespace

Outcome RunPinewick(Workload workload, const Sizes& sizes, const std::string& path, uint32_t access,
                    uint32_t storeMebibytes) {
    if (workload == Workload::Import) return ImportWithTool(sizes, path);
    Outcome outcome;
    pwk::os::FaultPlan::Reset();
    const auto start = std::chrono::steady_clock::now();
    {
        Table table(path, !NeedsLoadedTable(workload),
                    OpensDenyWrite(workload) ? DenyWriteAccess(access) : access);
        if (storeMebibytes != 0) {
            // The process budget first: the file's store never holds more than it.
            const std::string size = std::to_string(storeMebibytes);
            table.Command(("PROCESSSTORE=" + size).c_str());
            table.Command(("PAGESTORE=" + size).c_str());
        }
        const Workload common = CommonForm(workload);
        switch (common) {
            case Workload::AddCommitEach:
                AddRecords(table, sizes, sizes.commitAdds, &outcome);
                break;
            case Workload::BulkAdd: {
                const WriteGroup group = GroupOf(workload);
                table.Step(group.begin, group.beginWhat);
                AddRecords(table, sizes, sizes.records, &outcome,
                           AppendsThenBuilds(workload) ? OP_ADD_WITHOUT_KEYS : OP_ADD_RECORD);
                table.Step(group.end, group.endWhat);
                if (AppendsThenBuilds(workload)) table.Step(OP_BUILD_ALL_KEYS, "build all keys");
                break;
            }
            case Workload::BuildKey:
                // From the first record, as a new index is built.
                table.Command("FULLBUILD=ON");
                table.KeyStep(OP_BUILD_ONE_KEY, kByName, "build key");
                outcome.operations = sizes.records;
                break;
            case Workload::ReadRandom:
                for (uint32_t n = 0; n < sizes.reads && table.ReadById(RandomId(n, sizes.records)); ++n) {
                    ++outcome.operations;
                }
                break;
            case Workload::ScanIdForward:
                outcome.operations = table.Scan(false, kById, false);
                break;
            case Workload::ScanIdBackward:
                outcome.operations = table.Scan(false, kById, true);
                break;
            case Workload::ScanNameForward:
                outcome.operations = table.Scan(false, kByName, false);
                break;
            case Workload::ScanNameBackward:
                outcome.operations = table.Scan(false, kByName, true);
                break;
            case Workload::ScanRecordOrder:
                outcome.operations = table.Scan(true, 0, false);
                break;
            case Workload::UpdateName:
            case Workload::DeleteRandom:
                RewriteRecords(table, sizes, common == Workload::UpdateName, GroupOf(workload), &outcome);
                break;
            default:  // CommonForm gives none of the other forms
                break;
        }
        table.Close();
        outcome.failure = table.failure();
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.flushes = pwk::os::FaultPlan::Flushes();
    return outcome;
}

}  // namespace bench
