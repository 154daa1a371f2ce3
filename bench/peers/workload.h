// The workloads that bench_peers runs against each store, the generated data
// they share, and what one run of a workload reports.
//
// Every store sees the same records: record i of the bulk load has the unique
// key PersonId(i), a fixed pseudo-random permutation of 1..records, so that the
// unique key arrives in random order (no ascending runs) while record numbers
// (where a store has them) grow. The
// string key NAME has about eight records per value. Reads, updates and
// deletes draw their keys from seeded generators, so every store gets the same
// keys in the same order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

enum class Workload {
    AddCommitEach,       // add, one commit per record
    BulkAdd,             // add in one batch of writes
    BulkAddTransaction,  // add in one transaction
    AppendBuild,         // add without key entries in one transaction, then build the keys
    ReadRandom,          // read by the unique key, random keys
    ReadRandomDenyWrite,
    ReadRandomStore,  // the same with a store of decoded pages that holds the whole table
    ReadRandomStoreDenyWrite,
    ScanIdForward,  // every record in unique-key order
    ScanIdForwardDenyWrite,
    ScanIdBackward,
    ScanIdBackwardDenyWrite,
    ScanNameForward,  // every record in string-key order
    ScanNameForwardDenyWrite,
    ScanNameBackward,
    ScanNameBackwardDenyWrite,
    ScanRecordOrder,  // every record in the order the store keeps them
    ScanRecordOrderDenyWrite,
    UpdateName,               // random records get a new string key, in one batch of writes
    UpdateNameTransaction,    // the same in one transaction
    DeleteRandom,             // random records are deleted, in one batch of writes
    DeleteRandomTransaction,  // the same in one transaction
    BuildKey,                 // the string key built again over the loaded records
    Import,                   // the records loaded from a CSV file by the store's own tool
};

inline constexpr Workload kAllWorkloads[] = {
    Workload::AddCommitEach,      Workload::BulkAdd,
    Workload::BulkAddTransaction, Workload::AppendBuild,
    Workload::ReadRandom,         Workload::ReadRandomDenyWrite,
    Workload::ReadRandomStore,    Workload::ReadRandomStoreDenyWrite,
    Workload::ScanIdForward,      Workload::ScanIdForwardDenyWrite,
    Workload::ScanIdBackward,     Workload::ScanIdBackwardDenyWrite,
    Workload::ScanNameForward,    Workload::ScanNameForwardDenyWrite,
    Workload::ScanNameBackward,   Workload::ScanNameBackwardDenyWrite,
    Workload::ScanRecordOrder,    Workload::ScanRecordOrderDenyWrite,
    Workload::UpdateName,         Workload::UpdateNameTransaction,
    Workload::DeleteRandom,       Workload::DeleteRandomTransaction,
    Workload::BuildKey,           Workload::Import,
};

const char* WorkloadName(Workload workload);
bool WorkloadFromName(const std::string& name, Workload* workload);
// Whether the workload needs the table that BulkAdd leaves (a copy of it when
// it changes the table).
bool NeedsLoadedTable(Workload workload);
bool ChangesTable(Workload workload);
// Bulk work comes in two forms on our driver: inside a batch of writes
// (operations 92 and 93), where the driver commits whenever its batch rule says
// so (40 dirty pages or 5,000 operations), and inside one transaction
// (operations 22 and 8), which commits once at its end. The peers run both
// forms in one transaction of their own, the same way.
bool InOneTransaction(Workload workload);
// A load comes in a third form on our driver: the records added without their
// key entries (operation 4) in one transaction, then every key built by one
// sort (operation 3). The peers run it as their bulk load with the indexes
// kept as each row comes.
bool AppendsThenBuilds(Workload workload);
// Reading work comes in two forms on our driver too: in the open the run is
// given (shared by default, where every operation takes the lock protocol)
// and opened deny-write (DenyWriteAccess), where no other process can change
// the file, so the driver takes no per-operation locks. The peers run both the
// same way.
bool OpensDenyWrite(Workload workload);
// Random reads come in a third form on our driver: with the store of decoded
// pages (the driver commands PROCESSSTORE and PAGESTORE) large enough to hold
// the whole table (StoreHoldingTable), shared or deny-write; the default rows
// keep the driver's default store. The peers run their reads as ever.
bool HoldsTableInStore(Workload workload);
// The store, in MiB, that holds every page of a table whose file has
// `fileBytes` bytes: its pages take more room decoded than in the file.
uint32_t StoreHoldingTable(uint64_t fileBytes);
// The open mode of a deny-write form: `access` with its sharing bits saying
// that others may only read.
uint32_t DenyWriteAccess(uint32_t access);
// The workload as the peers run it, which is also what it does on our driver:
// the batched form of a transaction workload or of an append-then-build load,
// the form in the given open and with the default store of a deny-write or
// store workload, else the workload itself.
Workload CommonForm(Workload workload);

