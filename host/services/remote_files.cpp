// The registry of remote drivers, the remote-file services that a driver
// calls for its redirected files, and the shipped remote driver that serves a
// redirected declaration from another Pinewick table.
//
// A remote-driver handle names a registered driver and the argument of one
// redirection value; handles are kept until their driver is unregistered, so a
// driver that looks its remote driver up at every call gets the same one. A
// remote file is kept per (HostFile, thread) until it is destroyed or its
// driver is unregistered.
#include "hvrunx/remote_files.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "blocks/operations.h"
#include "host_process.h"

using namespace hvrunx;

namespace {

struct Registered {
    std::string name;
    const HostRemoteDriver* driver;
    void* context;
};

struct RemoteDriver {
    Registered* registered;
    std::string driverName;
    std::string argument;
};

struct RemoteFile {
    RemoteDriver* driver;
    void* remote;
};

using FileKey = std::pair<const HostFile*, uintptr_t>;

struct Registry {
    std::list<Registered> registered;
    std::list<RemoteDriver> drivers;
    std::map<FileKey, RemoteFile> files;
};

// Never destroyed, as the host's process state: a driver's stop routines may
// still call in while the process exits.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool ValidName(const char* name) {
    if (name == nullptr) return false;
    const size_t length = std::strlen(name);
    if (length == 0 || length > 31) return false;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c) && c != '_') return false;
    }
    return true;
}

Registered* FindRegistered(const std::string& name) {
    for (Registered& r : TheRegistry().registered) {
        if (SameName(r.name, name)) return &r;
    }
    return nullptr;
}

std::string PopText() {
    HostString string{};
    Hol$PopTemp(&string);
    std::string text(string.text != nullptr ? string.text : "",
                     string.text != nullptr && string.length > 0 ? static_cast<size_t>(string.length) : 0);
    Hol$freestr(&string);
    return text;
}

RemoteFile* FindFile(void* handle) {
    for (auto& [key, file] : TheRegistry().files) {
        if (&file == handle) return &file;
    }
    return nullptr;
}

void CloseFile(RemoteFile& file) {
    const Registered* r = file.driver->registered;
    r->driver->close(r->context, file.remote);
}

// ------------------------------------------------------ the shipped remote

// A Pinewick table that serves a redirected declaration: a HostFile of its
// own with copies of the declaration's keys and memos, sharing its record
// buffer, so that records read land where the program reads them.
struct PinewickTable {
    HostDriverEntry entry;
    HostFile* outer;
    std::string name;
    HostFile inner{};
    HostFileSettings settings{HOST_SETTINGS_MAGIC, 0};  // none: the forwarded operations use none
    std::vector<HostKey> keys;
    std::vector<HostKey*> keyPointers;
    std::vector<HostMemo> memos;
    std::vector<HostMemo*> memoPointers;
    std::string result;  // the last string result
};

void CopyMemos(HostFile* from, HostFile* to) {
    for (uint32_t i = 0; i < from->memoCount && i < to->memoCount; ++i) {
        const HostMemo* source = from->memos[i];
        HostMemo* target = to->memos[i];
        if (source->buffer == nullptr || target->buffer == nullptr) continue;
        // Packed fields: read by value, never bound to a reference.
        const uint32_t sourceSize = source->size;
        const uint32_t targetSize = target->size;
        const uint32_t size = sourceSize < targetSize ? sourceSize : targetSize;
        std::memcpy(target->buffer, source->buffer, size);
    }
}

// One operation on the table: its result code, the error that the call posted
// (the caller's posted error is kept when the call succeeds). The strings are
// pushed in order (the last is string 1); a string result is kept in `result`.
struct Text {
    const char* text;
    int32_t length;
};
int32_t CallTable(PinewickTable& table, int32_t operation, std::vector<intptr_t> args,
                  std::initializer_list<Text> strings = {}) {
    args.resize(4, 0);
    const uint32_t depth = HvHost_StackDepth();
    for (const Text& string : strings) Hol$PushString(string.text, string.length);
    table.result.clear();
    const PostedError saved = Process().posted;
    Process().posted = PostedError{};
    table.entry(operation, &table.inner, args.data());
    // Memos read land in the declaration's own buffers, as the record does
    // (none of the forwarded operations writes a record).
    if (table.outer != nullptr) CopyMemos(&table.inner, table.outer);
    const int32_t error = Process().posted.error;
    if (error == 0) Process().posted = saved;
    // The stack returns to its depth before the arguments were pushed; a
    // string result is the one left on top.
    if (HvHost_StackDepth() > depth) table.result = PopText();
    return error;
}

