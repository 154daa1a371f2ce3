#include "tables/table_definition.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "storage/coding.h"
#include "storage/internal_error.h"
#include "storage/record_tree.h"
#include "tables/block_memory.h"
#include "tables/key_encoding.h"

namespace pwk {
namespace {

// The limits every Drv_FCB keeps (they are enforced when a declaration is
// described); a stored definition beyond them is damaged.
constexpr uint32_t kMaxRecordLength = 15000;
constexpr uint32_t kMaxKeys = 240;
constexpr uint32_t kMaxMemos = 255;
constexpr uint32_t kMaxMemoSize = 64000;

// Block numbers reach keys as 16 bits; a stream that ran past the last of
// them would read block 0 again, so the blocks beyond read as missing. A
// damaged string without a terminator therefore ends after at most this many
// blocks.
constexpr uint32_t kBlockNumbers = 0x10000;

constexpr uint8_t kKeyFlagsIgnoredInComparison = KEY_FLAG10;

bool IsDecimalType(uint8_t type) { return type == 0x0A || type == 0x0B; }
bool IsStringType(uint8_t type) {
    return type == FIELD_STRING || type == FIELD_CSTRING || type == FIELD_PSTRING;
}

char* NewText(const std::string& bytes) {
    char* text = static_cast<char*>(std::malloc(bytes.size() + 1));
    if (text == nullptr) throw std::bad_alloc();
    std::memcpy(text, bytes.data(), bytes.size());
    text[bytes.size()] = '\0';
    return text;
}

uint32_t DefinitionVersion(const Drv_FCB* block) {
    const MemoDesc* memos = block->memos;
    const uint32_t count = block->memoCount;
    for (uint32_t m = 0; m < count; ++m) {
        if ((memos[m].flags & MEMO_BLOB) != 0) return 2;
    }
    return 1;
}

// The 0-based position of a component's field in the field array, or
// UINT32_MAX when it points elsewhere (pointers compared as addresses: they
// need not point into the array).
uint32_t FieldPosition(const Drv_FCB* block, const FieldDesc* field) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(block->fields);
    const uintptr_t at = reinterpret_cast<uintptr_t>(field);
    if (field == nullptr || first == 0 || at < first) return UINT32_MAX;
    const uintptr_t distance = at - first;
    if (distance % sizeof(FieldDesc) != 0 || distance / sizeof(FieldDesc) >= block->fieldCount)
        return UINT32_MAX;
    return static_cast<uint32_t>(distance / sizeof(FieldDesc));
}

// Whether the table stores its strings in the OEM set: as its collation
// record says, which the open takes over; a table without one keeps the
// declaration's flag.
bool StoresOem(const Drv_FCB* block) {
    if (const TreeEntry* collation = FindCollationRecord(*block->file, block->tableNumber)) {
        return collation->Value()[0] != 0;
    }
    return (block->attributes & ATTR_OEM) != 0;
}

// One run of the traversal in TableDef order. In compare mode each item
// either differs fatally (the run stops with kDefinitionDiffers), in a minor
// way (the result becomes at least kDefinitionNamesDiffer) or not at all.
class Traversal {
public:
    Traversal(Drv_FCB* block, DefinitionMode mode) : stream_(block, mode), block_(block), mode_(mode) {}

    uint32_t Run() {
        const bool complete =
            Counts() &&
            Each(block_->fields, fieldCount_, [this](FieldDesc& f, uint32_t i) { return Field(f, i); }) &&
            Each(block_->memos, memoCount_, [this](MemoDesc& m, uint32_t) { return Memo(m); }) &&
            Each(block_->keys, keyCount_, [this](Drv_KCB& k, uint32_t i) { return Key(k, i); });
        if (!complete) return kDefinitionDiffers;
        stream_.Finish();
        return mode_ == kCompareDefinition ? result_ : 0;
    }

private:
    // True when the traversal goes on.
    bool Keep(bool differs) {
        if (differs) result_ = kDefinitionDiffers;
        return !differs;
    }
    void Minor(bool differs) {
        if (differs && result_ == kDefinitionSame) result_ = kDefinitionNamesDiffer;
    }
    bool Reading() const { return mode_ == kReadDefinition; }

