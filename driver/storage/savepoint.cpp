// Savepoints: recording a call's changes and taking them back.
//
// Undoing works through the record tree's own operations, so the tree stays
// sound whatever pages the entries land in; each step tolerates what later
// calls did meanwhile (an entry to take out that is gone already, one to put
// back that is present), as the entries of one file may be changed by a call
// nested in this one.
#include "storage/savepoint.h"

#include <algorithm>
#include <cstring>

#include "storage/commit.h"
#include "storage/internal_error.h"
#include "storage/page_cache.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"

namespace pwk {
namespace {

Savepoint* innermost = nullptr;

void UndoRecord(PwkFile& file, const FileChanges::Undo& record) {
    TreeEntry* saved = record.entry;
    switch (record.kind) {
        case FileChanges::kInserted:
            DeleteEntry(file, FindExact(file, saved));
            break;
        case FileChanges::kDeleted:
            if (FindExact(file, saved) == nullptr) InsertEntry(file, Clone(saved));
            break;
        case FileChanges::kValueChanged: {
            CachedPage* leaf = nullptr;
            TreeEntry* entry = FindExactWithPage(file, saved->Key(), saved->keyLength, &leaf);
            if (entry != nullptr && entry->totalLength == saved->totalLength) {
                MarkDirty(leaf);
                std::memcpy(entry->Value(), saved->Value(), saved->ValueLength());
            }
            break;
        }
    }
}

}  // namespace

void FileChanges::Reserve() {
    if (undo.size() == undo.capacity()) undo.reserve(std::max<size_t>(16, 2 * undo.capacity()));
}

void FileChanges::Record(Kind kind, TreeEntry* entry) noexcept { undo.push_back(Undo{kind, entry}); }

void FileChanges::StartAfresh() noexcept {
    for (const Undo& record : undo) FreeEntry(record.entry);
    undo.clear();
    journaled = false;
    torn = false;
    if (file != nullptr) std::memcpy(numberCounter, file->header.numberCounter, sizeof numberCounter);
}

Savepoint::Savepoint() : outer_(innermost) { innermost = this; }

Savepoint::~Savepoint() { innermost = outer_; }

FileChanges* Savepoint::Find(const PwkFile& file) {
    for (size_t i = 0; i < inlineUsed_; ++i) {
        if (inline_[i].file == &file) return &inline_[i];
    }
    for (const auto& changes : more_) {
        if (changes->file == &file) return changes.get();
    }
    return nullptr;
}

FileChanges* Savepoint::Track(PwkFile& file) {
    FileChanges* changes = nullptr;
    if (inlineUsed_ < kInline) {
        changes = &inline_[inlineUsed_++];
    } else {
        more_.push_back(std::make_unique<FileChanges>());
        changes = more_.back().get();
    }
    changes->file = &file;
    changes->journaled = file.changed;
    std::memcpy(changes->numberCounter, file.header.numberCounter, sizeof changes->numberCounter);
    return changes;
}

void Savepoint::Clear() noexcept {
    for (size_t i = 0; i < inlineUsed_; ++i) {
        inline_[i].StartAfresh();
        inline_[i].file = nullptr;
    }
    inlineUsed_ = 0;
    more_.clear();
}

void Savepoint::UndoFile(FileChanges& changes) {
    PwkFile& file = *changes.file;
    if (!changes.journaled) {
        // Everything uncommitted is this call's: nothing of a transaction the
        // file has joined is lost with it.
        std::memcpy(file.header.numberCounter, changes.numberCounter, sizeof changes.numberCounter);
        RollbackOwnChanges(file);
        return;
    }
    if (!changes.torn) {
        try {
            for (auto record = changes.undo.rbegin(); record != changes.undo.rend(); ++record) {
                UndoRecord(file, *record);
            }
            std::memcpy(file.header.numberCounter, changes.numberCounter, sizeof changes.numberCounter);
            return;
        } catch (...) {
            // What the journal could not take back goes with everything else.
        }
    }
    // The journal cannot be trusted: everything uncommitted goes, also earlier
    // calls' work (for a joined file the transaction's, which dooms it). The
    // counter is put back too.
    std::memcpy(file.header.numberCounter, changes.numberCounter, sizeof changes.numberCounter);
    Rollback(file);
}

void Savepoint::Undo() noexcept {
    undoing_ = true;
    // The call's error is the one reported; what undoing meets is not.
    const InternalErrorReporter reporter = internalErrorReporter;
    internalErrorReporter = nullptr;
    auto undo = [this](FileChanges& changes) {
        if (changes.file == nullptr) return;
        try {
            UndoFile(changes);
        } catch (...) {
            // Only the rollback itself failed (no memory left to detach the
            // cursors): nothing more can be done for this file.
        }
    };
    // Newest first: the files beyond the inline records were changed last.
    for (auto changes = more_.rbegin(); changes != more_.rend(); ++changes) undo(**changes);
    for (size_t i = inlineUsed_; i-- > 0;) undo(inline_[i]);
    internalErrorReporter = reporter;
    undoing_ = false;
    Clear();
}

FileChanges* JournalOf(PwkFile& file) {
    Savepoint* savepoint = innermost;
    if (savepoint == nullptr || savepoint->undoing_) return nullptr;
    FileChanges* changes = savepoint->Find(file);
    if (changes == nullptr) changes = savepoint->Track(file);
    return changes->journaled ? changes : nullptr;
}

void ChangesSettled(PwkFile& file) {
    for (Savepoint* savepoint = innermost; savepoint != nullptr; savepoint = savepoint->outer_) {
        if (FileChanges* changes = savepoint->Find(file)) changes->StartAfresh();
    }
}

void ForgetInSavepoints(const PwkFile& file) {
    for (Savepoint* savepoint = innermost; savepoint != nullptr; savepoint = savepoint->outer_) {
        if (FileChanges* changes = savepoint->Find(file)) changes->file = nullptr;
    }
}

}  // namespace pwk
