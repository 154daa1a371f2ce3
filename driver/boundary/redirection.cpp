#include "boundary/redirection.h"

#include <cstring>
#include <new>

#include "blocks/operations.h"
#include "boundary/dispatcher.h"
#include "boundary/driver_commands.h"
#include "boundary/heap_text.h"
#include "boundary/navigation_handlers.h"
#include "boundary/registration.h"
#include "describe/properties.h"

namespace pwk {

namespace {

HashTable* remoteFileTable = nullptr;

// Set by every attach, cleared by every detach (it records the last change,
// not whether some file is still redirected).
bool redirectionFlag = false;

// Nesting of the remote side's work inside this driver's calls.
uint32_t servingDepth = 0;

// The number of threads that have redirected each HostFile: its redirected
// bit stays set while one of them has. A plain list, without a destructor:
// the stop routines run after the library's static objects are gone.
struct RedirectedFile {
    const HostFile* file;
    uint32_t threads;
    RedirectedFile* next;
};
RedirectedFile* redirectedFiles = nullptr;

RedirectedFile** FindRedirected(const HostFile* file) {
    RedirectedFile** link = &redirectedFiles;
    while (*link != nullptr && (*link)->file != file) link = &(*link)->next;
    return link;
}

HashElement* CreateRemoteFileEntry() {
    RemoteFileEntry* entry = new (std::nothrow) RemoteFileEntry{};
    return entry;
}

void DestroyRemoteFileEntry(HashElement* element) {
    RemoteFileEntry* entry = static_cast<RemoteFileEntry*>(element);
    if (entry == nullptr) return;
    FreeHeapText(entry->remoteValue);
    FreeHeapText(entry->driverName);
    delete entry;
}

struct RemoteKey {
    HostFile* file;
    uintptr_t thread;
};
static_assert(sizeof(RemoteKey) == kRemoteKeyLength, "the key is the file, then the thread");

RemoteKey KeyOf(HostFile* file) {
    return RemoteKey{file, (file->flags & HOSTFILE_THREADED) != 0 ? Hol$THREAD() : 0};
}

RemoteFileEntry* FindEntry(const RemoteKey& key) {
    if (remoteFileTable == nullptr) return nullptr;
    return static_cast<RemoteFileEntry*>(remoteFileTable->HFind(&key));
}

// The remote driver of an entry, as the host finds it by driver name and
// redirection value; null when there is none.
void* FindRemoteDriver(const RemoteFileEntry& entry) {
    Hol$PushCString(entry.driverName != nullptr ? entry.driverName : "");
    Hol$PushCString(entry.remoteValue != nullptr ? entry.remoteValue : "");
    return _FindRemoteDriver();
}

// Marks the remote side's work: a nested call of this driver made by it is
// not a local open of the program.
class Serving {
public:
    Serving() { ++servingDepth; }
    ~Serving() { --servingDepth; }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
};

void ReleaseRemoteText(Drv_FCB* block) {
    if (block == nullptr) return;
    FreeHeapText(block->remoteText);
    block->remoteText = nullptr;
}

// Throws std::bad_alloc before anything changes.
void MarkRedirected(HostFile* file) {
    RedirectedFile** link = FindRedirected(file);
    if (*link == nullptr) *link = new RedirectedFile{file, 0, nullptr};
    ++(*link)->threads;
    file->redirection = static_cast<uint8_t>(file->redirection | 1);
}

void MarkDetached(HostFile* file) {
    RedirectedFile** link = FindRedirected(file);
    if (RedirectedFile* found = *link) {
        if (--found->threads != 0) return;
        *link = found->next;
        delete found;
    }
    file->redirection = static_cast<uint8_t>(file->redirection & ~1);
}

int32_t Attach(CallContext& call, const char* value) {
    HostFile* file = call.file;
    const RemoteKey key = KeyOf(file);
    if (remoteFileTable == nullptr) return ERR_NOT_SUPPORTED;
    auto* entry = static_cast<RemoteFileEntry*>(remoteFileTable->HAdd(&key));
    if (entry == nullptr) return ERR_NO_MEMORY;
    int32_t result = 0;
    intptr_t handle = 0;
    // The entry is new, as every detach and failed attach removes its entry,
    // unless a host let a redirected HostFile go without ending its
    // redirection and a new one took its address. The attach takes such an
    // entry over: its texts are replaced, and the file keeps the count of
    // redirecting threads it was given for it.
    const bool leftBehind = entry->remoteValue != nullptr;
    try {
        FreeHeapText(entry->remoteValue);
        FreeHeapText(entry->driverName);
        entry->remoteValue = nullptr;
        entry->driverName = nullptr;
        entry->remoteValue = NewHeapText(value, -1);
        entry->driverName = NewHeapText(DriverName(), -1);
        result = FindRemoteHandle(file, &handle);
        if (result == 0 && handle != 0) {
            if (leftBehind) {
                file->redirection = static_cast<uint8_t>(file->redirection | 1);
            } else {
                MarkRedirected(file);
            }
            redirectionFlag = true;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        // A remote file already made goes again with the entry.
        if (handle != 0) DropRedirection(file);
        result = ERR_NO_MEMORY;
    }
    if (result == 0) result = ERR_NO_REMOTE_FILE;
    if (leftBehind) MarkDetached(file);
    ReleaseRemoteText(call.block);
    remoteFileTable->HDelete(&key);
    return result;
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
    while (RedirectedFile* first = redirectedFiles) {
        redirectedFiles = first->next;
        delete first;
    }
    redirectionFlag = false;
}

HashTable* RemoteFileTable() { return remoteFileTable; }

bool RedirectionFlag() { return redirectionFlag; }

bool ServingRemoteCall() { return servingDepth != 0; }

// Every remote-file service that the driver calls is imported from the host, so
// the host always offers the lookup; the refusal stays for a driver that runs
// without its table (outside start-up and shut-down).
int32_t FindRemoteHandle(HostFile* file, intptr_t* handle) {
    *handle = 0;
    if (remoteFileTable == nullptr) return ERR_NOT_SUPPORTED;
    const RemoteKey key = KeyOf(file);
    const RemoteFileEntry* entry = FindEntry(key);
    if (entry == nullptr) return 0;
    void* driver = FindRemoteDriver(*entry);
    if (driver == nullptr) return ERR_NO_REMOTE_DRIVER;
    Serving serving;
    void* remoteFile = _FindRemoteFile(driver, file, key.thread);
    if (remoteFile == nullptr) return ERR_NO_REMOTE_FILE;
    *handle = reinterpret_cast<intptr_t>(remoteFile);
    return 0;
}

void DropRedirection(HostFile* file) {
    const RemoteKey key = KeyOf(file);
    const RemoteFileEntry* entry = FindEntry(key);
    if (entry == nullptr) return;
    if (void* driver = FindRemoteDriver(*entry)) {
        Serving serving;
        _DestroyRemoteFile(driver, file, key.thread);
    }
    remoteFileTable->HDelete(&key);
}

int32_t SetRedirection(CallContext& call, const char* value) {
    if (!call.redirected) {
        if (value == nullptr || value[0] == '\0') return 0;
        return Attach(call, value);
    }
    if (value != nullptr && value[0] != '\0') return ERR_NO_REMOTE_FILE;
    DropRedirection(call.file);
    ReleaseRemoteText(call.block);
    MarkDetached(call.file);
    redirectionFlag = false;
    return 0;
}

int32_t ForwardToRemote(CallContext& call) {
    void* remote = reinterpret_cast<void*>(call.remoteHandle);
    const int32_t operation = call.operation;
    // The key's 0-based place in the block's key array.
    const int32_t keyNumber = call.key != nullptr ? static_cast<int32_t>(call.key - call.block->keys) : 0;
    const char** text = &call.resultText;
    int32_t* length = &call.resultLength;
    Serving serving;
    switch (operation) {
        case OP_CLOSE:
        case OP_CREATE:
        case OP_READ_NEXT:
        case OP_READ_PREVIOUS:
            return _CallRemoteFile(remote, operation);
        // The positionings set the declaration's current key as they do on a
        // local table.
        case OP_ORDER_RECORDS:
            return Positioned(call, nullptr, _CallRemoteFile(remote, operation));
        case OP_OPEN:
        case OP_OPEN_SECOND:
            return _CallRemoteFile(remote, operation, static_cast<uint32_t>(call.Arg(0)));
        case OP_ORDER_KEY:
        case OP_LOCATE_THEN_KEY:
            return Positioned(call, call.key, _CallRemoteFile(remote, operation, keyNumber));
        case OP_COMMAND: {
            const StringCopy command = CopyStringArgument(call.string1);
            if (command == nullptr) return 0;
            return _CallRemoteFile(remote, operation, command.get(), 0, text, length);
        }
        case OP_GET_POSITION:
            return _CallRemoteFile(remote, operation, 0, text, length);
        case OP_GET_KEY_POSITION:
            return _CallRemoteFile(remote, operation, keyNumber, text, length);
        case OP_ORDER_RECORDS_FROM_POSITION:
            return Positioned(call, nullptr,
                              _CallRemoteFile(remote, operation, 0, call.string1.text, call.string1.length));
        case OP_ORDER_KEY_FROM_POSITION:
            return Positioned(
                call, call.key,
                _CallRemoteFile(remote, operation, keyNumber, call.string1.text, call.string1.length));
        case OP_SET_PROPERTY: {
            const StringCopy number = CopyStringArgument(call.string2);
            if (number == nullptr) return 0;
            int32_t property = -1;
            if (!ParsePropertyNumber(number.get(), &property)) property = -1;
            Hol$PushString(call.string1.text, call.string1.length);
            Hol$PushString(call.string2.text, call.string2.length);
            uint32_t state = call.block->stateWord;
            const int32_t result =
                _CallRemoteFile(remote, operation, property, static_cast<int32_t>(call.Arg(0)), &state);
            call.block->stateWord = state;
            return result;
        }
        case OP_GET_PROPERTY: {
            const StringCopy number = CopyStringArgument(call.string1);
            if (number == nullptr) return 0;
            return _CallRemoteFile(remote, operation, number.get(), static_cast<int32_t>(call.Arg(0)), text,
                                   length);
        }
        default:
            return ERR_NOT_SUPPORTED;
    }
}

}  // namespace pwk
