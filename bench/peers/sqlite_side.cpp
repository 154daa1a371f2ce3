// The workloads on SQLite: one table with the unique key as its integer
// primary key and an index on the string key, prepared statements,
// journal_mode=DELETE and synchronous=FULL. Commit-per-operation work runs in
// autocommit; bulk work runs in one transaction. The key build is CREATE INDEX
// on the loaded table; the import is the sqlite3 shell's .import of the
// records' CSV into the table and its index, made before the timed span.
//
// Flushes are counted by a VFS that forwards to the default one and counts
// xSync calls on every file (database and journal). The directory syncs that
// the default VFS makes inside xSync and xDelete are not xSync calls; the
// interposed fsync count of the run shows them.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "peers/workload.h"

namespace bench {

namespace {

// Runs a workload on a fresh or loaded database through a connection opened on the counting VFS,
// and returns its time, operations and sync count. Database keeps the first failure and turns
// later steps into no-ops, so the workload loops test ok() and the failure is read once at the
// end. This counter is shared by all files of the VFS and is reset at the start of a run, so runs
// in one process must not overlap. The import runs in another process and does not touch it.
uint64_t xSyncCalls = 0;

// A file of the counting VFS: our header, then the default VFS's file.
struct CountingFile {
    // Must stay the first member: SQLite passes a sqlite3_file pointer, and Real() casts it back
    // to the whole struct.
    sqlite3_file base;
    // Points just behind this struct, into the same block that SQLite allocated, so it is never
    // freed on its own.
    sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<CountingFile*>(file)->real; }

// Closes the inner file only; the memory of both belongs to SQLite.
int Close(sqlite3_file* file) { return Real(file)->pMethods->xClose(Real(file)); }
int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    return Real(file)->pMethods->xRead(Real(file), buffer, amount, offset);
}
int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    return Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset);
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    return Real(file)->pMethods->xTruncate(Real(file), size);
}
int Sync(sqlite3_file* file, int flags) {
    // Counted before the call is forwarded, so a sync that fails counts too.
    ++xSyncCalls;
    return Real(file)->pMethods->xSync(Real(file), flags);
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    return Real(file)->pMethods->xFileSize(Real(file), size);
}
int Lock(sqlite3_file* file, int level) { return Real(file)->pMethods->xLock(Real(file), level); }
int Unlock(sqlite3_file* file, int level) { return Real(file)->pMethods->xUnlock(Real(file), level); }
int CheckReservedLock(sqlite3_file* file, int* out) {
    return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int FileControl(sqlite3_file* file, int op, void* arg) {
    return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
int SectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }
int DeviceCharacteristics(sqlite3_file* file) {
    return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}

// Version 1 methods only: journal_mode=DELETE needs no shared memory, and
// memory-mapped I/O is off by default.
const sqlite3_io_methods kCountingMethods = {1,
                                             &Close,
                                             &Read,
                                             &Write,
                                             &Truncate,
                                             &Sync,
                                             &FileSize,
                                             &Lock,
                                             &Unlock,
                                             &CheckReservedLock,
                                             &FileControl,
                                             &SectorSize,
                                             &DeviceCharacteristics,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr};

// Static because SQLite keeps the pointer after registration.
sqlite3_vfs countingVfs;

// Lays the two files out in SQLite's one block and opens the inner one. The default VFS gets its
// own pointer, not ours, since pAppData in our copy has been replaced.
int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    sqlite3_vfs* real = static_cast<sqlite3_vfs*>(vfs->pAppData);
    auto* counting = reinterpret_cast<CountingFile*>(file);
    counting->real = reinterpret_cast<sqlite3_file*>(counting + 1);
    counting->base.pMethods = nullptr;
    const int rc = real->xOpen(real, name, counting->real, flags, outFlags);
    // SQLite calls xClose whenever pMethods is set, even after a failed open. Our methods are
    // therefore installed exactly when the inner file has some: otherwise the inner file would
    // stay unclosed, or a close would go through a null table.
    if (counting->real->pMethods != nullptr) counting->base.pMethods = &kCountingMethods;
    return rc;
}

