/*
 * Holds the one transaction record in static storage, handed out by reference. A reset only clears
 * pointers, so names still held must be freed first, as FreeTransactionNames does.
 */
#include "boundary/transaction_state.h"

#include "boundary/heap_text.h"

namespace pwk {

namespace {
TransactionState transactionState{};
}  // namespace

TransactionState& Transactions() { return transactionState; }

void ResetTransactionState() { transactionState = TransactionState{}; }

void FreeTransactionNames() {
    FreeHeapText(transactionState.explicitTcfName);
    FreeHeapText(transactionState.previousTcfName);
    for (int i = 0; i < kMaxTransactionControlFiles; ++i) FreeHeapText(transactionState.tcfNames[i]);
    ResetTransactionState();
}

}  // namespace pwk
