#include "tables/memos.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hvrunx/services.h"
#include "platform/global_memory.h"
#include "platform/oem.h"
#include "storage/coding.h"
#include "storage/internal_error.h"
#include "storage/page_cache.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "tables/entry_layout.h"

namespace pwk {

namespace {

constexpr int32_t kErrorMemoChunkPastSize = 2600;
constexpr int32_t kErrorBlobChunkPastLength = 2601;
constexpr int32_t kErrorBlobWithoutLength = 2602;
constexpr int32_t kErrorTooManyChunks = 2603;
constexpr int32_t kErrorChunkSequence = 2604;
constexpr int32_t kErrorBlobMemory = 2605;
constexpr int32_t kErrorMalformedChunk = 2606;

// A BLOB number that names no BLOB, bounds below 0, a value that is no handle.
constexpr int32_t kResultRefused = 80;
constexpr int32_t kResultNotOpen = 37;
constexpr int32_t kResultTooLong = 47;

// The longest BLOB the chunk numbering can hold.
constexpr uint64_t kMaxBlobLength = static_cast<uint64_t>(kMaxChunks) * kChunkContentLength;

bool IsBlob(const MemoDesc* memo) { return (memo->flags & MEMO_BLOB) != 0; }

// Content is stored in the OEM set when the table's flag says so and the memo
// is not raw data.
bool ConvertsOem(const Drv_FCB* block, const MemoDesc* memo) {
    return (block->attributes & ATTR_OEM) != 0 && (memo->flags & MEMO_RAW) == 0;
}

// The content a memo or BLOB stores: a memo's buffer without its trailing
// spaces, a BLOB's data.
struct Content {
    const uint8_t* bytes;
    uint32_t length;
};

Content StoredContent(const MemoDesc* memo) {
    if (IsBlob(memo)) {
        const uint8_t* data = memo->blobData;
        return {data, data != nullptr ? memo->blobLength : 0};
    }
    const uint8_t* buffer = memo->buffer;
    uint32_t length = buffer != nullptr ? memo->size : 0;
    while (length > 0 && buffer[length - 1] == ' ') --length;
    return {buffer, length};
}

uint32_t ChunkCount(const Content& content) {
    const uint64_t chunks =
        (static_cast<uint64_t>(content.length) + kChunkContentLength - 1) / kChunkContentLength;
    if (chunks > kMaxChunks) RaiseInternalError(kErrorTooManyChunks);
    return static_cast<uint32_t>(chunks);
}

// Chunk c of the content, converted to OEM when required.
OwnedEntry BuildChunk(const Drv_FCB* block, const MemoDesc* memo, const uint8_t record[4], uint8_t m,
                      uint32_t c, const Content& content) {
    const uint32_t offset = c * kChunkContentLength;
    const uint32_t length = std::min<uint32_t>(kChunkContentLength, content.length - offset);
    const uint32_t prefix = IsBlob(memo) && c == 0 ? kBlobLengthPrefix : 0;
    OwnedEntry chunk =
        NewChunkEntry(block->tableNumber, record, m, static_cast<uint16_t>(c), prefix + length);
    uint8_t* value = chunk->Value();
    if (prefix != 0) StoreLE32(value, content.length);
    const char* source = reinterpret_cast<const char*>(content.bytes + offset);
    char* target = reinterpret_cast<char*>(value + prefix);
    if (ConvertsOem(block, memo)) {
        os::AnsiToOemBuffer(source, target, length);
    } else {
        std::memcpy(target, source, length);
    }
    return chunk;
}

// Inserts through the cursor when the new key lies strictly inside the key
// range of the cursor's page (after the cursor's entry, before the page's last
// entry), where the page is certainly the one a search would find; otherwise
// by a search, parking the cursor on the new entry.
void InsertThroughCursor(TreeCursor& cursor, OwnedEntry chunk) {
    TreeEntry* at = CursorCurrent(cursor);
    CachedPage* page = cursor.page;
    if (at != nullptr && page != nullptr && CompareKeys(at, chunk.get()) < 0) {
        const TreeEntry* last = Last(page->entries, cursor.file->emptyNode);
        if (last != nullptr && CompareKeys(chunk.get(), last) < 0) {
            CursorInsert(cursor, chunk.release());
            return;
        }
    }
    CursorPark(cursor, chunk.release(), true);
}

// The walk over the stored chunks of one record: the chunk at hand is the
// first chunk after the last one passed (initially after T, FC, R).
class ChunkWalk {
public:
    ChunkWalk(Drv_FCB* block, const uint8_t record[4]) : file_(*block->file) {
        std::memcpy(probe_, block->tableNumber, kRawNumberLength);
        probe_[kKindOffset] = kMemoChunkKind;
        std::memcpy(probe_ + kRecordOffset, record, kRawNumberLength);
        probeLength_ = kRecordOffset + kRawNumberLength;
    }

