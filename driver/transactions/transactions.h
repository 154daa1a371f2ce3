// Multi-file transactions: files joined to the host's transaction, their
// atomic commit through transaction control files (TCF) and transaction marks,
// their rollback, and the decision after a crash (CheckPendingTransaction).
//
// While a file is joined its commits are no-ops (commit.h): its changes stay in
// its page cache, and its writer lock stays held from its first write-mode
// operation until the transaction ends, so other processes read its last
// committed state and cannot write it. CommitTransaction makes two or more
// changed files durable together:
//
//   1. every TCF of the commit (the explicit one, or each joined file's
//      directory's "pinewick.tcf") is opened in write mode and held so until
//      step 4; a transaction number free in all of them is listed in each, and
//      each is committed;
//   2. every changed file gets its transaction mark (key 0xFF: the number, the
//      TCF name, see below) and is prepared (first phase): its new state is
//      complete in its shadow area and its header marks it;
//   3. the number is removed from every TCF, each committed: the commit point;
//   4. every file is applied (second phase).
//
// After a crash the recovery of a marked file asks CheckPendingTransaction:
// while the number is listed, no file has been applied and every file rolls
// back; once it is gone from every TCF, every file has been prepared and every
// file rolls forward. With more than one TCF the commit point would otherwise
// be spread over several writes (a crash between two removals would roll the
// files of one directory forward and those of another back), so a mark of a
// commit with several TCFs lists all of them after its name, and the check
// rolls back while any of them lists the number. The bytes after the name's NUL
// are ignored by a reader that takes the name alone, which then decides by the
// file's own TCF as before.
//
// The mark: key 0xFF; value = number (4 bytes, least significant first), the
// TCF name with its NUL (the explicit name as set, else the literal
// "C:\pinEwicK.TCF", which stands for the file's own directory's TCF), then,
// for a commit with several TCFs, each TCF path with its NUL. A TCF entry: key
// = the number (4 bytes, least significant first), empty value.
//
// Decisions beyond the plain protocol:
// - The TCFs of a commit are opened and locked in one order (sorted by the
//   platform's comparison of names), so that two commits sharing TCFs never
//   wait for each other in a circle. The number is chosen while all of them
//   are held, so no TCF ever keeps a number that its commit gave up.
// - A prepared file whose mark may still be on disk after a failure (a first
//   phase that could not write its committed header back, an abandoned shadow
//   area whose header write failed) keeps the number listed in every TCF, so
//   that its recovery rolls it back with the others; such a number is never
//   removed, which costs one entry and decides nothing else (no other commit
//   uses it).
// - A joined file that lost changes of the transaction (a failed call that only
//   a full rollback could take back, commit.h) dooms the transaction, and so
//   does the close of the last table of a changed joined file (its PwkFile,
//   with the changes, goes): the next CommitTransaction writes nothing, rolls
//   every joined file back and fails with kErrorTransactionLost. The closed
//   file leaves the transaction at once; a file without changes leaves
//   without dooming it.
//
// Errors: CommitTransaction returns the error of a TCF that could not be
// opened (5 access denied or held elsewhere, 36 not a Pinewick file, 3 its
// directory is missing, ...) or committed, of a failed first phase, the OR of
// the TCF commits that failed at the commit point, kErrorTransactionLost, or
// kErrorMarkTooLong (the mark listing every TCF would not fit an entry; checked
// before anything is written). JoinTransaction raises internal error 2183 at the
// join that would collect a 101st TCF name.
#pragma once

#include <cstdint>
#include <string>

#include "storage/commit.h"
#include "storage/pwk_file.h"

namespace pwk {

constexpr int kMaxTransactionControlFiles = 100;

struct TransactionState {
    // Set and cleared by the "TCF" command (C heap texts); when set, every
    // transaction uses this one transaction control file.
    char* explicitTcfName;
    // The explicit name before its last change, kept until the next change
    // because the answer of the "TCF" command may still point at it.
    char* previousTcfName;
    // Distinct transaction control files of the joined files (C heap texts),
    // collected only while no explicit name is set.
    char* tcfNames[kMaxTransactionControlFiles];
    int tcfNameCount;
    // The joined files, most recently joined first, linked through nextJoined.
    PwkFile* joinedFiles;
    // A joined file left the transaction with changes (see above).
    bool doomed;
};

// The one state of the process. Not locked: the host never calls the driver
// on two threads at once.
TransactionState& Transactions();
// Start routine: no names, nothing joined; installs CheckPendingTransaction as
// the storage engine's transaction check.
void StartTransactions();
// Stop routine: rolls back a transaction still open, releases every name,
// removes the check.
void StopTransactions();

// The mark name that stands for "the TCF in the data file's own directory".
inline constexpr char kDefaultTcfName[] = "C:\\pinEwicK.TCF";
// Commit refused because a joined file lost the transaction's changes.
inline constexpr uint32_t kErrorTransactionLost = 80;
// Commit refused because the mark naming every TCF exceeds an entry.
inline constexpr uint32_t kErrorMarkTooLong = 206;

// Joins the file (once) and collects its TCF name.
void JoinTransaction(PwkFile& file);
uint32_t CommitTransaction();
// Rolls back: every joined file drops its uncommitted changes and leaves the
// transaction, returned to read mode; the collected names go, the explicit
// name stays.
void EndTransaction();
// The file's directory (its name up to and including the last separator)
// followed by "pinewick.tcf". Separators are the platform's: backslash and
// slash on Windows, slash on Linux (a Linux path holds no backslash, and the
// control file must lie beside the data file, not in the current directory).
std::string TcfNameForFile(const PwkFile& file);

// The transaction check (commit.h). Opening a TCF that another process holds
// exclusively (access denied) is tried again for up to kTcfRetryHundredths
// (half a second: our own commits and checks never hold a TCF so, and a
// longer hold by some other program leaves the decision to a later attempt);
// when that runs out and no other TCF decided for a roll back, the answer is
// undecided.
PendingCommitDecision CheckPendingTransaction(PwkFile& file);
inline constexpr uint32_t kTcfRetryHundredths = 50;

}  // namespace pwk
