// The transaction state, joining, the multi-file commit and the rollback.
#include "transactions/transactions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "hvrunx/services.h"
#include "platform/os.h"
#include "storage/coding.h"
#include "storage/internal_error.h"
#include "storage/page_format.h"
#include "storage/record_tree.h"

namespace pwk {

namespace {

TransactionState transactionState{};

// Created if missing, read and write, others may read and write; no password.
constexpr uint32_t kModeTcfCommit = 0x142;
constexpr uint8_t kMarkKey[1] = {0xFF};

// Path separators and the comparison of control-file names are the
// platform's: Windows compares names without case and accepts both
// separators; Linux compares them exactly and separates with the slash.
bool IsPathSeparator(char c) {
#if defined(_WIN32)
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

char FoldCase(char c) {
#if defined(_WIN32)
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
#else
    return c;
#endif
}

bool SameTcfName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return FoldCase(x) == FoldCase(y); });
}

bool TcfNameLess(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(FoldCase(x)) < static_cast<unsigned char>(FoldCase(y));
    });
}

char* HeapCopy(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void ForgetCollectedNames(TransactionState& state) {
    for (int i = 0; i < state.tcfNameCount; ++i) {
        std::free(state.tcfNames[i]);
        state.tcfNames[i] = nullptr;
    }
    state.tcfNameCount = 0;
}

// The listed files in list order (most recently joined first).
std::vector<PwkFile*> ListedFiles(const TransactionState& state) {
    std::vector<PwkFile*> files;
    for (PwkFile* file = state.joinedFiles; file != nullptr; file = file->nextJoined) files.push_back(file);
    return files;
}

// A file that is closed or destroyed while joined: it leaves the transaction,
// and its changes (which go with it) doom the transaction.
void ReleaseOnClose(PwkFile& file) {
    TransactionState& state = transactionState;
    for (PwkFile** link = &state.joinedFiles; *link != nullptr; link = &(*link)->nextJoined) {
        if (*link != &file) continue;
        *link = file.nextJoined;
        break;
    }
    file.joined = false;
    file.nextJoined = nullptr;
    if (file.changed || file.transactionLost) state.doomed = true;
    file.transactionLost = false;
    Rollback(file);
}

// One transaction control file of a commit, open in write mode from the
// choice of the number to the end of the commit.
struct ControlFile {
    std::string name;
    std::unique_ptr<PwkFile> file;
    bool listed = false;
};

// The multi-file commit of the changed joined files (see the header). The
// control files close with it.
class MultiFileCommit {
public:
    MultiFileCommit(std::vector<PwkFile*> files, std::vector<std::string> names) : files_(std::move(files)) {
        for (std::string& name : names) tcfs_.push_back({std::move(name), nullptr, false});
    }
    MultiFileCommit(const MultiFileCommit&) = delete;
    MultiFileCommit& operator=(const MultiFileCommit&) = delete;
    ~MultiFileCommit() { CloseControlFiles(); }

    uint32_t Run(const char* explicitName);

private:
    std::vector<uint8_t> MarkValue(const char* explicitName, bool fullNames) const;
    uint32_t OpenControlFiles();
    void ChooseNumber();
    uint32_t ListNumber();
    uint32_t Delist();
    uint32_t Prepare(const std::vector<uint8_t>& markValue);
    // Gives up the shadow areas of the prepared files, which keep the old
    // state on disk; notes a mark that may stay.
    void AbandonPrepared() noexcept;
    void CloseControlFiles() noexcept;

    std::vector<PwkFile*> files_;
    std::vector<ControlFile> tcfs_;
    uint8_t number_[4] = {};
    size_t prepared_ = 0;
    bool markMayRemain_ = false;
};

uint32_t MultiFileCommit::OpenControlFiles() {
    for (ControlFile& tcf : tcfs_) {
        auto file = std::make_unique<PwkFile>();
        const uint32_t error = file->Open(tcf.name.c_str(), kModeTcfCommit, nullptr);
        if (error != 0) return error;
        file->EnterWriteMode();
        tcf.file = std::move(file);
    }
    return 0;
}

// From the calendar clock, one higher while any control file lists it: every
// control file is held in write mode, so no other commit lists it meanwhile.
void MultiFileCommit::ChooseNumber() {
    uint32_t number = static_cast<uint32_t>(std::time(nullptr));
    for (;;) {
        StoreLE32(number_, number);
        bool used = false;
        for (ControlFile& tcf : tcfs_) used = used || FindExact(*tcf.file, number_, 4) != nullptr;
        if (!used) return;
        ++number;
    }
}

uint32_t MultiFileCommit::ListNumber() {
    for (ControlFile& tcf : tcfs_) {
        InsertEntry(*tcf.file, NewEntry(number_, 4, nullptr, 0));
        const uint32_t error = Commit(*tcf.file);
        if (error != 0) return error;
        tcf.listed = true;
    }
    return 0;
}

// The errors of the control files' commits, or'ed.
uint32_t MultiFileCommit::Delist() {
    uint32_t result = 0;
    for (ControlFile& tcf : tcfs_) {
        if (!tcf.listed) continue;
        if (TreeEntry* entry = FindExact(*tcf.file, number_, 4)) DeleteEntry(*tcf.file, entry);
        const uint32_t error = Commit(*tcf.file);
        if (error == 0) tcf.listed = false;
        result |= error;
    }
    return result;
}

uint32_t MultiFileCommit::Prepare(const std::vector<uint8_t>& markValue) {
    for (PwkFile* file : files_) {
        if (TreeEntry* old = FindExact(*file, kMarkKey, 1)) DeleteEntry(*file, old);
        InsertEntry(*file, NewEntry(kMarkKey, 1, markValue.data(), static_cast<uint32_t>(markValue.size())));
        const uint32_t error = PrepareCommit(*file);
        if (error != 0) {
            markMayRemain_ = markMayRemain_ || file->markMayRemain;
            return error;
        }
        ++prepared_;
    }
    return 0;
}

void MultiFileCommit::AbandonPrepared() noexcept {
    for (size_t i = 0; i < prepared_; ++i) {
        PwkFile& file = *files_[i];
        try {
            file.osFile->lastWriteError = 0;
            CloseShadowArea(file);
            if (file.osFile->lastWriteError != 0) markMayRemain_ = true;
        } catch (...) {
            markMayRemain_ = true;
        }
    }
    prepared_ = 0;
}

void MultiFileCommit::CloseControlFiles() noexcept {
    for (ControlFile& tcf : tcfs_) {
        if (tcf.file == nullptr) continue;
        try {
            tcf.file->Close();
        } catch (...) {
            // Destroying it closes its handle and with it every lock.
        }
        tcf.file.reset();
    }
}

// The mark: number, name, and with several control files each of them. A
// process that recovers a marked file may run in another current folder than
// the committing one, so every control file is named by its full path (an
// explicit name too); only the default name stays as it is, since it stands
// for the folder of whichever file holds the mark. The given names decide the
// length check before anything is opened; the full names after the opens.
std::vector<uint8_t> MultiFileCommit::MarkValue(const char* explicitName, bool fullNames) const {
    auto nameOf = [&](const ControlFile& tcf) {
        return fullNames && tcf.file != nullptr ? tcf.file->osFile->Handle()->FullPath() : tcf.name;
    };
    std::vector<uint8_t> value(4);
    const std::string markName =
        explicitName == nullptr ? std::string(kDefaultTcfName) : nameOf(tcfs_.front());
    value.insert(value.end(), markName.begin(), markName.end());
    value.push_back(0);
    if (tcfs_.size() > 1) {
        for (const ControlFile& tcf : tcfs_) {
            const std::string name = nameOf(tcf);
            value.insert(value.end(), name.begin(), name.end());
            value.push_back(0);
        }
    }
    return value;
}

// Whether a mark of this value length can be stored: its entry must fit a
// page of its own below the size at which pages split, since a page of one
// entry cannot split. (Below the entry length limit alone, a longer mark
// would stop the commit with an internal error when it is inserted.)
bool MarkFits(size_t valueLength) {
    const TreeEntry empty{};
    // What an entry costs in a leaf page beyond its key and value.
    const size_t fields = EntryCost(&empty, 0);
    return kPageHeaderLength + fields + sizeof kMarkKey + valueLength <= kSplitAlways;
}

uint32_t MultiFileCommit::Run(const char* explicitName) {
    if (!MarkFits(MarkValue(explicitName, false).size())) return kErrorMarkTooLong;
    uint32_t error = OpenControlFiles();
    if (error != 0) return error;
    std::vector<uint8_t> markValue = MarkValue(explicitName, true);
    if (!MarkFits(markValue.size())) return kErrorMarkTooLong;
    try {
        ChooseNumber();
        StoreLE32(markValue.data(), LoadLE32(number_));
        error = ListNumber();
        if (error == 0) error = Prepare(markValue);
        if (error != 0) {
            AbandonPrepared();
            // While a mark may stand on disk the number stays listed, so that
            // its recovery rolls back.
            if (!markMayRemain_) Delist();
            return error;
        }
        error = Delist();
        if (error != 0) {
            // A control file still lists the number: every marked file would
            // roll back, and is rolled back now.
            AbandonPrepared();
            return error;
        }
    } catch (...) {
        AbandonPrepared();
        if (!markMayRemain_) {
            try {
                Delist();
            } catch (...) {
            }
        }
        throw;
    }
    CloseControlFiles();
    // Past the commit point every file rolls forward, also one whose second
    // phase stops: each is applied, the first error raised after them all.
    std::exception_ptr first;
    for (PwkFile* file : files_) {
        try {
            ApplyCommit(*file);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
    return 0;
}

// Runs EndTransaction on every way out of CommitTransaction. What it could
// not do for one file (memory gone while dropping its pages) it still did for
// every other; the commit's own result or error is the one reported.
struct TransactionEnd {
    ~TransactionEnd() {
        try {
            EndTransaction();
        } catch (...) {
        }
    }
};

}  // namespace

TransactionState& Transactions() { return transactionState; }

void StartTransactions() {
    transactionState = TransactionState{};
    SetTransactionCheck(&CheckPendingTransaction);
    SetJoinedFileRelease(&ReleaseOnClose);
}

void StopTransactions() {
    try {
        EndTransaction();
    } catch (...) {
        // The process is leaving; nothing of the transaction reached the disk.
    }
    // EndTransaction released the collected names.
    std::free(transactionState.explicitTcfName);
    std::free(transactionState.previousTcfName);
    transactionState = TransactionState{};
    SetTransactionCheck(nullptr);
    SetJoinedFileRelease(nullptr);
}

std::string TcfNameForFile(const PwkFile& file) {
    const std::string name = file.osFile != nullptr ? file.osFile->Name() : std::string();
    size_t directory = name.size();
    while (directory > 0 && !IsPathSeparator(name[directory - 1])) --directory;
    return name.substr(0, directory) + "pinewick.tcf";
}

void JoinTransaction(PwkFile& file) {
    TransactionState& state = transactionState;
    if (!file.joined) {
        file.joined = true;
        file.nextJoined = state.joinedFiles;
        state.joinedFiles = &file;
    }
    if (state.explicitTcfName != nullptr) return;
    // Tested before the name is known: also a repeated name is refused then.
    if (state.tcfNameCount == kMaxTransactionControlFiles) RaiseInternalError(2183);
    const std::string name = TcfNameForFile(file);
    for (int i = 0; i < state.tcfNameCount; ++i) {
        if (SameTcfName(state.tcfNames[i], name)) return;
    }
    state.tcfNames[state.tcfNameCount] = HeapCopy(name);
    ++state.tcfNameCount;
}

uint32_t CommitTransaction() {
    TransactionState& state = transactionState;
    TransactionEnd end;
    // The files stay listed for EndTransaction; their commits are no longer
    // deferred.
    std::vector<PwkFile*> changed;
    bool lost = state.doomed;
    for (PwkFile* file : ListedFiles(state)) {
        file->joined = false;
        lost = lost || file->transactionLost;
        if (file->changed) changed.push_back(file);
    }
    if (lost) {
        Hol$setfileerror(std::to_string(kErrorTransactionLost).c_str(),
                         "Transaction rolled back: a joined file lost its changes before the commit");
        return kErrorTransactionLost;
    }
    if (changed.empty()) return 0;
    if (changed.size() == 1) return Commit(*changed.front());
    std::vector<std::string> names;
    if (state.explicitTcfName != nullptr) {
        names.emplace_back(state.explicitTcfName);
    } else {
        for (int i = 0; i < state.tcfNameCount; ++i) names.emplace_back(state.tcfNames[i]);
        std::sort(names.begin(), names.end(), TcfNameLess);
    }
    MultiFileCommit commit(changed, std::move(names));
    return commit.Run(state.explicitTcfName);
}

void EndTransaction() {
    TransactionState& state = transactionState;
    std::vector<PwkFile*> files = ListedFiles(state);
    state.joinedFiles = nullptr;
    std::exception_ptr first;
    for (PwkFile* file : files) {
        file->joined = false;
        file->nextJoined = nullptr;
        try {
            file->transactionLost = false;
            Rollback(*file);
            file->EnterReadMode();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    ForgetCollectedNames(state);
    state.doomed = false;
    if (first) std::rethrow_exception(first);
}

}  // namespace pwk