    // The chunk at hand when it belongs to memo m, else none. A chunk of the
    // record whose layout is not a chunk's is reported.
    TreeEntry* At(uint32_t m) {
        TreeEntry* entry = NextAfterProbe();
        if (entry == nullptr || ChunkMemoNumber(entry) != m) return nullptr;
        return entry;
    }
    // Any chunk of the record at hand, whatever its memo.
    TreeEntry* NextAfterProbe() {
        OwnedEntry probe(NewEntry(probe_, probeLength_, nullptr, 0));
        TreeEntry* entry = NextEntry(file_, probe.get());
        return OfRecord(entry) ? entry : nullptr;
    }
    // Moves past the given chunk (which stays or goes).
    void Pass(const TreeEntry* chunk) {
        std::memcpy(probe_, chunk->Key(), kChunkKeyLength);
        probeLength_ = kChunkKeyLength;
    }
    PwkFile& file() { return file_; }

    bool OfRecord(const TreeEntry* entry) const {
        if (entry == nullptr || entry->keyLength < kRecordOffset + kRawNumberLength) return false;
        if (std::memcmp(entry->Key(), probe_, kRecordOffset + kRawNumberLength) != 0) return false;
        if (ClassifyEntry(entry) != EntryKind::kMemoChunk) RaiseInternalError(kErrorMalformedChunk);
        return true;
    }

private:
    PwkFile& file_;
    uint8_t probe_[kChunkKeyLength];
    uint32_t probeLength_;
};

// Mode 0 for memo m: its chunks into its buffer or BLOB, the rest spaces.
void ReadMemo(Drv_FCB* block, ChunkWalk& walk, MemoDesc* memo, uint32_t m) {
    const bool blob = IsBlob(memo);
    const bool watch = !blob && (block->openFlags & OPEN_WATCH_REQUESTED) != 0;
    const bool convert = ConvertsOem(block, memo);
    uint8_t* watchCopy = memo->watchCopy;
    uint32_t offset = 0;
    uint32_t expected = 0;
    bool sawChunk = false;
    for (TreeEntry* chunk = walk.At(m); chunk != nullptr; chunk = walk.At(m)) {
        if (ChunkNumber(chunk) != expected) RaiseInternalError(kErrorChunkSequence);
        const uint8_t* value = chunk->Value();
        uint32_t length = chunk->ValueLength();
        uint8_t* destination;
        uint32_t capacity;
        if (blob) {
            if (expected == 0) {
                if (length < kBlobLengthPrefix) RaiseInternalError(kErrorBlobWithoutLength);
                const uint32_t total = LoadLE32(value);
                if (total > kMaxBlobLength) RaiseInternalError(kErrorBlobChunkPastLength);
                // The resize fetches no page: the chunk stays valid.
                ResizeBlob(memo, total);
                value += kBlobLengthPrefix;
                length -= kBlobLengthPrefix;
            }
            destination = memo->blobData;
            capacity = memo->blobLength;
            if (length > capacity - offset) RaiseInternalError(kErrorBlobChunkPastLength);
        } else {
            destination = memo->buffer;
            capacity = memo->size;
            if (length > capacity - offset) RaiseInternalError(kErrorMemoChunkPastSize);
        }
        if (watch && watchCopy != nullptr && length != 0) std::memcpy(watchCopy + offset, value, length);
        const char* source = reinterpret_cast<const char*>(value);
        char* target = reinterpret_cast<char*>(destination + offset);
        if (length != 0 && convert) {
            os::OemToAnsiBuffer(source, target, length);
        } else if (length != 0) {
            std::memcpy(target, source, length);
        }
        offset += length;
        ++expected;
        sawChunk = true;
        walk.Pass(chunk);
    }
    if (blob) {
        if (!sawChunk) FreeBlob(memo);
        uint8_t* data = memo->blobData;
        const uint32_t length = memo->blobLength;
        if (data != nullptr && offset < length) std::memset(data + offset, ' ', length - offset);
        return;
    }
    uint8_t* buffer = memo->buffer;
    const uint32_t size = memo->size;
    if (buffer != nullptr && offset < size) std::memset(buffer + offset, ' ', size - offset);
    // The copy's tail is spaces too, so that the compare sees a shortened memo.
    if (watch && watchCopy != nullptr && offset < size) std::memset(watchCopy + offset, ' ', size - offset);
}

// Mode 1 for memo m: each new chunk either matches the stored one at hand
// exactly (left in place) or replaces the stored chunks up to its number;
// stored chunks beyond the new content go.
void RewriteMemo(Drv_FCB* block, ChunkWalk& walk, MemoDesc* memo, uint32_t m, const uint8_t record[4]) {
    const Content content = StoredContent(memo);
    const uint32_t chunks = ChunkCount(content);
    PwkFile& file = walk.file();
    for (uint32_t c = 0; c < chunks; ++c) {
        OwnedEntry chunk = BuildChunk(block, memo, record, static_cast<uint8_t>(m), c, content);
        for (TreeEntry* stored = walk.At(m); stored != nullptr && ChunkNumber(stored) <= c;
             stored = walk.At(m)) {
            if (ChunkNumber(stored) == c && stored->totalLength == chunk->totalLength &&
                std::memcmp(stored->Bytes(), chunk->Bytes(), chunk->totalLength) == 0) {
                walk.Pass(stored);
                chunk.reset();
                break;
            }
            DeleteEntry(file, stored);
        }
        if (chunk != nullptr) {
            walk.Pass(chunk.get());
            InsertEntry(file, chunk.release());
        }
    }
    for (TreeEntry* stored = walk.At(m); stored != nullptr; stored = walk.At(m)) DeleteEntry(file, stored);
}

// Mode 3 for memo m: whether its stored chunks differ from its watch copy.
bool MemoDiffers(ChunkWalk& walk, MemoDesc* memo, uint32_t m) {
    const uint8_t* watchCopy = memo->watchCopy;
    const uint32_t size = memo->size;
    const bool compare = !IsBlob(memo) && watchCopy != nullptr;
    uint32_t offset = 0;
    bool differs = false;
    for (TreeEntry* chunk = walk.At(m); chunk != nullptr; chunk = walk.At(m)) {
        const uint32_t length = chunk->ValueLength();
        if (compare && !differs) {
            differs = length > size - offset || std::memcmp(chunk->Value(), watchCopy + offset, length) != 0;
            offset += differs ? 0 : length;
        }
        walk.Pass(chunk);
    }
    if (!compare) return false;
    if (differs) return true;
    // The watched content ended where the copy's spaces begin.
    for (uint32_t i = offset; i < size; ++i) {
        if (watchCopy[i] != ' ') return true;
    }
    return false;
}

MemoDesc* BlobOf(Drv_FCB* block, int32_t m) {
    if (m < 1 || static_cast<uint32_t>(m) > block->memoCount) return nullptr;
    MemoDesc* memo = block->memos + (m - 1);
    return IsBlob(memo) ? memo : nullptr;
}

// The decimal digits of a text, other characters skipped. A number too long
// to be a handle or a length stays at a value above every one.
uint64_t DigitsOf(const char* text) {
    constexpr uint64_t kLimit = 1000000000000000000ull;
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9' && value < kLimit) value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    return value;
}

bool TableIsOpen(const Drv_FCB* block) { return (block->openFlags & OPEN_TABLE_OPEN) != 0; }

}  // namespace

// ------------------------------------------------------------------ chunks

void WriteNewMemos(Drv_FCB* block, const uint8_t record[4]) {
    const uint32_t count = block->memoCount;
    for (uint32_t m = 0; m < count; ++m) {
        MemoDesc* memo = block->memos + m;
        const Content content = StoredContent(memo);
        const uint32_t chunks = ChunkCount(content);
        TreeCursor* cursor = memo->chunkCursor;
        for (uint32_t c = 0; c < chunks; ++c) {
            OwnedEntry chunk = BuildChunk(block, memo, record, static_cast<uint8_t>(m), c, content);
            if (cursor != nullptr) {
                InsertThroughCursor(*cursor, std::move(chunk));
            } else {
                InsertEntry(*block->file, chunk.release());
            }
        }
    }
}

int32_t MemoIO(Drv_FCB* block, const uint8_t record[4], int mode) {
    const uint32_t count = block->memoCount;
    if (count == 0 || block->file == nullptr) return 0;
    if (mode == kMemoRewrite) {
        // Refused before any chunk of the record changes.
        for (uint32_t m = 0; m < count; ++m) ChunkCount(StoredContent(block->memos + m));
    }
    ChunkWalk walk(block, record);
    if (mode == kMemoDelete) {
        // Every chunk of the record goes, also those of memo numbers the
        // declaration no longer has: nothing would ever reach them again.
        for (TreeEntry* chunk = walk.NextAfterProbe(); chunk != nullptr; chunk = walk.NextAfterProbe()) {
            DeleteEntry(walk.file(), chunk);
        }
        return 0;
    }
    for (uint32_t m = 0; m < count; ++m) {
        MemoDesc* memo = block->memos + m;
        switch (mode) {
            case kMemoRead:
                ReadMemo(block, walk, memo, m);
                break;
            case kMemoRewrite:
                RewriteMemo(block, walk, memo, m, record);
                break;
            case kMemoCompare:
                if (MemoDiffers(walk, memo, m)) return 1;
                break;
            default:
                return 0;
        }
    }
    return 0;
}

TreeEntry* NextChunk(Drv_FCB* block, const TreeEntry* entry) {
    TreeEntry* next = NextEntry(*block->file, entry);
    if (next == nullptr || entry->keyLength < kRecordOffset + kRawNumberLength ||
        next->keyLength < kRecordOffset + kRawNumberLength) {
        return nullptr;
    }
    if (!IsTableEntryOfKind(next, block->tableNumber, kMemoChunkKind)) return nullptr;
    if (std::memcmp(next->Key() + kRecordOffset, entry->Key() + kRecordOffset, kRawNumberLength) != 0) {
        return nullptr;
    }
    if (ClassifyEntry(next) != EntryKind::kMemoChunk) RaiseInternalError(kErrorMalformedChunk);
    return next;
}

bool MemosChanged(Drv_FCB* block) {
    if ((block->openFlags & OPEN_MEMOS_NOT_LOADED) != 0) return false;
    return MemoIO(block, block->currentRecord, kMemoCompare) != 0;
}

void PrepareWatchCopies(Drv_FCB* block) {
    if ((block->openFlags & OPEN_MEMOS_NOT_LOADED) != 0) return;
    const uint32_t count = block->memoCount;
    for (uint32_t m = 0; m < count; ++m) {
        MemoDesc* memo = block->memos + m;
        if (IsBlob(memo) || memo->watchCopy != nullptr) continue;
        const uint32_t size = memo->size;
        void* copy = std::malloc(size != 0 ? size : 1);
        if (copy == nullptr) throw std::bad_alloc();
        std::memset(copy, ' ', size);
        memo->watchCopy = static_cast<uint8_t*>(copy);
    }
}

// ------------------------------------------------------------------ BLOB buffers

void ResizeBlob(MemoDesc* memo, uint32_t n) {
    if (n == 0) {
        FreeBlob(memo);
        return;
    }
    os::GlobalHandle handle = memo->blobHandle;
    if (handle == nullptr) {
        handle = os::GlobalAlloc(os::kGlobalMoveable, n);
        if (handle == nullptr) RaiseInternalError(kErrorBlobMemory);
        memo->blobHandle = handle;
    } else {
        os::GlobalUnlock(handle);
        os::GlobalHandle resized = os::GlobalReAlloc(handle, n, os::kGlobalMoveable);
        if (resized == nullptr) {
            // The block is unchanged: lock it again so the MemoDesc stays whole.
            memo->blobData = static_cast<uint8_t*>(os::GlobalLock(handle));
            RaiseInternalError(kErrorBlobMemory);
        }
        memo->blobHandle = resized;
        handle = resized;
    }
    memo->blobLength = n;
    memo->blobData = static_cast<uint8_t*>(os::GlobalLock(handle));
}

void FreeBlob(MemoDesc* memo) {
    os::GlobalHandle handle = memo->blobHandle;
    if (handle != nullptr) {
        os::GlobalUnlock(handle);
        os::GlobalFree(handle);
    }
    memo->blobHandle = nullptr;
    memo->blobData = nullptr;
    memo->blobLength = 0;
}

// ------------------------------------------------------------------ BLOB operations

int32_t BlobRead(Drv_FCB* block, int32_t m, int32_t from, int32_t to) {
    MemoDesc* memo = BlobOf(block, m);
    const uint8_t* data = memo != nullptr ? memo->blobData : nullptr;
    const uint32_t length = memo != nullptr ? memo->blobLength : 0;
    int32_t result = 0;
    uint32_t n = 0;
    if (memo == nullptr) {
        result = kResultRefused;
    } else if (from < 0 || to < 0) {
        result = kResultRefused;
    } else {
        memo->blobChanged = 1;
        if (to >= from && static_cast<uint32_t>(from) < length) {
            n = std::min<uint32_t>(static_cast<uint32_t>(to) - static_cast<uint32_t>(from) + 1,
                                   length - static_cast<uint32_t>(from));
        }
    }
    // The program always finds one string on the stack; it gets a copy of its
    // own, since a later BLOB operation may move the block.
    if (n == 0 || data == nullptr) {
        Hol$PushString("", 0);
    } else {
        Hol$PushString(reinterpret_cast<const char*>(data + from), static_cast<int32_t>(n));
    }
    Hol$StackHeap();
    return result;
}

int32_t BlobWrite(Drv_FCB* block, int32_t m, int32_t from, int32_t to) {
    // The program pushed the slice: it is taken off the stack whatever follows.
    HostString slice{};
    Hol$PopTemp(&slice);
    struct Release {
        HostString* string;
        ~Release() { Hol$freestr(string); }
    } release{&slice};

    MemoDesc* memo = BlobOf(block, m);
    if (memo == nullptr) return kResultRefused;
    if (!TableIsOpen(block)) return kResultNotOpen;
    if (from < 0 || to < 0) return kResultRefused;
    if (to < from) return 0;
    const uint32_t n = static_cast<uint32_t>(to) - static_cast<uint32_t>(from) + 1;
    const uint64_t end = static_cast<uint64_t>(from) + n;
    if (end > kMaxBlobLength) return kResultTooLong;
    if (end > memo->blobLength) ResizeBlob(memo, static_cast<uint32_t>(end));
    uint8_t* target = memo->blobData + from;
    // A stacked string shorter than the slice fills the rest with spaces, as
    // the host fits strings; it is never read past its end.
    const uint32_t available =
        slice.text != nullptr && slice.length > 0 ? static_cast<uint32_t>(slice.length) : 0;
    const uint32_t copied = std::min(available, n);
    if (copied != 0) std::memcpy(target, slice.text, copied);
    if (copied < n) std::memset(target + copied, ' ', n - copied);
    return 0;
}

int32_t BlobSize(Drv_FCB* block, int32_t m, intptr_t* value) {
    MemoDesc* memo = BlobOf(block, m);
    if (memo == nullptr) return kResultRefused;
    *value = static_cast<intptr_t>(memo->blobLength);
    return 0;
}

int32_t SetBlobProperty(Drv_FCB* block, int32_t m, const char* property, const char* value) {
    MemoDesc* memo = BlobOf(block, m);
    if (memo == nullptr) return kResultRefused;
    const uint64_t number = DigitsOf(property);
    const uint64_t given = DigitsOf(value);
    if (number == kBlobPropertyLength) {
        if (given > kMaxBlobLength) return kResultTooLong;
        if (given != 0 && !TableIsOpen(block)) return kResultNotOpen;
        memo->blobChanged = 1;
        ResizeBlob(memo, static_cast<uint32_t>(given));
        return 0;
    }
    if (number != kBlobPropertyHandle) return 0;
    if (given == 0) {
        memo->blobChanged = 1;
        FreeBlob(memo);
        return 0;
    }
    // Only a live block of the movable memory is ever followed.
    const os::GlobalHandle source = reinterpret_cast<os::GlobalHandle>(static_cast<uintptr_t>(given));
    if (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(source)) != given || !os::IsGlobalHandle(source)) {
        return kResultRefused;
    }
    if (!TableIsOpen(block)) return kResultNotOpen;
    if (source == memo->blobHandle) {
        memo->blobChanged = 1;
        return 0;
    }
    const size_t size = os::GlobalSize(source);
    if (size > kMaxBlobLength) return kResultTooLong;
    memo->blobChanged = 1;
    ResizeBlob(memo, static_cast<uint32_t>(size));
    const void* bytes = os::GlobalLock(source);
    if (bytes != nullptr && size != 0) std::memcpy(memo->blobData, bytes, size);
    if (bytes != nullptr) os::GlobalUnlock(source);
    return 0;
}

