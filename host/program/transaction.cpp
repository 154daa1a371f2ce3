// Transaction of the program API.
//
// The driver keeps the transaction of the process (the files joined by
// operation 22) and ends it with operation 8 or 40, called through any one
// table. What it does not do is return the other tables' files to read mode:
// a file leaves write mode at the end of an operation on it, once it is no
// longer joined. So the transaction ends with one call through every joined
// table: the first is the commit or the rollback itself, and each later one an
// operation 40 that finds the transaction ended and only returns its file to
// read mode.
#include "hvrunx/program.h"

namespace hv {

namespace {

// The Transaction that has joined files, if any: the driver has one
// transaction per process, so a second one would mix its files into it.
Transaction* openTransaction = nullptr;

constexpr const char* kEndedText = "the transaction has ended: it was committed or rolled back";
constexpr const char* kOtherOpenText =
    "another transaction of this process has joined tables: the driver keeps one transaction per process";
constexpr const char* kNotOpenText = "the table is not open: only an open table joins a transaction";

Result Refusal(int32_t error, HostFile* file, const char* text) {
    Result refused;
    refused.error = error;
    refused.errorFile = file;
    refused.fileErrorMessage = text;
    return refused;
}

}  // namespace

// Nothing leaves a destructor. End forgets the files before it calls the
// driver, so a rollback that cannot even be called (no memory for its
// arguments) leaves nothing of this Transaction behind; the files stay joined
// in the driver, which keeps their changes from the disk until the process
// ends or a later rollback drops them.
Transaction::~Transaction() {
    if (files_.empty()) return;
    try {
        Rollback();
    } catch (...) {
    }
}

Result Transaction::Join(File& file) {
    if (ended_) return Refusal(ERR_NOT_SUPPORTED, file.Host(), kEndedText);
    if (file.transaction_ == this) return {};
    if (openTransaction != nullptr && openTransaction != this)
        return Refusal(ERR_NOT_SUPPORTED, file.Host(), kOtherOpenText);
    if ((HvHost_FileStateBits(file.Host()) & STATE_OPEN) == 0)
        return Refusal(ERR_NOT_OPEN, file.Host(), kNotOpenText);
    // Room first: once the driver has joined the file, recording it cannot fail.
    files_.reserve(files_.size() + 1);
    Result joined = file.Call(OP_JOIN_TRANSACTION);
    if (joined.error != 0) return joined;
    files_.push_back(&file);
    file.transaction_ = this;
    openTransaction = this;
    return joined;
}

// A commit that fails in the driver has already dropped every change. One
// that the driver refused before it began (a table with a stored internal
// error) has not: the rollback through the other tables drops them, so that
// a failed Commit never leaves the driver's transaction open behind an ended
// Transaction.
Result Transaction::Commit() { return End(OP_COMMIT); }

Result Transaction::Rollback() { return End(OP_ROLLBACK); }

Result Transaction::End(int32_t operation) {
    if (ended_) return Refusal(ERR_NOT_SUPPORTED, nullptr, kEndedText);
    ended_ = true;
    std::vector<File*> files;
    files.swap(files_);
    for (File* file : files) file->transaction_ = nullptr;
    if (openTransaction == this) openTransaction = nullptr;
    if (files.empty()) return {};
    const Result result = files.front()->Call(operation);
    for (size_t i = 1; i < files.size(); ++i) files[i]->Call(OP_ROLLBACK);
    return result;
}

}  // namespace hv
