// The fault plan: one per process, reached lazily by every copy of this
// library through the host runtime's __OsFaultPlan, so that a plan armed by a
// test program acts on the writes of the driver and of the host alike. A
// process without the host runtime keeps a plan of its own.
//
// Writes are numbered from 1 in the order they are attempted, over all files
// of the process; failed and refused writes count too. Flushes are numbered
// apart, the same way. A simulated stop leaves the files as a power loss at that moment
// would: with lose-unflushed on, every change since a file's last successful
// flush is undone (newest first: old bytes back, old length back) before the
// process ends with kFaultStopExitCode, without running any exit handler.
#include <algorithm>

#include "platform/fault_journal.h"
#include "platform/native.h"
#include "platform/os.h"

namespace pwk::os {

FaultPlanState& FaultJournals::Plan() {
    static FaultPlanState* const plan = [] {
        FaultPlanState* hosted = NativeHostFaultPlan();
        static FaultPlanState own{};
        return hosted != nullptr ? hosted : &own;
    }();
    return *plan;
}

void FaultJournals::Forget(FaultJournal* journal) {
    if (journal->file != nullptr) journal->file->journal_ = nullptr;
    FaultJournal** link = &Plan().journals;
    while (*link != nullptr && *link != journal) link = &(*link)->next;
    if (*link == journal) *link = journal->next;
    delete journal;
}

WriteVerdict FaultJournals::BeforeWrite(File&, uint32_t length) {
    FaultPlanState& plan = Plan();
    const uint32_t n = ++plan.writes;
    if (plan.failAt != 0 && (n == plan.failAt || (plan.failLater != 0 && n > plan.failAt))) {
        return {plan.failError, 0, false};
    }
    if (plan.stopAt != 0 && n == plan.stopAt) {
        switch (static_cast<FaultStop>(plan.stopPoint)) {
            case FaultStop::Before:
                Stop();
            case FaultStop::Torn:
                return {0, std::min(length, plan.tornBytes) / 512 * 512, true};
            case FaultStop::After:
                return {0, length, true};
        }
    }
    return {0, length, false};
}

void FaultJournals::BeforeChange(File& file, uint64_t position, uint64_t length) {
    FaultPlanState& plan = Plan();
    if (plan.loseUnflushed == 0) return;
    uint64_t oldLength = 0;
    if (NativeFile::Length(file, &oldLength) != 0) return;
    if (file.journal_ == nullptr) {
        file.journal_ = new FaultJournal();
        file.journal_->file = &file;
        file.journal_->fullPath = file.fullPath_;
        file.journal_->next = plan.journals;
        plan.journals = file.journal_;
    }
    FaultJournal::Undo undo{position, oldLength, {}};
    if (position < oldLength) {
        undo.oldBytes.resize(static_cast<size_t>(std::min(length, oldLength - position)));
        uint32_t count = 0;
        NativeFile::Read(file, position, undo.oldBytes.data(), static_cast<uint32_t>(undo.oldBytes.size()),
                         &count);
        undo.oldBytes.resize(count);
    }
    file.journal_->undo.push_back(std::move(undo));
}

uint32_t FaultJournals::BeforeFlush(File&) {
    FaultPlanState& plan = Plan();
    const uint32_t n = ++plan.flushes;
    return plan.failFlushAt != 0 && n == plan.failFlushAt ? plan.failFlushError : 0;
}

// A flush makes every earlier change of the file durable, also the changes
// made through other handles of it or through handles closed since.
void FaultJournals::Flushed(File& file) {
    FaultPlanState& plan = Plan();
    FaultJournal* journal = plan.journals;
    while (journal != nullptr) {
        FaultJournal* next = journal->next;
        if (journal->file == &file || journal->fullPath == file.fullPath_) Forget(journal);
        journal = next;
    }
}

void FaultJournals::Closed(File& file) {
    FaultJournal* journal = file.journal_;
    if (journal == nullptr) return;
    journal->file = nullptr;
    file.journal_ = nullptr;
    if (journal->undo.empty()) Forget(journal);
}

void FaultJournals::Restore(FaultJournal& journal) {
    File* target = journal.file;
    std::unique_ptr<File> reopened;
    if (target == nullptr) {
        reopened.reset(new File());
        if (NativeFile::OpenForRestore(*reopened, journal.fullPath.c_str()) != 0) return;
        target = reopened.get();
    }
    for (auto undo = journal.undo.rbegin(); undo != journal.undo.rend(); ++undo) {
        uint32_t written = 0;
        if (!undo->oldBytes.empty()) {
            NativeFile::Write(*target, undo->position, undo->oldBytes.data(),
                              static_cast<uint32_t>(undo->oldBytes.size()), &written);
        }
        NativeFile::Truncate(*target, undo->oldLength);
    }
}

void FaultJournals::Stop() {
    FaultPlanState& plan = Plan();
    if (plan.loseUnflushed != 0) {
        for (FaultJournal* journal = plan.journals; journal != nullptr; journal = journal->next) {
            Restore(*journal);
        }
    }
    NativeExit(plan.exitCode);
}

void FaultPlan::Reset() {
    FaultPlanState& plan = FaultJournals::Plan();
    while (plan.journals != nullptr) FaultJournals::Forget(plan.journals);
    plan = FaultPlanState{};
    plan.exitCode = kFaultStopExitCode;
}

void FaultPlan::FailWrite(uint32_t nth, uint32_t error, bool andLater) {
    FaultPlanState& plan = FaultJournals::Plan();
    plan.failAt = plan.writes + nth;
    plan.failError = error;
    plan.failLater = andLater ? 1 : 0;
}

void FaultPlan::FailFlush(uint32_t nth, uint32_t error) {
    FaultPlanState& plan = FaultJournals::Plan();
    plan.failFlushAt = plan.flushes + nth;
    plan.failFlushError = error;
}

void FaultPlan::StopAtWrite(uint32_t nth, FaultStop point, uint32_t tornBytes) {
    FaultPlanState& plan = FaultJournals::Plan();
    plan.stopAt = plan.writes + nth;
    plan.stopPoint = static_cast<uint32_t>(point);
    plan.tornBytes = tornBytes;
    plan.exitCode = kFaultStopExitCode;
}

void FaultPlan::LoseUnflushedWrites(bool on) { FaultJournals::Plan().loseUnflushed = on ? 1 : 0; }

uint32_t FaultPlan::Writes() { return FaultJournals::Plan().writes; }

uint32_t FaultPlan::Flushes() { return FaultJournals::Plan().flushes; }

}  // namespace pwk::os
