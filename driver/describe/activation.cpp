/*
 * Turns the host's declaration of a file into a heap block with field, key and memo arrays, and
 * tears it down again. ActivateFile hangs a zeroed block on the HostFile and runs Describe, which
 * fills texts, fields, keys and memos in that order, because keys refer to the finished field
 * array. Each array is attached to the block before it is filled, so after an error at any point
 * DeactivateFile can release whatever exists. The host's key and memo records point into these
 * arrays, which therefore must not move while the block lives.
 */
#include "describe/activation.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "blocks/operations.h"
#include "boundary/heap_text.h"
#include "hvrunx/class_descriptor.h"
#include "tables/block_memory.h"
#include "tables/entry_layout.h"
#include "tables/key_encoding.h"
#include "tables/table_definition.h"
#include "tables/table_open.h"

namespace pwk {

namespace {

// The enclosing overlay states of the groups around the current field: one
// static area, reset at the start of each activation.
struct OverlayStack {
    uint8_t states[kMaxGroupDepth];
    int depth;
};
OverlayStack overlayStack;

constexpr int kMaxDimensions = 21;  // the host descriptor's dimension slots

bool IsStringType(uint8_t type) {
    return type == FIELD_STRING || type == FIELD_CSTRING || type == FIELD_PSTRING;
}

// Element count and size of a field; false when the dimensions do not describe
// a field (too many of them, or a size beyond 32 bits).
bool FieldExtent(const HostFieldDescriptor& host, uint32_t* elementCount, uint32_t* size) {
    int dimensions = host.dimensionCount;
    if (dimensions > kMaxDimensions) return false;
    // The count starts at 1, so a field without dimensions is one element. Dimensions 3 and 5 with
    // an element size of 4 give 15 elements and 60 bytes; a dimension of 0 gives 0 for both.
    uint64_t count = 1;
    for (int d = 0; d < dimensions; ++d) {
        count *= host.dimensions[d];
        // Checked after each factor, so the running count never carries more than 32 bits into the
        // next multiplication.
        if (count > UINT32_MAX) return false;
    }
    uint64_t bytes = count * host.elementSize;
    if (bytes > UINT32_MAX) return false;
    *elementCount = static_cast<uint32_t>(count);
    *size = static_cast<uint32_t>(bytes);
    return true;
}

// The smallest 1-based field number j <= i whose offset equals `offset`.
uint32_t FirstFieldAtOffset(const class_descriptor& descriptor, int32_t i, uint32_t offset) {
    for (int32_t j = 1; j < i; ++j) {
        const HostFieldDescriptor* other = descriptor.FieldDesc(j);
        if (other != nullptr && other->offset == offset) return static_cast<uint32_t>(j);
    }
    return static_cast<uint32_t>(i);
}

// Descriptor 0 is the record itself and fields are numbered from 1, so field i lands in fields[i -
// 1]. One pass in declaration order decides which fields overlay earlier storage, by comparing
// each with the field before it and with the groups around it.
int32_t DescribeFields(Drv_FCB* block, const HostFile* file) {
    ClassDesc descriptor(file->recordType, 0);
    if (!descriptor.Valid()) return ERR_BAD_DECLARATION;
    const int32_t fieldCount = descriptor.NFields();
    if (fieldCount < 0) return ERR_BAD_DECLARATION;
    FieldDesc* fields = AllocateZeroed<FieldDesc>(static_cast<uint32_t>(fieldCount));
    // Attached at once, so that a failure part-way releases what was filled.
    block->fields = fields;
    block->fieldCount = static_cast<uint32_t>(fieldCount);

    const HostFieldDescriptor* record = descriptor.FieldDesc(0);
    if (record == nullptr || record->type != FIELD_GROUP) return ERR_BAD_DECLARATION;

    overlayStack.depth = 0;
    uint32_t previousOffset = 0;
    int previousLevel = 0;
    uint8_t enclosingOverlay = 0;
    // Example: field 1 at offset 0, level 1 has its own storage. Field 2, a group at offset 0,
    // level 1, does not advance, so it is overlaid with firstAtOffset 1. Field 3 inside it at
    // level 2 inherits the overlay. Field 4 at offset 4, level 1 leaves the group, restores state
    // 0 and has its own storage again.
    for (int32_t i = 1; i <= fieldCount; ++i) {
        const HostFieldDescriptor* host = descriptor.FieldDesc(i);
        if (host == nullptr) return ERR_BAD_DECLARATION;
        FieldDesc& field = fields[i - 1];
        uint32_t elementCount = 0;
        uint32_t size = 0;
        if (!FieldExtent(*host, &elementCount, &size)) return ERR_BAD_DECLARATION;
        const uint8_t type = host->type;
        const uint32_t offset = host->offset;
        const int level = host->level;

        field.name = NewHeapText(descriptor.FIELDNAME(i), -1);
        field.label = NewHeapText(descriptor.FIELDLABEL(i), -1);
        // The comment text is a heap copy that is released here; the block keeps only whether
        // there was any.
        char* comment = descriptor.FieldComment(i);
        field.noComment = (comment == nullptr || comment[0] == '\0') ? 1 : 0;
        std::free(comment);
        field.type = type;
        field.offset = offset;
        field.elementCount = elementCount;
        field.size = size;

        // Leaving groups: each level left restores the overlay state around it.
        for (int left = level; left < previousLevel && overlayStack.depth > 0; ++left) {
            enclosingOverlay = overlayStack.states[--overlayStack.depth];
        }
        uint32_t overlaid;
        if (enclosingOverlay == 1) {
            overlaid = 1;
        } else if (offset > previousOffset || level > previousLevel) {
            // The first member of a group starts at the group's own offset, so a deeper level
            // counts as new storage even though the offset has not grown.
            overlaid = 0;
        } else {
            // The first field has nothing before it to overlay, even at offset 0 and level 0.
            overlaid = i > 1 ? 1 : 0;
        }
        field.overlaid = overlaid;
        // Only the outermost overlaying field records what it overlays; members of an overlaid
        // group keep 0 here.
        if (overlaid == 1 && enclosingOverlay == 0)
            field.firstAtOffset = FirstFieldAtOffset(descriptor, i, offset);
        if (type == FIELD_GROUP) {
            if (overlayStack.depth == kMaxGroupDepth) return ERR_BAD_DECLARATION;
            // The state outside the group is saved and the group's own state becomes the one its
            // members inherit. The depth check above keeps the push inside the array.
            overlayStack.states[overlayStack.depth++] = enclosingOverlay;
            enclosingOverlay = static_cast<uint8_t>(overlaid);
        }
        previousOffset = offset;
        previousLevel = level;
        // Zero-based, unlike the host's numbering; the key properties add 1 when they answer it.
        field.number = static_cast<uint32_t>(i - 1);
        field.secondText = NewHeapTextBounded(host->secondText, sizeof host->secondText);

        // The element size is taken as declared rather than as size / element
        // count, which a dimension of 0 would turn into a division by zero.
        if (type == FIELD_GROUP) {
            field.groupAttribute = host->groupAttribute;
        } else if (type >= FIELD_BYTE && type <= FIELD_REAL8) {
            // Fixed-size types: the extent above describes them fully.
        } else if (type == FIELD_DECIMAL) {
            field.extra.decimal.digits = host->digits;
            field.extra.decimal.elementSize = static_cast<uint8_t>(host->elementSize);
        } else if (IsStringType(type)) {
            field.extra.elementSize = host->elementSize;
            field.picture = NewHeapTextBounded(host->picture, sizeof host->picture);
        } else if (overlaid == 0) {
            // An unsupported type is an error only where the field has its own storage; in an
            // overlay it is accepted without type details.
            return ERR_BAD_FIELD_TYPE;
        }
    }
    return 0;
}

// The masked bits are copied untranslated, so these host bits must have the same values as the key
// flags read later. An index declared without components is marked dynamic as well.
uint8_t KeyFlags(uint32_t hostFlags, uint8_t componentCount) {
    uint8_t flags = static_cast<uint8_t>(hostFlags & (HOSTKEY_DUPLICATES | HOSTKEY_EXCLUDE_NULL |
                                                      HOSTKEY_NOCASE | HOSTKEY_FLAG8 | HOSTKEY_FLAG10));
    if ((hostFlags & HOSTKEY_INDEX) != 0) {
        flags |= KEY_INDEX;
        if (componentCount == 0) flags |= KEY_DYNAMIC_INDEX;
    }
    return flags;
}

int32_t DescribeKey(Drv_FCB* block, Drv_KCB& key, HostKey* host, uint32_t number) {
    key.table = block;
    key.hostKey = host;
    host->keyBlock = &key;
    key.name = NewHeapText(host->nameText, host->nameLength);
    key.label = NewHeapText(host->labelText, host->labelLength);
    key.number = number;
    const uint8_t count = host->componentCount;
    key.flags = KeyFlags(host->flags, count);
    key.componentCount = count;
    // A key without components is valid and keeps a null component list.
    if (count == 0) return 0;
    const int32_t* numbers = host->components;
    if (numbers == nullptr) return ERR_BAD_DECLARATION;
    KeyComponent* components = AllocateZeroed<KeyComponent>(count);
    key.components = components;
    // Every component is filled; the first error ends the activation after
    // this key.
    int32_t error = 0;
    for (uint32_t c = 0; c < count; ++c) {
        // The sign gives the direction and the magnitude the field: -3 means field 3, fields[2],
        // descending. The 64-bit type lets even the smallest 32-bit number be negated without
        // overflow.
        const int64_t n = numbers[c];
        const int64_t fieldNumber = n < 0 ? -n : n;
        components[c].descending = n < 0 ? 1 : 0;
        if (fieldNumber < 1 || fieldNumber > block->fieldCount) {
            error = ERR_BAD_DECLARATION;
            // The component's field stays null, which is why the entry length below is computed
            // only when no error was found.
            continue;
        }
        FieldDesc* field = &block->fields[fieldNumber - 1];
        components[c].field = field;
        if (field->elementCount > 1) error = ERR_BAD_DECLARATION;
    }
    // A key whose entries could not be split would make the table unusable
    // at its first adds (entry_layout.h): refused before anything is stored.
    if (error == 0 && KeyEntryKeyLength(&key) > kLongestKeyEntryKey) error = ERR_DECLARATION;
    return error;
}

int32_t DescribeKeys(Drv_FCB* block, const HostFile* file) {
    HostKey* const* hostKeys = file->keys;
    // A null list counts as no keys, whatever keyCount says.
    const uint32_t count = hostKeys != nullptr ? file->keyCount : 0;
    if (count > kMaxKeys) return ERR_DECLARATION;
    Drv_KCB* keys = AllocateZeroed<Drv_KCB>(count);
    block->keys = keys;
    // Set before the loop, so the count also covers entries not reached after an error; those are
    // still zeroed.
    block->keyCount = count;
    for (uint32_t k = 0; k < count; ++k) {
        if (hostKeys[k] == nullptr) return ERR_BAD_DECLARATION;
        int32_t error = DescribeKey(block, keys[k], hostKeys[k], k);
        if (error != 0) return error;
    }
    return 0;
}

// The buffer is allocated before the host's record is changed, so a failed allocation leaves no
// half-made link there. A memo of size 0 gets a null buffer on both sides.
int32_t DescribeMemo(MemoDesc& memo, HostMemo* host) {
    const uint32_t size = host->size;
    if (size > kMaxMemoSize) return ERR_DECLARATION;
    memo.hostMemo = host;
    memo.name = NewHeapText(host->nameText, host->nameLength);
    memo.label = NewHeapText(host->labelText, host->labelLength);
    memo.flags = host->flags;
    memo.size = size;
    uint8_t* buffer = nullptr;
    if (size > 0) {
        buffer = static_cast<uint8_t*>(std::malloc(size));
        // ActivateFile catches this and answers ERR_NO_MEMORY.
        if (buffer == nullptr) throw std::bad_alloc();
        std::memset(buffer, ' ', size);
    }
    memo.buffer = buffer;
    host->buffer = buffer;
    host->descriptor = &memo;
    return 0;
}

int32_t DescribeMemos(Drv_FCB* block, const HostFile* file) {
    HostMemo* const* hostMemos = file->memos;
    const uint32_t count = hostMemos != nullptr ? file->memoCount : 0;
    MemoDesc* memos = AllocateZeroed<MemoDesc>(count);
    block->memos = memos;
    block->memoCount = count;
    for (uint32_t m = 0; m < count; ++m) {
        if (hostMemos[m] == nullptr) return ERR_BAD_DECLARATION;
        int32_t error = DescribeMemo(memos[m], hostMemos[m]);
        if (error != 0) return error;
    }
    return 0;
}

int32_t Describe(Drv_FCB* block, HostFile* file, const void* registration) {
    if (file->recordLength > kMaxRecordLength) return ERR_DECLARATION;
    block->fileName = NewHeapText(file->nameText, file->nameLength);
    block->ownerText = NewHeapText(file->ownerText, file->ownerLength);
    block->optionsText = NewHeapText(file->optionsText, file->optionsLength);
    block->hostFile = file;
    block->recordBuffer = file->recordBuffer;
    block->recordLength = file->recordLength;
    if (registration != nullptr) block->registration = registration;
    // Host flag bits 1 to 6 become attribute bits 0 to 5: flags 0x0A give attributes 0x05.
    block->attributes = static_cast<uint8_t>((file->flags >> 1) & 0x3F);
    // Fields come first because DescribeKey checks component numbers against fieldCount and points
    // into the field array.
    int32_t error = DescribeFields(block, file);
    if (error == 0) error = DescribeKeys(block, file);
    if (error == 0) error = DescribeMemos(block, file);
    return error;
}

}  // namespace

int32_t ActivateFile(HostFile* file, const void* registration) {
    int32_t error = 0;
    // Zeroed memory matters: a partly described block is released through the same path as a
    // complete one, and whatever was not reached must read as null or 0.
    Drv_FCB* block = static_cast<Drv_FCB*>(std::calloc(1, sizeof(Drv_FCB)));
    if (block == nullptr) {
        error = ERR_NO_MEMORY;
    } else {
        // Linked before the description starts, since DeactivateFile finds the block through the
        // HostFile.
        file->block = block;
        try {
            error = Describe(block, file, registration);
        } catch (const std::bad_alloc&) {
            error = ERR_NO_MEMORY;
        }
        // After a failed description the host therefore gets Hol$deactivate_drv first and
        // Hol$activate_drv after it.
        if (error != 0) DeactivateFile(file);
    }
    Hol$activate_drv(file, 0, 1, 1, 1, 1, 1);
    return error;
}

int32_t DeactivateFile(HostFile* file) {
    Drv_FCB* block = file->block;
    if (block != nullptr) {
        // A table still open (an open abandoned by an internal error, a block
        // the host lets go without a close) must release its share of the file.
        // Deactivation runs outside the trap: a close that fails inside still
        // frees the block.
        try {
            // Closing comes before any release, while the block's texts, fields and keys still
            // exist.
            CloseTable(block);
        } catch (...) {
        }
        // Activation fills only the file name, owner and options; the other texts are null unless
        // something set them later.
        FreeHeapText(block->fileName);
        FreeHeapText(block->secondName);
        FreeHeapText(block->ownerText);
        FreeHeapText(block->optionsText);
        FreeHeapText(block->traceFileName);
        FreeHeapText(block->remoteText);
        FreeHeapText(block->deferredText1);
        FreeHeapText(block->deferredText2);
        ReleaseDescription(block);
        std::free(block);
        // With the link cleared, a second deactivation skips the release and only notifies the
        // host.
        file->block = nullptr;
    }
    Hol$deactivate_drv(file);
    return 0;
}

}  // namespace pwk
