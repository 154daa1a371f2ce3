// TransactionState: the process-wide state of multi-file transactions.
//
// One object for the process, reset at library start-up; its names are heap
// texts that the shut-down releases. Not locked: the host never calls the
// driver on two threads at once.
#pragma once

#include "blocks/control_blocks.h"

namespace pwk {

constexpr int kMaxTransactionControlFiles = 100;

struct TransactionState {
    // Set and cleared by the "TCF" command; when set, every transaction uses
    // this one transaction control file.
    char* explicitTcfName;
    // The explicit name before its last change, kept until the next change
    // because the answer of the "TCF" command may still point at it.
    char* previousTcfName;
    // Distinct transaction control files of the joined files, collected only
    // while no explicit name is set.
    char* tcfNames[kMaxTransactionControlFiles];
    int tcfNameCount;
    // The joined files, most recently joined first.
    PwkFile* joinedFiles;
};

TransactionState& Transactions();
// No explicit name, no previous name, no names, no joined files.
void ResetTransactionState();
// Releases every name held and resets the state.
void FreeTransactionNames();

}  // namespace pwk