void RegisterCountingVfs() {
    static bool registered = false;
    if (registered) return;
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    // Starting from a copy leaves calls such as xDelete and xAccess with the default VFS's
    // functions; only opening is replaced.
    countingVfs = *real;
    countingVfs.iVersion = real->iVersion;
    // SQLite allocates this many bytes per file, so it must cover both parts. With 8-byte pointers
    // our header takes 16, so an inner size of 120 would give 136.
    countingVfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + real->szOsFile;
    countingVfs.zName = "counting";
    countingVfs.pAppData = real;
    countingVfs.xOpen = &Open;
    countingVfs.pNext = nullptr;
    // The 0 leaves the default VFS as it is; only connections that ask for "counting" are counted.
    sqlite3_vfs_register(&countingVfs, 0);
    registered = true;
}

// One open database with the statements the workloads use.
class Database {
public:
    explicit Database(const std::string& path) {
        RegisterCountingVfs();
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "counting") !=
            SQLITE_OK) {
            Fail("open");
        }
    }
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones. Closing also rolls back a transaction left open when a failure made Exec skip the
    // COMMIT.
    ~Database() {
        for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
        sqlite3_close(db_);
    }

    void Exec(const char* sql) {
        if (!ok()) return;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
    }
    // The statement belongs to this object, so callers never finalize it. The result is null after
    // any failure, and ok() is then false, which keeps the workload loops from using it.
    sqlite3_stmt* Prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (ok() &&
            sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
            Fail(sql);
        }
        if (statement != nullptr) statements_.push_back(statement);
        return statement;
    }
    // Steps a statement that returns no row and resets it.
    void Run(sqlite3_stmt* statement, const char* what) {
        if (!ok()) return;
        // The message is taken before the reset, while it still describes this step. The reset
        // then makes the statement ready for new bindings.
        if (sqlite3_step(statement) != SQLITE_DONE) Fail(what);
        sqlite3_reset(statement);
    }
    void Fail(const std::string& what) {
        // Only the first failure is kept, since later ones would mostly be its consequences.
        if (failure_.empty()) failure_ = what + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "no database");
    }
    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }

private:
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
    std::string failure_;
};

// The name is bound at its full 20 bytes, padding included, while city and note are bound trimmed.
// SQLITE_TRANSIENT makes SQLite copy the text, which it must: city and note die when this returns,
// before the statement is stepped.
void BindPerson(sqlite3_stmt* insert, const Person& person) {
    sqlite3_bind_int(insert, 1, person.id);
    sqlite3_bind_text(insert, 2, person.name, sizeof person.name, SQLITE_TRANSIENT);
    const std::string city = Trimmed(person.city, sizeof person.city);
    sqlite3_bind_text(insert, 3, city.data(), static_cast<int>(city.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 4, person.score);
    sqlite3_bind_double(insert, 5, person.balance);
    sqlite3_bind_int64(insert, 6, person.day);
    const std::string note = Trimmed(person.note, sizeof person.note);
    sqlite3_bind_text(insert, 7, note.data(), static_cast<int>(note.size()), SQLITE_TRANSIENT);
}

void CopyText(sqlite3_stmt* row, int column, char* field, size_t size) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    // The text is fetched before its byte count, the order SQLite asks for, as the fetch may
    // convert the value. A longer text is cut to the field; a 4-byte text in a 30-byte field
    // leaves 26 blanks. A NULL column gives an all-blank field.
    const size_t length = std::min(static_cast<size_t>(sqlite3_column_bytes(row, column)), size);
    std::memset(field, ' ', size);
    if (text != nullptr) std::memcpy(field, text, length);
}

// The current row into a record, as a program would take it.
Person RowToPerson(sqlite3_stmt* row) {
    Person person;
    person.id = sqlite3_column_int(row, 0);
    CopyText(row, 1, person.name, sizeof person.name);
    CopyText(row, 2, person.city, sizeof person.city);
    person.score = sqlite3_column_int(row, 3);
    person.balance = sqlite3_column_double(row, 4);
    person.day = static_cast<uint32_t>(sqlite3_column_int64(row, 5));
    CopyText(row, 6, person.note, sizeof person.note);
    return person;
}

constexpr const char* kSelectColumns = "SELECT id, name, city, score, balance, day, note FROM people";