intptr_t KeyArgument(PinewickTable& table, int32_t number) {
    if (number < 0 || static_cast<size_t>(number) >= table.keyPointers.size()) return 0;
    return reinterpret_cast<intptr_t>(table.keyPointers[static_cast<size_t>(number)]);
}

void TakeResult(PinewickTable& table, const HostRemoteRequest& request) {
    if (request.resultText != nullptr) *request.resultText = table.result.c_str();
    if (request.resultLength != nullptr) *request.resultLength = static_cast<int32_t>(table.result.size());
}

// The redirected declaration may be gone already (a remote file outlives it
// until its driver is unregistered): closing touches the table's own records only.
void FreeTable(PinewickTable* table) {
    table->outer = nullptr;
    if (table->inner.block != nullptr) {
        if (HvHost_FileStateBits(&table->inner) & STATE_OPEN) CallTable(*table, OP_CLOSE, {});
        if (Drv_FCB* block = table->inner.block) {
            block->controlWord = block->controlWord | CONTROL_FREE_BLOCK;
            CallTable(*table, OP_CURRENT_KEY, {});
        }
    }
    HvHost_ForgetFile(&table->inner);
    delete table;
}

void* OpenPinewickTable(void* context, const char* /*driverName*/, const char* argument, HostFile* file,
                        uintptr_t /*thread*/) {
    auto* table = new PinewickTable;
    table->entry = reinterpret_cast<HostDriverEntry>(context);
    table->outer = file;
    table->name = argument;
    HostFile& inner = table->inner;
    inner = *file;
    inner.hostLink = &table->settings;
    inner.nameText = table->name.c_str();
    inner.nameLength = static_cast<int32_t>(table->name.size());
    inner.flags = static_cast<uint8_t>(file->flags & ~HOSTFILE_THREADED);
    inner.block = nullptr;
    inner.redirection = 0;
    for (uint32_t k = 0; k < file->keyCount; ++k) {
        HostKey key = *file->keys[k];
        key.keyBlock = nullptr;
        table->keys.push_back(key);
    }
    for (HostKey& key : table->keys) table->keyPointers.push_back(&key);
    for (uint32_t m = 0; m < file->memoCount; ++m) {
        HostMemo memo = *file->memos[m];
        memo.buffer = nullptr;
        memo.descriptor = nullptr;
        table->memos.push_back(memo);
    }
    for (HostMemo& memo : table->memos) table->memoPointers.push_back(&memo);
    inner.keys = table->keyPointers.empty() ? nullptr : table->keyPointers.data();
    inner.memos = table->memoPointers.empty() ? nullptr : table->memoPointers.data();
    // The table must exist: a redirection to one that cannot be opened is
    // refused when it is made, not at its first read.
    if (CallTable(*table, OP_OPEN, {0}) != 0) {
        FreeTable(table);
        return nullptr;
    }
    CallTable(*table, OP_CLOSE, {});
    return table;
}