    // Visits items[0..count) in order while the traversal goes on.
    template <typename T, typename Visit>
    static bool Each(T* items, uint32_t count, Visit visit) {
        for (uint32_t i = 0; i < count; ++i) {
            if (!visit(items[i], i)) return false;
        }
        return true;
    }

    bool Counts() {
        uint32_t version = Reading() ? 0 : DefinitionVersion(block_);
        uint32_t recordLength = block_->recordLength;
        fieldCount_ = block_->fieldCount;
        memoCount_ = block_->memoCount;
        keyCount_ = block_->keyCount;
        if (!Keep(stream_.TransferNumber(version)) || !Keep(stream_.TransferNumber(recordLength)) ||
            !Keep(stream_.TransferNumber(fieldCount_)) || !Keep(stream_.TransferNumber(memoCount_)) ||
            !Keep(stream_.TransferNumber(keyCount_))) {
            return false;
        }
        if (Reading()) {
            if (recordLength > kMaxRecordLength || keyCount_ > kMaxKeys || memoCount_ > kMaxMemos) {
                RaiseInternalError(2502);
            }
            ReleaseDescription(block_);
            block_->recordLength = recordLength;
            // Attached at once with their counts, so that whatever goes wrong
            // later is released with the block.
            block_->fields = AllocateZeroed<FieldDesc>(fieldCount_);
            block_->fieldCount = fieldCount_;
            block_->memos = AllocateZeroed<MemoDesc>(memoCount_);
            block_->memoCount = memoCount_;
            block_->keys = AllocateZeroed<Drv_KCB>(keyCount_);
            block_->keyCount = keyCount_;
        }
        return true;
    }

    bool Field(FieldDesc& field, uint32_t position) {
        uint8_t type = field.type;
        uint32_t offset = field.offset;
        char* name = field.name;
        uint32_t elementCount = field.elementCount;
        uint32_t size = field.size;
        uint32_t overlaid = field.overlaid;
        uint32_t number = field.number;
        if (!Keep(stream_.TransferByte(type)) || !Keep(stream_.TransferNumber(offset))) return false;
        Minor(stream_.TransferString(name));
        if (!Keep(stream_.TransferNumber(elementCount)) || !Keep(stream_.TransferNumber(size)) ||
            !Keep(stream_.TransferNumber(overlaid)) || !Keep(stream_.TransferNumber(number))) {
            return false;
        }
        if (Reading()) {
            // Key encoding and record conversion read size bytes at the
            // offset of the record image.
            field.name = name;
            if (static_cast<uint64_t>(offset) + size > block_->recordLength || number != position) {
                RaiseInternalError(2503);
            }
            field.type = type;
            field.offset = offset;
            field.elementCount = elementCount;
            field.size = size;
            field.overlaid = overlaid;
            field.number = number;
        }
        if (IsDecimalType(type)) {
            uint8_t digits = field.extra.decimal.digits;
            uint8_t elementSize = field.extra.decimal.elementSize;
            Minor(stream_.TransferByte(digits));
            Minor(stream_.TransferByte(elementSize));
            if (Reading()) {
                field.extra.decimal.digits = digits;
                field.extra.decimal.elementSize = elementSize;
            }
        } else if (IsStringType(type)) {
            uint32_t elementSize = field.extra.elementSize;
            char* picture = field.picture;
            Minor(stream_.TransferNumber(elementSize));
            Minor(stream_.TransferString(picture));
            if (Reading()) {
                field.extra.elementSize = elementSize;
                field.picture = picture;
            }
        }
        return true;
    }

    bool Memo(MemoDesc& memo) {
        char* name = memo.name;
        char* label = memo.label;
        uint32_t size = memo.size;
        uint32_t flags = memo.flags;
        Minor(stream_.TransferString(name));
        if (Reading()) memo.name = name;
        Minor(stream_.TransferString(label));
        if (Reading()) memo.label = label;
        // A BLOB's declared size is no limit on its content.
        const bool sizeDiffers = stream_.TransferNumber(size);
        if ((flags & MEMO_BLOB) == 0 && !Keep(sizeDiffers)) return false;
        if (mode_ == kCompareDefinition) {
            const uint32_t low = stream_.GetByte();
            const uint32_t stored = low | static_cast<uint32_t>(stream_.GetByte()) << 8;
            if (!Keep(((stored ^ flags) & ComparedMemoFlags()) != 0)) return false;
        } else {
            stream_.TransferNumber(flags);
        }
        if (Reading()) {
            if (size > kMaxMemoSize) RaiseInternalError(2505);
            memo.size = size;
            memo.flags = flags;
        }
        return true;
    }

