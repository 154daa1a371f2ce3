#include "boundary/redirection.h"

#include <new>

#include "blocks/operations.h"
#include "boundary/heap_text.h"

namespace pwk {

namespace {

HashTable* remoteFileTable = nullptr;

HashElement* CreateRemoteFileEntry() {
    RemoteFileEntry* entry = new (std::nothrow) RemoteFileEntry{};
    return entry;
}

void DestroyRemoteFileEntry(HashElement* element) {
    RemoteFileEntry* entry = static_cast<RemoteFileEntry*>(element);
    if (entry == nullptr) return;
    FreeHeapText(entry->remoteSpecification);
    FreeHeapText(entry->driverName);
    delete entry;
}

}  // namespace

void CreateRemoteFileTable() {
    if (remoteFileTable != nullptr) return;
    remoteFileTable = new (std::nothrow) HashTable(kRemoteKeyLength);
    if (remoteFileTable != nullptr)
        remoteFileTable->SetFactory(&CreateRemoteFileEntry, &DestroyRemoteFileEntry);
}

void DestroyRemoteFileTable() {
    delete remoteFileTable;
    remoteFileTable = nullptr;
}

HashTable* RemoteFileTable() { return remoteFileTable; }

// The host runtime offers no remote-driver lookup, so no redirection can be
// found or made.
int32_t FindRemoteHandle(HostFile* /*file*/, intptr_t* handle) {
    *handle = 0;
    return ERR_NOT_SUPPORTED;
}

}  // namespace pwk
