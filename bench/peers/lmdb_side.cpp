// The workloads on LMDB as a raw key-value store: a database "people" from the
// unique key (4 bytes, most significant first) to the 100-byte record, and a
// database "by_name" with sorted duplicates from the string key to the unique
// key, which the program keeps in step itself. Default environment flags, so
// every write transaction is durable when its commit returns.
//
// Flushes: a durable commit makes one fdatasync of the data file and one
// write of the meta page through a descriptor opened with O_DSYNC, which is a
// flush of its own. The count is the fsync and fdatasync calls of the run
// (interposed) plus one for each committed write transaction.
#include <arpa/inet.h>
#include <lmdb.h>

#include <chrono>
#include <cstring>
#include <string>

#include "peers/workload.h"

namespace bench {

namespace {

// One environment with its two databases.
class Store {
public:
    // `creating`: the databases are new, so opening them writes.
    Store(const std::string& path, const Sizes& sizes, bool creating) {
        Check(mdb_env_create(&env_), "env create");
        // Room for the bulk load several times over; the map is virtual.
        const size_t mapBytes = (static_cast<size_t>(sizes.records) + sizes.commitAdds) * 600 + (64u << 20);
        if (ok()) Check(mdb_env_set_mapsize(env_, mapBytes), "set mapsize");
        if (ok()) Check(mdb_env_set_maxdbs(env_, 2), "set maxdbs");
        if (ok()) Check(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR, 0644), "env open");
        if (!ok()) return;
        MDB_txn* txn = Begin(0);
        if (txn == nullptr) return;
        Check(mdb_dbi_open(txn, "people", MDB_CREATE, &people_), "open people");
        if (ok()) Check(mdb_dbi_open(txn, "by_name", MDB_CREATE | MDB_DUPSORT, &byName_), "open by_name");
        Commit(txn);
        // Opening existing databases commits nothing.
        if (!creating) writeCommits_ = 0;
    }
    ~Store() {
        if (env_ != nullptr) mdb_env_close(env_);
    }

    MDB_txn* Begin(unsigned flags) {
        MDB_txn* txn = nullptr;
        if (ok()) Check(mdb_txn_begin(env_, nullptr, flags, &txn), "txn begin");
        return ok() ? txn : nullptr;
    }
    void Commit(MDB_txn* txn) {
        if (txn == nullptr) return;
        if (!ok()) {
            mdb_txn_abort(txn);
            return;
        }
        Check(mdb_txn_commit(txn), "commit");
        if (ok()) ++writeCommits_;
    }
    void Check(int rc, const char* what) {
        if (rc != MDB_SUCCESS && failure_.empty()) failure_ = std::string(what) + ": " + mdb_strerror(rc);
    }
    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    uint64_t writeCommits() const { return writeCommits_; }
    MDB_dbi people() const { return people_; }
    MDB_dbi byName() const { return byName_; }

private:
    MDB_env* env_ = nullptr;
    MDB_dbi people_ = 0;
    MDB_dbi byName_ = 0;
    uint64_t writeCommits_ = 0;
    std::string failure_;
};

struct IdKey {
    uint32_t raw;  // most significant byte first
    explicit IdKey(int32_t id) : raw(htonl(static_cast<uint32_t>(id))) {}
    MDB_val val() { return {sizeof raw, &raw}; }
};

MDB_val Bytes(const void* data, size_t size) { return {size, const_cast<void*>(data)}; }

void Put(Store& store, MDB_txn* txn, const Person& person) {
    IdKey key(person.id);
    MDB_val id = key.val();
    MDB_val record = Bytes(&person, sizeof person);
    store.Check(mdb_put(txn, store.people(), &id, &record, 0), "put record");
    MDB_val name = Bytes(person.name, sizeof person.name);
    if (store.ok()) store.Check(mdb_put(txn, store.byName(), &name, &id, 0), "put name");
}

// The record of id into *person; false when it is missing.
bool Get(Store& store, MDB_txn* txn, int32_t id, Person* person) {
    IdKey key(id);
    MDB_val k = key.val();
    MDB_val record;
    const int rc = mdb_get(txn, store.people(), &k, &record);
    if (rc != MDB_SUCCESS || record.mv_size != sizeof(Person)) return false;
    std::memcpy(person, record.mv_data, sizeof(Person));
    return true;
}

// Walks every entry of a database forwards or backwards; visit(value) takes
// the entry's value and answers false to stop the walk. The entries visited.
template <typename Visit>
uint64_t Walk(Store& store, MDB_txn* txn, MDB_dbi dbi, bool backwards, Visit visit) {
    MDB_cursor* cursor = nullptr;
    store.Check(mdb_cursor_open(txn, dbi, &cursor), "cursor");
    if (!store.ok()) return 0;
    uint64_t rows = 0;
    MDB_val key, value;
    for (int rc = mdb_cursor_get(cursor, &key, &value, backwards ? MDB_LAST : MDB_FIRST);
         rc == MDB_SUCCESS && visit(value);
         rc = mdb_cursor_get(cursor, &key, &value, backwards ? MDB_PREV : MDB_NEXT)) {
        ++rows;
    }
    mdb_cursor_close(cursor);
    return rows;
}

// Every record in unique-key order; the records read.
uint64_t ScanById(Store& store, MDB_txn* txn, bool backwards) {
    volatile int32_t sink = 0;
    return Walk(store, txn, store.people(), backwards, [&](const MDB_val& value) {
        Person person;
        if (value.mv_size != sizeof person) {
            store.Check(MDB_CORRUPTED, "record size");
            return false;
        }
        std::memcpy(&person, value.mv_data, sizeof person);
        sink = sink + person.id;
        return true;
    });
}

// Every record in string-key order through by_name; the records read.
uint64_t ScanByName(Store& store, MDB_txn* txn, bool backwards) {
    return Walk(store, txn, store.byName(), backwards, [&](const MDB_val& value) {
        uint32_t raw;
        Person person;
        if (value.mv_size != sizeof raw) {
            store.Check(MDB_CORRUPTED, "name entry size");
            return false;
        }
        std::memcpy(&raw, value.mv_data, sizeof raw);
        if (!Get(store, txn, static_cast<int32_t>(ntohl(raw)), &person)) {
            store.Check(MDB_NOTFOUND, "record of a name");
            return false;
        }
        return true;
    });
}

// Reads the record of id and removes it with its name entry; with `renamed`
// puts it back under the new name.
void Rewrite(Store& store, MDB_txn* txn, int32_t id, const char* renamed) {
    Person person;
    if (!Get(store, txn, id, &person)) {
        store.Check(MDB_NOTFOUND, "read before write");
        return;
    }
    IdKey key(id);
    MDB_val k = key.val();
    MDB_val oldName = Bytes(person.name, sizeof person.name);
    store.Check(mdb_del(txn, store.byName(), &oldName, &k), "delete name");
    if (renamed == nullptr) {
        if (store.ok()) store.Check(mdb_del(txn, store.people(), &k, nullptr), "delete record");
        return;
    }
    std::memcpy(person.name, renamed, sizeof person.name);
    if (store.ok()) Put(store, txn, person);
}

}  // namespace