    // The memo flags that change how stored content reads: a BLOB's chunks
    // begin with its length, a memo's do not; and where the table stores its
    // strings in the OEM set, the raw flag says whether a memo's content was
    // converted. The other bits are the declaration's own.
    uint32_t ComparedMemoFlags() {
        if (!oemKnown_) {
            oem_ = StoresOem(block_);
            oemKnown_ = true;
        }
        return MEMO_BLOB | (oem_ ? MEMO_RAW : 0);
    }

    bool Key(Drv_KCB& key, uint32_t position) {
        char* name = key.name;
        char* label = key.label;
        Minor(stream_.TransferString(name));
        if (Reading()) key.name = name;
        Minor(stream_.TransferString(label));
        if (Reading()) key.label = label;

        uint8_t flags = key.flags;
        if (mode_ == kCompareDefinition) {
            const uint8_t stored = stream_.GetByte();
            if (!Keep(((stored ^ flags) & ~kKeyFlagsIgnoredInComparison) != 0)) return false;
        } else {
            stream_.TransferByte(flags);
        }
        uint32_t componentCount = key.componentCount;
        if (!Keep(stream_.TransferNumber(componentCount))) return false;
        if (Reading()) {
            key.table = block_;
            key.number = position;
            key.flags = flags;
            key.components = AllocateZeroed<KeyComponent>(componentCount);
            key.componentCount = componentCount;
        }
        KeyComponent* components = key.components;
        for (uint32_t c = 0; c < componentCount; ++c) {
            if (!Component(components[c])) return false;
        }
        // Entries of a longer key could not be split off a page of their own
        // (entry_layout.h): the table's first adds would stop with an internal
        // error, so the stored key is refused as beyond the limits here, as a
        // declared one is at activation.
        if (Reading() && KeyEntryKeyLength(&key) > kLongestKeyEntryKey) RaiseInternalError(2502);
        return true;
    }

    bool Component(KeyComponent& component) {
        uint32_t fieldNumber = Reading() ? 0 : FieldPosition(block_, component.field);
        if (mode_ == kWriteDefinition && fieldNumber == UINT32_MAX) RaiseInternalError(2506);
        uint32_t descending = component.descending;
        if (!Keep(stream_.TransferNumber(fieldNumber))) return false;
        if (Reading()) {
            if (fieldNumber >= block_->fieldCount) RaiseInternalError(2504);
            component.field = &block_->fields[fieldNumber];
        }
        if (!Keep(stream_.TransferNumber(descending))) return false;
        if (Reading()) component.descending = descending;
        return true;
    }

    DefinitionStream stream_;
    Drv_FCB* block_;
    DefinitionMode mode_;
    uint32_t result_ = kDefinitionSame;
    bool oemKnown_ = false;
    bool oem_ = false;
    uint32_t fieldCount_ = 0;
    uint32_t memoCount_ = 0;
    uint32_t keyCount_ = 0;
};

}  // namespace

// ------------------------------------------------------------------ stream

DefinitionStream::DefinitionStream(Drv_FCB* owner, DefinitionMode mode)
    : owner_(owner), file_(owner->file), mode_(mode) {
    std::memcpy(table_, owner->tableNumber, kRawNumberLength);
    if (mode_ != kWriteDefinition) Load();
}

void DefinitionStream::PutByte(uint8_t byte) {
    if (position_ == kDefinitionBlockLength) Flush();
    buffer_[position_++] = byte;
}

uint8_t DefinitionStream::GetByte() {
    if (position_ == kDefinitionBlockLength) Load();
    return buffer_[position_++];
}

void DefinitionStream::Flush() {
    OwnedEntry block = NewDefinitionEntry(table_, static_cast<uint16_t>(blockNumber_), buffer_, position_);
    InsertEntry(*file_, block.release());
    position_ = 0;
    ++blockNumber_;
}

