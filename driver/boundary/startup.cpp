/*
 * Supplies the table of start and stop routines that the module descriptor hands to the host
 * runtime. Each routine does both jobs, starting on argument 0 and stopping on any other value,
 * which is why every table row names the same function twice.
 */
#include "boundary/startup.h"

#include "boundary/redirection.h"
#include "transactions/transactions.h"

namespace pwk {

namespace {

// One item of ITMLIST: a name.
constexpr uint32_t kItemNameSize = 260;

void ItemListRoutine(int stop) {
    if (stop == 0) {
        // Hol$init runs before the queue is cleared, the first host service used here.
        Hol$init();
        Hol$CLEAR(&ITMLIST, &kItemListType, 0);
    } else {
        Hol$FREEqueue(&ITMLIST);
    }
}

void RemoteFileTableRoutine(int stop) {
    if (stop == 0) {
        CreateRemoteFileTable();
    } else {
        DestroyRemoteFileTable();
    }
}

void TransactionStateRoutine(int stop) {
    if (stop == 0) {
        StartTransactions();
    } else {
        StopTransactions();
    }
}

const ModuleStartEntry kStartTable[] = {
    {5, &ItemListRoutine, &ItemListRoutine},
    {16, &RemoteFileTableRoutine, &RemoteFileTableRoutine},
    {16, &TransactionStateRoutine, &TransactionStateRoutine},
};

}  // namespace

HostQueue ITMLIST{};
const HostTypeDescriptor kItemListType = {
    HOST_TYPE_QUEUE, "ITMLIST:ITMNAME", 1, nullptr, nullptr, nullptr, kItemNameSize,
};

const ModuleDescriptor kModuleDescriptor = {
    "HVPWKX",
    sizeof kStartTable / sizeof kStartTable[0],
    kStartTable,
};

}  // namespace pwk