Outcome RunLmdb(Workload workload, const Sizes& sizes, const std::string& path) {
    Outcome outcome;
    // LMDB keeps no indexes of its own (the program keeps by_name) and has no
    // CSV import.
    if (workload == Workload::BuildKey || workload == Workload::Import) {
        outcome.skipped =
            workload == Workload::Import ? "LMDB has no CSV import" : "LMDB has no indexes to build";
        return outcome;
    }
    const uint64_t syncsBefore = SyncCalls();
    uint64_t commits = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        Store store(path, sizes, !NeedsLoadedTable(workload));
        const Workload common = CommonForm(workload);
        switch (common) {
            case Workload::AddCommitEach:
                for (uint32_t i = 0; i < sizes.commitAdds && store.ok(); ++i) {
                    MDB_txn* txn = store.Begin(0);
                    if (txn != nullptr)
                        Put(store, txn, MakePerson(PersonId(i, sizes.records), sizes.records));
                    store.Commit(txn);
                    ++outcome.operations;
                }
                break;
            case Workload::BulkAdd: {
                MDB_txn* txn = store.Begin(0);
                for (uint32_t i = 0; i < sizes.records && txn != nullptr && store.ok(); ++i) {
                    Put(store, txn, MakePerson(PersonId(i, sizes.records), sizes.records));
                    ++outcome.operations;
                }
                store.Commit(txn);
                break;
            }
            case Workload::ReadRandom: {
                MDB_txn* txn = store.Begin(MDB_RDONLY);
                for (uint32_t n = 0; n < sizes.reads && txn != nullptr && store.ok(); ++n) {
                    Person person;
                    const int32_t id = RandomId(n, sizes.records);
                    if (!Get(store, txn, id, &person) || person.id != id) store.Check(MDB_NOTFOUND, "read");
                    ++outcome.operations;
                }
                if (txn != nullptr) mdb_txn_abort(txn);
                break;
            }
            case Workload::ScanIdForward:
            case Workload::ScanIdBackward:
            case Workload::ScanRecordOrder:  // no record order apart from the key's
            case Workload::ScanNameForward:
            case Workload::ScanNameBackward: {
                MDB_txn* txn = store.Begin(MDB_RDONLY);
                if (txn == nullptr) break;
                const bool backwards =
                    common == Workload::ScanIdBackward || common == Workload::ScanNameBackward;
                const bool byName =
                    common == Workload::ScanNameForward || common == Workload::ScanNameBackward;
                outcome.operations =
                    byName ? ScanByName(store, txn, backwards) : ScanById(store, txn, backwards);
                mdb_txn_abort(txn);
                break;
            }
            case Workload::UpdateName:
            case Workload::DeleteRandom: {
                const bool update = common == Workload::UpdateName;
                const uint32_t count = update ? sizes.updates : sizes.deletes;
                MDB_txn* txn = store.Begin(0);
                for (uint32_t n = 0; n < count && txn != nullptr && store.ok(); ++n) {
                    const int32_t id = VisitedId(n, sizes.records);
                    char name[20];
                    RenamedName(id, 0, name);
                    Rewrite(store, txn, id, update ? name : nullptr);
                    ++outcome.operations;
                }
                store.Commit(txn);
                break;
            }
            default:  // CommonForm gives none of the other forms
                break;
        }
        outcome.failure = store.failure();
        commits = store.writeCommits();
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.flushes = SyncCalls() - syncsBefore + commits;
    return outcome;
}

}  // namespace bench