void DefinitionStream::Load() {
    std::memset(buffer_, 0, sizeof buffer_);
    if (blockNumber_ < kBlockNumbers) {
        uint8_t key[kDefinitionKeyLength];
        std::memcpy(key, table_, kRawNumberLength);
        key[kKindOffset] = kDefinitionKind;
        StoreLE16(key + 5, static_cast<uint16_t>(blockNumber_));
        const TreeEntry* found = FindExact(*file_, key, kDefinitionKeyLength);
        if (found != nullptr) {
            const uint32_t length = found->ValueLength();
            std::memcpy(buffer_, found->Value(),
                        length < kDefinitionBlockLength ? length : kDefinitionBlockLength);
        }
    }
    ++blockNumber_;
    position_ = 0;
}

bool DefinitionStream::TransferByte(uint8_t& value) {
    switch (mode_) {
        case kWriteDefinition:
            PutByte(value);
            return false;
        case kCompareDefinition:
            return GetByte() != value;
        case kReadDefinition:
            value = GetByte();
            return false;
    }
    return false;
}

bool DefinitionStream::TransferNumber(uint32_t& value) {
    if (mode_ == kWriteDefinition) {
        PutByte(static_cast<uint8_t>(value));
        PutByte(static_cast<uint8_t>(value >> 8));
        return false;
    }
    const uint32_t low = GetByte();
    const uint32_t stored = low | (static_cast<uint32_t>(GetByte()) << 8);
    if (mode_ == kCompareDefinition) return stored != value;
    value = stored;
    return false;
}

bool DefinitionStream::TransferString(char*& text) {
    if (mode_ == kWriteDefinition) {
        if (text == nullptr) {
            PutByte(0);
            PutByte(1);
        } else if (text[0] == '\0') {
            PutByte(0);
            PutByte(0);
        } else {
            for (const char* p = text; *p != '\0'; ++p) PutByte(static_cast<uint8_t>(*p));
            PutByte(0);
        }
        return false;
    }
    std::string stored;
    bool present = true;
    uint8_t byte = GetByte();
    if (byte != 0) {
        do {
            stored.push_back(static_cast<char>(byte));
            byte = GetByte();
        } while (byte != 0);
    } else {
        present = GetByte() == 0;
    }
    if (mode_ == kCompareDefinition) {
        if (present != (text != nullptr)) return true;
        return present && stored != text;
    }
    text = present ? NewText(stored) : nullptr;
    return false;
}

void DefinitionStream::Finish() {
    if (mode_ == kWriteDefinition) Flush();
}

// ------------------------------------------------------------------ traversal

uint32_t TransferDefinition(Drv_FCB* block, DefinitionMode mode) {
    if (mode != kReadDefinition) return Traversal(block, mode).Run();
    try {
        return Traversal(block, mode).Run();
    } catch (...) {
        // Never leave a half-read description behind: nothing may trust it.
        ReleaseDescription(block);
        block->recordLength = 0;
        throw;
    }
}

void ReleaseDescription(Drv_FCB* block) {
    Drv_KCB* keys = block->keys;
    for (uint32_t k = 0; k < block->keyCount; ++k) {
        Drv_KCB& key = keys[k];
        std::free(key.name);
        std::free(key.label);
        std::free(key.components);
        if (key.hostKey != nullptr) key.hostKey->keyBlock = nullptr;
    }
    FieldDesc* fields = block->fields;
    for (uint32_t f = 0; f < block->fieldCount; ++f) {
        FieldDesc& field = fields[f];
        std::free(field.name);
        std::free(field.label);
        std::free(field.secondText);
        if (IsStringType(field.type)) std::free(field.picture);
    }
    MemoDesc* memos = block->memos;
    for (uint32_t m = 0; m < block->memoCount; ++m) {
        MemoDesc& memo = memos[m];
        std::free(memo.name);
        std::free(memo.label);
        std::free(memo.buffer);
        if (memo.hostMemo != nullptr) {
            memo.hostMemo->buffer = nullptr;
            memo.hostMemo->descriptor = nullptr;
        }
    }
    std::free(keys);
    std::free(fields);
    std::free(memos);
    block->keys = nullptr;
    block->keyCount = 0;
    block->fields = nullptr;
    block->fieldCount = 0;
    block->memos = nullptr;
    block->memoCount = 0;
}

}  // namespace pwk
