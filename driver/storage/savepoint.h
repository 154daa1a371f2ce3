// Savepoint: the changes one call of the host makes to the files it touches,
// kept so that an internal error in the call takes back exactly them.
//
// The uncommitted changes of a file may belong to several calls: a block that
// batches its writes leaves them in memory for later calls, and every block of
// the process shares the file. A failing call must take back its own changes
// only, never the acknowledged work of other calls. So the entry function
// begins a savepoint around every call, and the record tree reports to it each
// change the call makes:
// - A file whose first change in the call finds it without uncommitted changes
//   keeps no journal: a full Rollback takes back exactly this call's changes.
// - A file that already holds uncommitted changes keeps a journal for the
//   call: each entry inserted (a copy of its key), each entry deleted (kept
//   instead of freed), each value about to change in place (a copy of the
//   entry), and the number counter as the call found it. Undoing the journal
//   newest first gives the file the entries it held before the call, though
//   not necessarily in the same pages.
// - A change that raised after it had begun to move entries (a split or a
//   freed page half done) leaves a tree whose shape no journal mends: such a
//   file is rolled back entirely, and so is one whose journal fails to undo.
// A commit or a rollback during the call makes the file's memory equal its
// disk: its record starts afresh (a commit's changes are not taken back).
//
// Savepoints nest with the calls (a host event may re-enter the driver); a
// change is recorded in the innermost one. Process-wide and single-threaded,
// as the host calls the driver. Without a savepoint nothing is recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/tree_entry.h"

namespace pwk {

class PwkFile;

// The changes of one call to one file.
struct FileChanges {
    enum Kind : uint8_t { kInserted, kDeleted, kValueChanged };
    struct Undo {
        Kind kind;
        TreeEntry* entry;  // owned: a key copy, the deleted entry, or the entry before its change
    };

    PwkFile* file = nullptr;  // null once the file is gone
    bool journaled = false;   // the file held uncommitted changes when the call first changed it
    bool torn = false;        // a change stopped half done: only a full rollback is sound
    uint8_t numberCounter[4] = {};
    std::vector<Undo> undo;

    // Makes room for one record, before the change it records begins, so that
    // recording it afterwards cannot fail.
    void Reserve();
    // Takes the entry.
    void Record(Kind kind, TreeEntry* entry) noexcept;
    // Nothing is to be undone: the file's memory equals its disk, or the
    // savepoint ends.
    void StartAfresh() noexcept;
    FileChanges() = default;
    FileChanges(const FileChanges&) = delete;
    FileChanges& operator=(const FileChanges&) = delete;
    ~FileChanges() { StartAfresh(); }
};

class Savepoint {
public:
    Savepoint();   // the innermost savepoint from now on
    ~Savepoint();  // ends it; the changes stay
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;

    // Takes back every change recorded since the savepoint began (or since the
    // last Undo), newest file first. Raises nothing; an error met while undoing
    // is not reported, the file is rolled back entirely instead.
    void Undo() noexcept;

private:
    friend FileChanges* JournalOf(PwkFile& file);
    friend void ChangesSettled(PwkFile& file);
    friend void ForgetInSavepoints(const PwkFile& file);

    FileChanges* Find(const PwkFile& file);
    FileChanges* Track(PwkFile& file);
    void UndoFile(FileChanges& changes);
    void Clear() noexcept;

    Savepoint* outer_;
    bool undoing_ = false;
    // Most calls change one or two files: their records need no allocation.
    static constexpr size_t kInline = 2;
    FileChanges inline_[kInline];
    size_t inlineUsed_ = 0;
    std::vector<std::unique_ptr<FileChanges>> more_;
};

// The journal of the file in the innermost savepoint, for a change about to
// begin: made on the file's first change in the call; null when no savepoint
// is active, while one is undoing, or when the file keeps no journal.
FileChanges* JournalOf(PwkFile& file);

// After a commit or a rollback of the file: nothing of it is to be undone.
void ChangesSettled(PwkFile& file);
// The file is being destroyed: the savepoints forget it.
void ForgetInSavepoints(const PwkFile& file);

// Runs a change of the record tree for the journal (or none). When the change
// raises after it began to move entries, the journal can no longer undo it.
template <typename Change>
void Journaled(FileChanges* changes, Change change) {
    if (changes == nullptr) {
        change();
        return;
    }
    // Every change that moves or unlinks an entry advances the epoch.
    const uint64_t before = entryShapeEpoch;
    try {
        change();
    } catch (...) {
        if (entryShapeEpoch != before) changes->torn = true;
        throw;
    }
}

}  // namespace pwk