int32_t CallPinewickTable(void* /*context*/, void* remoteFile, const HostRemoteRequest* request) {
    PinewickTable& table = *static_cast<PinewickTable*>(remoteFile);
    const int32_t operation = request->operation;
    switch (operation) {
        case OP_CLOSE:
        case OP_CREATE:
        case OP_READ_NEXT:
        case OP_READ_PREVIOUS:
        case OP_ORDER_RECORDS:
            return CallTable(table, operation, {});
        case OP_OPEN:
        case OP_OPEN_SECOND:
            return CallTable(table, operation, {request->number});
        case OP_ORDER_KEY:
        case OP_LOCATE_THEN_KEY:
        case OP_GET_KEY_POSITION:
        case OP_ORDER_KEY_FROM_POSITION: {
            const intptr_t key = KeyArgument(table, request->number);
            if (key == 0) return ERR_NOT_SUPPORTED;
            const int32_t error =
                operation == OP_ORDER_KEY_FROM_POSITION
                    ? CallTable(table, operation, {key}, {Text{request->text, request->textLength}})
                    : CallTable(table, operation, {key});
            if (operation == OP_GET_KEY_POSITION) TakeResult(table, *request);
            return error;
        }
        case OP_COMMAND:
        case OP_GET_POSITION:
        case OP_ORDER_RECORDS_FROM_POSITION:
        case OP_GET_PROPERTY: {
            const int32_t error = operation == OP_GET_POSITION
                                      ? CallTable(table, operation, {})
                                      : CallTable(table, operation, {request->index},
                                                  {Text{request->text, request->textLength}});
            if (operation != OP_ORDER_RECORDS_FROM_POSITION) TakeResult(table, *request);
            return error;
        }
        case OP_SET_PROPERTY: {
            // String 1 is the value, string 2 the property number.
            const int32_t error = CallTable(
                table, operation, {request->index},
                {Text{request->text, request->textLength}, Text{request->value, request->valueLength}});
            if (table.inner.block != nullptr && request->stateWord != nullptr)
                *request->stateWord = table.inner.block->stateWord;
            return error;
        }
        default:
            return ERR_NOT_SUPPORTED;
    }
}

void ClosePinewickTable(void* /*context*/, void* remoteFile) {
    FreeTable(static_cast<PinewickTable*>(remoteFile));
}

const HostRemoteDriver kPinewickRemote = {&OpenPinewickTable, &CallPinewickTable, &ClosePinewickTable};

}  // namespace

// ------------------------------------------------------------- the registry

extern "C" HVRUNX_API int32_t HvHost_RegisterRemoteDriver(const char* name, const HostRemoteDriver* driver,
                                                          void* context) {
    return Guarded(-1, [&] {
        if (!ValidName(name) || driver == nullptr || FindRegistered(name) != nullptr) return -1;
        TheRegistry().registered.push_back(Registered{name, driver, context});
        return 0;
    });
}

extern "C" HVRUNX_API void HvHost_UnregisterRemoteDriver(const char* name) {
    Guarded([&] {
        if (name == nullptr) return;
        Registered* registered = FindRegistered(name);
        if (registered == nullptr) return;
        Registry& registry = TheRegistry();
        for (auto it = registry.files.begin(); it != registry.files.end();) {
            if (it->second.driver->registered != registered) {
                ++it;
                continue;
            }
            RemoteFile file = it->second;
            it = registry.files.erase(it);
            CloseFile(file);
        }
        registry.drivers.remove_if([&](const RemoteDriver& d) { return d.registered == registered; });
        registry.registered.remove_if([&](const Registered& r) { return &r == registered; });
    });
}

extern "C" HVRUNX_API int32_t HvHost_RegisterPinewickRemote(const char* name, HostDriverEntry entry) {
    if (entry == nullptr) return -1;
    return HvHost_RegisterRemoteDriver(name, &kPinewickRemote, reinterpret_cast<void*>(entry));
}

extern "C" HVRUNX_API uint32_t HvHost_RemoteFileCount(void) {
    return Guarded(0u, [] { return static_cast<uint32_t>(TheRegistry().files.size()); });
}

// ------------------------------------------------------- the driver's services

extern "C" HVRUNX_API void* _FindRemoteDriver(void) {
    return Guarded(static_cast<void*>(nullptr), []() -> void* {
        const std::string redirectionValue = PopText();
        const std::string driverName = PopText();
        const size_t colon = redirectionValue.find(':');
        if (colon == std::string::npos) return nullptr;
        Registered* registered = FindRegistered(redirectionValue.substr(0, colon));
        if (registered == nullptr) return nullptr;
        const std::string argument = redirectionValue.substr(colon + 1);
        Registry& registry = TheRegistry();
        for (RemoteDriver& d : registry.drivers) {
            if (d.registered == registered && d.driverName == driverName && d.argument == argument) return &d;
        }
        registry.drivers.push_back(RemoteDriver{registered, driverName, argument});
        return &registry.drivers.back();
    });
}