int32_t GetBlobProperty(Drv_FCB* block, int32_t m, const char* property, const char** text, int32_t* length) {
    static char answer[24];
    MemoDesc* memo = BlobOf(block, m);
    if (memo == nullptr) return -1;
    const uint64_t number = DigitsOf(property);
    uint64_t value;
    if (number == kBlobPropertyChanged) {
        value = memo->blobChanged;
    } else if (number == kBlobPropertyLength) {
        value = memo->blobLength;
    } else if (number == kBlobPropertyHandle) {
        value = reinterpret_cast<uintptr_t>(memo->blobHandle);
    } else {
        return -1;
    }
    const int written = std::snprintf(answer, sizeof answer, "%llu", static_cast<unsigned long long>(value));
    *text = answer;
    *length = written > 0 ? written : 0;
    return 0;
}

// ------------------------------------------------------------------ clearing the buffer

int32_t ClearBuffer(Drv_FCB* block, int32_t fill) {
    const HostFile* file = block->hostFile;
    uint8_t* record = block->recordBuffer;
    if (file != nullptr && record != nullptr && file->recordType != nullptr) {
        Hol$CLEAR(record, static_cast<const HostTypeDescriptor*>(file->recordType), fill);
    }
    const uint32_t count = block->memoCount;
    for (uint32_t m = 0; m < count; ++m) {
        MemoDesc* memo = block->memos + m;
        uint8_t* buffer = memo->buffer;
        const uint32_t size = memo->size;
        if (IsBlob(memo) && fill == 0) {
            memo->blobChanged = 1;
            FreeBlob(memo);
        } else if ((memo->flags & MEMO_RAW) != 0 && fill == 0) {
            if (buffer != nullptr) Hol$storestr(buffer, size, nullptr, -1);
        } else if (buffer != nullptr) {
            Hol$storestr(buffer, size, nullptr, fill);
        }
    }
    return 0;
}

}  // namespace pwk