struct Sizes {
    uint32_t records = 1000000;  // the bulk load and the table the later workloads use
    uint32_t commitAdds = 20000;
    uint32_t reads = 200000;
    uint32_t updates = 100000;
    uint32_t deletes = 100000;
};

// One record as the program declares it: 100 bytes, no padding.
#pragma pack(push, 1)
struct Person {
    int32_t id;
    char name[20];  // exactly 20 characters, no terminator
    char city[30];  // space-padded
    int32_t score;
    double balance;
    uint32_t day;
    char note[30];  // space-padded
};
#pragma pack(pop)
static_assert(sizeof(Person) == 100);

// The unique key of the ith record (0-based) of a table of `records` records.
int32_t PersonId(uint32_t i, uint32_t records);
// The record whose unique key is id.
Person MakePerson(int32_t id, uint32_t records);
// The nth key that the random reads ask for: uniform over 1..records, with repeats.
int32_t RandomId(uint32_t n, uint32_t records);
// A new 20-character string key for an update, different from the record's.
void RenamedName(int32_t id, uint32_t round, char name[20]);
// The nth (0-based) key that the deletes and the updates visit: distinct keys of
// the loaded table in random order.
int32_t VisitedId(uint32_t n, uint32_t records);
// Trims the trailing spaces of a fixed field.
std::string Trimmed(const char* field, size_t size);

// What a child reports for one run.
struct Outcome {
    uint64_t operations = 0;  // records added, read, scanned, updated or deleted
    double seconds = 0;       // from the open (or create) to the end of the close
    uint64_t flushes = 0;     // the store's own flush count (see each store)
    std::string failure;      // empty on success: the failed step and its error
    std::string skipped;      // not run, and why: a store without the feature or its tool
};

// The workload on a store's file `path`. The file exists (a copy of the loaded
// table) when NeedsLoadedTable, and does not exist otherwise.
// `access` is the open's access mode: 0x42 read-write shared, 0x12 read-write
// exclusive (no other opener, so no operation locks); the deny-write forms open
// with DenyWriteAccess(access). `storeMebibytes` is the budget of our store of
// decoded pages, for the file and for the process alike (0: the driver's
// defaults, nothing sent).
Outcome RunPinewick(Workload workload, const Sizes& sizes, const std::string& path, uint32_t access,
                    uint32_t storeMebibytes);
Outcome RunSqlite(Workload workload, const Sizes& sizes, const std::string& path);
Outcome RunLmdb(Workload workload, const Sizes& sizes, const std::string& path);

// The records of the bulk load as CSV with a header row: ID,NAME,CITY,SCORE,
// BALANCE,DAY,NOTE, strings without their padding. False when the file cannot
// be written.
bool WritePeopleCsv(const std::string& path, uint32_t records);
// Runs a program with its standard input from `input` (or /dev/null when
// empty) and its output to /dev/null; its exit status, or -1 with *problem
// when it could not run or ended by a signal.
int RunTool(const std::vector<std::string>& argv, const std::string& input, std::string* problem);
// The path of a program found on PATH, or empty when there is none.
std::string FindOnPath(const std::string& program);

// fsync and fdatasync calls the process made (counted by interposing them).
uint64_t SyncCalls();

// What the process has asked of the kernel so far (io_counter.cpp says how
// each is counted). `known` is false where /proc/self/io cannot be read; the
// read and write figures are 0 then.
struct IoCounts {
    bool known = false;
    uint64_t readCalls = 0;   // read, pread, readv, ...
    uint64_t writeCalls = 0;  // write, pwrite, writev, ...
    uint64_t readBytes = 0;   // moved by those calls, from the OS cache or the disk
    uint64_t writeBytes = 0;
    uint64_t lockCalls = 0;  // fcntl's lock commands
    uint64_t syncCalls = 0;  // fsync and fdatasync
};
IoCounts CurrentIo();
IoCounts operator-(const IoCounts& after, const IoCounts& before);

// The machine's own costs, measured on a scratch file in `dir`.
struct MachineCosts {
    bool measured = false;
    double flushSeconds = 0;     // a 4 KiB write in place and fsync, median of 200
    double protocolSeconds = 0;  // lock a byte, copy 512 bytes from a mapping, unlock: mean of 100,000
};
MachineCosts MeasureMachine(const std::string& dir);

}  // namespace bench
