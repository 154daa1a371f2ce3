// CheckPendingTransaction: whether a complete shadow area found by the
// recovery belongs to a multi-file commit that had not reached its commit
// point.
//
//   shadow area   mark    TCF opens   number listed   decision
//   incomplete    -       -           -               roll back (by the recovery)
//   complete      none    -           -               roll forward
//   complete      yes     no          -               roll back
//   complete      yes     yes         yes             roll back
//   complete      yes     yes         no              roll forward
//
// A mark of a commit with several control files names them all after its own
// name (transactions.h); each is asked in turn, and the first that lists the
// number or does not open decides for a roll back. A control file that stays
// held by another process (access denied) for the whole retry time leaves the
// decision open unless another one decides: guessing could tear the
// transaction apart from its other files.
#include <cstring>
#include <string>
#include <vector>

#include "hvrunx/services.h"
#include "platform/os.h"
#include "storage/coding.h"
#include "storage/record_tree.h"
#include "transactions/transactions.h"

namespace pwk {

namespace {

// Read only, others may read and write; through the host's file open.
constexpr uint32_t kModeTcfCheck = 0x40;
constexpr uint8_t kMarkKey[1] = {0xFF};

enum class Listing : uint8_t { kListed, kNotListed, kUnopenable, kHeld };

// Whether the control file lists the number, trying again while another
// process holds it so that it cannot be opened.
Listing ListingIn(const std::string& name, const uint8_t number[4]) {
    const uint32_t start = Hol$clock();
    os::Backoff backoff;
    for (;;) {
        PwkFile tcf;
        const uint32_t error = tcf.Open(name.c_str(), kModeTcfCheck, nullptr);
        if (error == 0) {
            // Read only: closing it with the PwkFile writes nothing.
            const bool listed = FindExact(tcf, number, 4) != nullptr;
            return listed ? Listing::kListed : Listing::kNotListed;
        }
        // A sharing conflict answers as access denied; the undecided pending
        // commit of a control file (it holds no mark, so it has none) would
        // answer with the sharing violation.
        if (error != os::kErrorAccessDenied && error != os::kErrorSharingViolation)
            return Listing::kUnopenable;
        if (Hol$clock() - start >= kTcfRetryHundredths) return Listing::kHeld;
        backoff.Wait();
    }
}

// The control files a mark names: the ones listed after its name, else its
// name, with the default name standing for the file's own directory's.
std::vector<std::string> ControlFilesOfMark(const PwkFile& file, const uint8_t* value, uint32_t length) {
    std::vector<std::string> names;
    const char* text = reinterpret_cast<const char*>(value);
    uint32_t at = 4;
    while (at < length) {
        const void* nul = std::memchr(text + at, 0, length - at);
        const uint32_t end =
            nul != nullptr ? static_cast<uint32_t>(static_cast<const char*>(nul) - text) : length;
        names.emplace_back(text + at, end - at);
        at = end + 1;
    }
    if (names.size() > 1) {
        names.erase(names.begin());
        return names;
    }
    if (names.empty()) return {std::string()};
    if (names.front() == kDefaultTcfName) return {TcfNameForFile(file)};
    return names;
}

}  // namespace

PendingCommitDecision CheckPendingTransaction(PwkFile& file) {
    const TreeEntry* mark = FindExact(file, kMarkKey, 1);
    if (mark == nullptr) return PendingCommitDecision::kRollForward;
    // A mark too short for its number names no control file that could open.
    if (mark->ValueLength() < 4) return PendingCommitDecision::kRollBack;
    uint8_t number[4];
    std::memcpy(number, mark->Value(), 4);
    const std::vector<std::string> names = ControlFilesOfMark(file, mark->Value(), mark->ValueLength());
    bool held = false;
    for (const std::string& name : names) {
        switch (ListingIn(name, number)) {
            case Listing::kListed:
            case Listing::kUnopenable:
                return PendingCommitDecision::kRollBack;
            case Listing::kHeld:
                held = true;
                break;
            case Listing::kNotListed:
                break;
        }
    }
    return held ? PendingCommitDecision::kUndecided : PendingCommitDecision::kRollForward;
}

}  // namespace pwk