// Reads every row of the query into a record; the rows read.
uint64_t Scan(Database& db, const std::string& sql) {
    sqlite3_stmt* query = db.Prepare(sql.c_str());
    uint64_t rows = 0;
    if (query == nullptr) return 0;
    volatile int32_t sink = 0;
    int rc;
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
        sink = sink + RowToPerson(query).id;
        ++rows;
    }
    if (rc != SQLITE_DONE) db.Fail("scan");
    return rows;
}

// Opens no transaction itself: called alone, each insert commits; called between BEGIN and COMMIT,
// they all commit together.
void AddRecords(Database& db, const Sizes& sizes, uint32_t count, Outcome* outcome) {
    sqlite3_stmt* insert = db.Prepare(
        "INSERT INTO people (id, name, city, score, balance, day, note) VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (uint32_t i = 0; i < count && db.ok(); ++i) {
        BindPerson(insert, MakePerson(PersonId(i, sizes.records), sizes.records));
        db.Run(insert, "insert");
        ++outcome->operations;
    }
}

// An INTEGER PRIMARY KEY is the table's own row key in SQLite, so lookups by id need no second
// index.
constexpr const char* kCreateTable =
    "CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT, score INTEGER, "
    "balance REAL, day INTEGER, note TEXT)";
constexpr const char* kCreateIndex = "CREATE INDEX people_name ON people (name)";

// The sqlite3 shell's .import of the records' CSV; only the shell's run is
// timed. Without the shell the run is skipped, saying so.
Outcome ImportWithShell(const Sizes& sizes, const std::string& path) {
    Outcome outcome;
    const std::string shell = FindOnPath("sqlite3");
    if (shell.empty()) {
        outcome.skipped = "the sqlite3 shell is not installed";
        return outcome;
    }
    const std::string csv = path + ".csv", script = path + ".script";
    {
        // The inner scope closes this connection before the shell opens the same file.
        Database db(path);
        db.Exec("PRAGMA journal_mode=DELETE");
        db.Exec(kCreateTable);
        db.Exec(kCreateIndex);
        outcome.failure = db.failure();
    }
    FILE* out = std::fopen(script.c_str(), "wb");
    // The synchronous setting belongs to a connection, so the script has to set it for the shell's
    // own. With .bail on the shell stops at the first error, and --skip 1 passes over the CSV's
    // first line.
    const bool written =
        out != nullptr &&
        std::fprintf(out, ".bail on\nPRAGMA synchronous=FULL;\n.import --csv --skip 1 '%s' people\n",
                     csv.c_str()) > 0;
    // Closing the script comes first: it writes out the buffered text, which the shell must find
    // on disk, and can itself report a failed write.
    if ((out != nullptr && std::fclose(out) != 0) || !written || !WritePeopleCsv(csv, sizes.records))
        outcome.failure = "cannot write the CSV file or the script";
    std::string problem;
    const auto start = std::chrono::steady_clock::now();
    if (outcome.failure.empty()) {
        // The script is passed as the shell's standard input.
        const int exit = RunTool({shell, "-batch", path}, script, &problem);
        if (exit != 0)
            outcome.failure = problem.empty() ? "sqlite3 .import exited " + std::to_string(exit) : problem;
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (outcome.failure.empty()) {
        // Every row arrived.
        Database db(path);
        sqlite3_stmt* count = db.Prepare("SELECT count(*) FROM people");
        if (count != nullptr && sqlite3_step(count) == SQLITE_ROW)
            outcome.operations = static_cast<uint64_t>(sqlite3_column_int64(count, 0));
        // An exit status of 0 alone is not enough; a row count that differs from the records
        // written is a failure as well.
        if (outcome.operations != sizes.records)
            outcome.failure = "sqlite3 .import stored " + std::to_string(outcome.operations) + " rows";
    }
    std::remove(csv.c_str());
    std::remove(script.c_str());
    return outcome;
}

}  // namespace

