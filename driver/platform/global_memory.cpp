// Movable global memory (see global_memory.h).
#include "platform/global_memory.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#endif

namespace pwk::os {

#if defined(_WIN32)

GlobalHandle GlobalAlloc(uint32_t flags, size_t bytes) { return ::GlobalAlloc(flags, bytes); }

GlobalHandle GlobalReAlloc(GlobalHandle handle, size_t bytes, uint32_t flags) {
    return ::GlobalReAlloc(static_cast<HGLOBAL>(handle), bytes, flags);
}

void* GlobalLock(GlobalHandle handle) { return ::GlobalLock(static_cast<HGLOBAL>(handle)); }

bool GlobalUnlock(GlobalHandle handle) { return ::GlobalUnlock(static_cast<HGLOBAL>(handle)) != FALSE; }

GlobalHandle GlobalFree(GlobalHandle handle) { return ::GlobalFree(static_cast<HGLOBAL>(handle)); }

size_t GlobalSize(GlobalHandle handle) { return ::GlobalSize(static_cast<HGLOBAL>(handle)); }

// The kernel knows its handles: an invalid one reports GMEM_INVALID_HANDLE,
// and a freed or foreign one has no size.
bool IsGlobalHandle(GlobalHandle handle) {
    if (handle == nullptr) return false;
    if (::GlobalFlags(static_cast<HGLOBAL>(handle)) == GMEM_INVALID_HANDLE) return false;
    const bool live = ::GlobalSize(static_cast<HGLOBAL>(handle)) != 0;
    ::SetLastError(0);
    return live;
}

#else

namespace {

// One block: its bytes (malloc, or none for 0 bytes), size and lock count.
struct Block {
    void* bytes;
    size_t size;
    uint32_t locks;
};

// Handles are the addresses of the table's Block records: stable while the
// block lives, and only values found in the table are ever followed.
// Single-threaded as the host calls the driver. An object, not a pointer
// that is never freed: a module that is unloaded (the driver, by the host)
// then gives its table back instead of losing it.
std::unordered_map<const void*, Block*>& Table() {
    static std::unordered_map<const void*, Block*> table;
    return table;
}

Block* Find(GlobalHandle handle) {
    if (handle == nullptr) return nullptr;
    auto& table = Table();
    auto found = table.find(handle);
    return found != table.end() ? found->second : nullptr;
}

}  // namespace

GlobalHandle GlobalAlloc(uint32_t /*flags*/, size_t bytes) {
    void* data = nullptr;
    if (bytes != 0) {
        data = std::calloc(bytes, 1);
        if (data == nullptr) return nullptr;
    }
    Block* block = new (std::nothrow) Block{data, bytes, 0};
    if (block == nullptr) {
        std::free(data);
        return nullptr;
    }
    Table().emplace(block, block);
    return block;
}

GlobalHandle GlobalReAlloc(GlobalHandle handle, size_t bytes, uint32_t /*flags*/) {
    Block* block = Find(handle);
    if (block == nullptr) return nullptr;
    if (bytes == 0) {
        std::free(block->bytes);
        block->bytes = nullptr;
        block->size = 0;
        return handle;
    }
    void* data = std::realloc(block->bytes, bytes);
    if (data == nullptr) return nullptr;
    if (bytes > block->size) std::memset(static_cast<uint8_t*>(data) + block->size, 0, bytes - block->size);
    block->bytes = data;
    block->size = bytes;
    return handle;
}

void* GlobalLock(GlobalHandle handle) {
    Block* block = Find(handle);
    if (block == nullptr || block->bytes == nullptr) return nullptr;
    ++block->locks;
    return block->bytes;
}

bool GlobalUnlock(GlobalHandle handle) {
    Block* block = Find(handle);
    if (block == nullptr || block->locks == 0) return false;
    return --block->locks != 0;
}

GlobalHandle GlobalFree(GlobalHandle handle) {
    Block* block = Find(handle);
    if (block == nullptr) return handle;
    Table().erase(handle);
    std::free(block->bytes);
    delete block;
    return nullptr;
}

size_t GlobalSize(GlobalHandle handle) {
    Block* block = Find(handle);
    return block != nullptr ? block->size : 0;
}

bool IsGlobalHandle(GlobalHandle handle) { return Find(handle) != nullptr; }

#endif

}  // namespace pwk::os