extern "C" HVRUNX_API void* _FindRemoteFile(void* driver, HostFile* file, uintptr_t thread) {
    return Guarded(static_cast<void*>(nullptr), [&]() -> void* {
        auto* remoteDriver = static_cast<RemoteDriver*>(driver);
        if (remoteDriver == nullptr || file == nullptr) return nullptr;
        Registry& registry = TheRegistry();
        const FileKey key{file, thread};
        auto found = registry.files.find(key);
        if (found == registry.files.end() || found->second.driver != remoteDriver) {
            if (found != registry.files.end()) {
                RemoteFile old = found->second;
                registry.files.erase(found);
                CloseFile(old);
            }
            const Registered* r = remoteDriver->registered;
            void* remote = r->driver->open(r->context, remoteDriver->driverName.c_str(),
                                           remoteDriver->argument.c_str(), file, thread);
            if (remote == nullptr) return nullptr;
            found = registry.files.emplace(key, RemoteFile{remoteDriver, remote}).first;
        }
        // The block reports which remote driver serves it; the driver owns the
        // text once it is attached.
        Drv_FCB* block = file->block;
        if (block != nullptr && block->remoteText == nullptr) {
            const std::string& name = remoteDriver->registered->name;
            char* text = static_cast<char*>(std::malloc(name.size() + 1));
            if (text != nullptr) {
                std::memcpy(text, name.c_str(), name.size() + 1);
                block->remoteText = text;
            }
        }
        return &found->second;
    });
}

extern "C" HVRUNX_API int32_t _CallRemoteFile(void* remoteFile, int32_t operation, ...) {
    va_list arguments;
    va_start(arguments, operation);
    HostRemoteRequest request{};
    request.operation = operation;
    request.textLength = -1;
    switch (operation) {
        case OP_OPEN:
        case OP_OPEN_SECOND:
        case OP_ORDER_KEY:
        case OP_LOCATE_THEN_KEY:
            request.number = va_arg(arguments, int32_t);
            break;
        case OP_COMMAND:
            request.text = va_arg(arguments, const char*);
            va_arg(arguments, int32_t);
            request.resultText = va_arg(arguments, const char**);
            request.resultLength = va_arg(arguments, int32_t*);
            break;
        case OP_GET_POSITION:
        case OP_GET_KEY_POSITION:
            request.number = va_arg(arguments, int32_t);
            request.resultText = va_arg(arguments, const char**);
            request.resultLength = va_arg(arguments, int32_t*);
            break;
        case OP_ORDER_RECORDS_FROM_POSITION:
        case OP_ORDER_KEY_FROM_POSITION:
            request.number = va_arg(arguments, int32_t);
            request.text = va_arg(arguments, const char*);
            request.textLength = va_arg(arguments, int32_t);
            break;
        case OP_SET_PROPERTY:
            request.number = va_arg(arguments, int32_t);
            request.index = va_arg(arguments, int32_t);
            request.stateWord = va_arg(arguments, uint32_t*);
            break;
        case OP_GET_PROPERTY:
            request.text = va_arg(arguments, const char*);
            request.index = va_arg(arguments, int32_t);
            request.resultText = va_arg(arguments, const char**);
            request.resultLength = va_arg(arguments, int32_t*);
            break;
        default:
            break;
    }
    va_end(arguments);
    return Guarded(static_cast<int32_t>(ERR_INTERNAL), [&] {
        // The property text is on top of the string stack, the value below it.
        std::string property;
        std::string value;
        if (operation == OP_SET_PROPERTY) {
            property = PopText();
            value = PopText();
            request.text = property.c_str();
            request.textLength = static_cast<int32_t>(property.size());
            request.value = value.c_str();
            request.valueLength = static_cast<int32_t>(value.size());
        }
        if (request.text != nullptr && request.textLength < 0)
            request.textLength = static_cast<int32_t>(std::strlen(request.text));
        RemoteFile* file = FindFile(remoteFile);
        if (file == nullptr) return static_cast<int32_t>(ERR_NO_REMOTE_FILE);
        const Registered* r = file->driver->registered;
        return r->driver->call(r->context, file->remote, &request);
    });
}

extern "C" HVRUNX_API void _DestroyRemoteFile(void* driver, HostFile* file, uintptr_t thread) {
    Guarded([&] {
        Registry& registry = TheRegistry();
        auto found = registry.files.find(FileKey{file, thread});
        if (found == registry.files.end() || found->second.driver != driver) return;
        RemoteFile old = found->second;
        registry.files.erase(found);
        CloseFile(old);
    });
}