// The clock starts before the database is opened and stops after the inner scope has closed it, so
// opening, settings, table creation and closing are all in the time.
Outcome RunSqlite(Workload workload, const Sizes& sizes, const std::string& path) {
    if (workload == Workload::Import) return ImportWithShell(sizes, path);
    Outcome outcome;
    xSyncCalls = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        Database db(path);
        db.Exec("PRAGMA journal_mode=DELETE");
        db.Exec("PRAGMA synchronous=FULL");
        // The remaining workloads expect path to hold a table that was loaded beforehand.
        if (!NeedsLoadedTable(workload)) {
            db.Exec(kCreateTable);
            db.Exec(kCreateIndex);
        }
        switch (CommonForm(workload)) {
            case Workload::AddCommitEach:
                AddRecords(db, sizes, sizes.commitAdds, &outcome);
                break;
            case Workload::BulkAdd:
                // One transaction for all the rows, so the syncs of a commit are not paid per
                // insert. After a failed insert the COMMIT is skipped and closing discards the
                // rows.
                db.Exec("BEGIN");
                AddRecords(db, sizes, sizes.records, &outcome);
                db.Exec("COMMIT");
                break;
            case Workload::ReadRandom: {
                sqlite3_stmt* read = db.Prepare((std::string(kSelectColumns) + " WHERE id = ?").c_str());
                for (uint32_t n = 0; n < sizes.reads && db.ok(); ++n) {
                    const int32_t id = RandomId(n, sizes.records);
                    sqlite3_bind_int(read, 1, id);
                    // A missing row and a row with another id both count as failures. The reset
                    // afterwards is needed before the next id can be bound.
                    if (sqlite3_step(read) != SQLITE_ROW || RowToPerson(read).id != id) db.Fail("read");
                    sqlite3_reset(read);
                    ++outcome.operations;
                }
                break;
            }
            case Workload::ScanIdForward:
                outcome.operations = Scan(db, std::string(kSelectColumns) + " ORDER BY id");
                break;
            case Workload::ScanIdBackward:
                outcome.operations = Scan(db, std::string(kSelectColumns) + " ORDER BY id DESC");
                break;
            // The name index holds only names and row keys, so a scan that follows it must look up
            // the table row for the other columns.
            case Workload::ScanNameForward:
                outcome.operations = Scan(db, std::string(kSelectColumns) + " ORDER BY name");
                break;
            case Workload::ScanNameBackward:
                outcome.operations = Scan(db, std::string(kSelectColumns) + " ORDER BY name DESC");
                break;
            case Workload::ScanRecordOrder:
                // With no ORDER BY SQLite walks the table itself, which is stored by id, not by
                // order of insertion.
                outcome.operations = Scan(db, kSelectColumns);
                break;
            case Workload::UpdateName: {
                // A program that knows the new value updates in one statement.
                sqlite3_stmt* update = db.Prepare("UPDATE people SET name = ? WHERE id = ?");
                db.Exec("BEGIN");
                for (uint32_t n = 0; n < sizes.updates && db.ok(); ++n) {
                    const int32_t id = VisitedId(n, sizes.records);
                    char name[20];
                    RenamedName(id, 0, name);
                    // All 20 bytes are bound by length, as BindPerson does, so no terminator is
                    // needed.
                    sqlite3_bind_text(update, 1, name, sizeof name, SQLITE_TRANSIENT);
                    sqlite3_bind_int(update, 2, id);
                    db.Run(update, "update");
                    ++outcome.operations;
                }
                db.Exec("COMMIT");
                break;
            }
            case Workload::BuildKey:
                // The same entries as people_name: every name with its row.
                db.Exec("CREATE INDEX people_name_built ON people (name)");
                outcome.operations = sizes.records;
                break;
            case Workload::DeleteRandom: {
                sqlite3_stmt* erase = db.Prepare("DELETE FROM people WHERE id = ?");
                db.Exec("BEGIN");
                for (uint32_t n = 0; n < sizes.deletes && db.ok(); ++n) {
                    sqlite3_bind_int(erase, 1, VisitedId(n, sizes.records));
                    // A DELETE that matches no row also ends in SQLITE_DONE, so operations counts
                    // statements run, not rows removed.
                    db.Run(erase, "delete");
                    ++outcome.operations;
                }
                db.Exec("COMMIT");
                break;
            }
            default:  // CommonForm gives none of the other forms
                break;
        }
        // Copied out here because the text belongs to db, which ends with this scope.
        outcome.failure = db.failure();
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read after the close, so syncs made while closing are included.
    outcome.flushes = xSyncCalls;
    return outcome;
}

}  // namespace bench
