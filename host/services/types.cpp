// Type descriptors: clearing records and queues, and the class descriptor
// services that describe a record type's fields.
//
// Hol$CLEAR fills each field that has storage of its own by the host's fill
// rules; fields that lie over an earlier field (overlays, and everything inside
// an overlaid group) are left alone, so that a later overlay cannot undo an
// earlier field's value. The overlay rule is the one the driver's activation
// applies to the same descriptors: a field is overlaid inside an overlaid
// group, or when it starts at or before the previous field's offset at the same
// or an outer level. The fill rules are stated with Hol$CLEAR in services.h.
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host_process.h"

using namespace hvrunx;

namespace {

uint32_t ElementCount(const HostFieldDescriptor& field) {
    int count = field.dimensionCount;
    if (count <= 0) return 1;
    if (count > 21) count = 21;
    uint64_t product = 1;
    for (int i = 0; i < count; ++i) {
        uint32_t dimension = field.dimensions[i];
        product *= dimension;
        if (product > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<uint32_t>(product);
}

template <class T>
void Store(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

template <class T>
void StoreLimit(uint8_t* at, uint32_t size, int32_t fill) {
    if (size < sizeof(T)) return;
    Store<T>(at, fill < 0 ? std::numeric_limits<T>::lowest() : std::numeric_limits<T>::max());
}

// A packed decimal of size bytes: the high nibble of the first byte is the
// sign (0 positive, 0xF negative), the remaining nibbles the digits, those in
// front of the declared digit count zero.
void StoreDecimalLimit(uint8_t* at, uint32_t size, uint8_t digits, bool negative) {
    if (size == 0) return;
    uint32_t nibbles = size * 2 - 1;
    uint32_t used = digits == 0 || digits > nibbles ? nibbles : digits;
    std::memset(at, 0, size);
    for (uint32_t n = nibbles - used; n < nibbles; ++n) {
        uint32_t nibble = n + 1;  // position 0 is the sign
        at[nibble / 2] |= static_cast<uint8_t>(nibble % 2 ? 0x09 : 0x90);
    }
    if (negative) at[0] |= 0xF0;
}

void ClearElement(uint8_t* at, const HostFieldDescriptor& field, uint32_t size, int32_t fill) {
    uint8_t type = field.type;
    if (fill != 0 && fill != -1 && fill != 1) {
        std::memset(at, fill & 0xFF, size);
        return;
    }
    if (fill == 0) {
        std::memset(at, type == FIELD_STRING ? ' ' : 0, size);
        return;
    }
    bool lowest = fill < 0;
    std::memset(at, lowest ? 0x00 : 0xFF, size);
    switch (type) {
        case FIELD_BYTE:
        case FIELD_USHORT:
        case FIELD_ULONG:
        case FIELD_DATE:
        case FIELD_TIME:
            // Unsigned: the byte fill above is already 0 or all ones.
            break;
        case FIELD_SHORT:
            StoreLimit<int16_t>(at, size, fill);
            break;
        case FIELD_LONG:
            StoreLimit<int32_t>(at, size, fill);
            break;
        case FIELD_REAL4:
            StoreLimit<float>(at, size, fill);
            break;
        case FIELD_REAL8:
            StoreLimit<double>(at, size, fill);
            break;
        case FIELD_DECIMAL:
            StoreDecimalLimit(at, size, field.digits, lowest);
            break;
        case FIELD_PSTRING:
            if (!lowest && size > 0) at[0] = static_cast<uint8_t>(size - 1 > 255 ? 255 : size - 1);
            break;
        default:
            break;
    }
}

void ClearRecord(uint8_t* record, const HostTypeDescriptor* type, int32_t fill) {
    if (type->fields == nullptr) return;
    const HostFieldDescriptor& whole = type->fields[0];
    uint64_t limit = static_cast<uint64_t>(whole.elementSize) * ElementCount(whole);
    uint32_t previousOffset = 0;
    uint8_t previousLevel = 0;
    bool enclosingOverlay = false;
    std::vector<bool> groups;  // the enclosing overlay state of each open group
    for (uint32_t i = 1; i <= type->fieldCount; ++i) {
        const HostFieldDescriptor& field = type->fields[i];
        uint32_t offset = field.offset;
        uint8_t level = field.level;
        for (int drop = previousLevel - level; drop > 0 && !groups.empty(); --drop) {
            enclosingOverlay = groups.back();
            groups.pop_back();
        }
        bool overlaid = enclosingOverlay || (!(offset > previousOffset || level > previousLevel) && i > 1);
        previousOffset = offset;
        previousLevel = level;
        if (field.type == FIELD_GROUP) {
            groups.push_back(enclosingOverlay);
            enclosingOverlay = overlaid;
            continue;
        }
        if (overlaid) continue;
        uint32_t elementSize = field.elementSize;
        uint32_t count = ElementCount(field);
        if (offset + static_cast<uint64_t>(elementSize) * count > limit) continue;
        for (uint32_t e = 0; e < count; ++e) {
            ClearElement(record + offset + static_cast<uint64_t>(e) * elementSize, field, elementSize, fill);
        }
    }
}

// A queue item: the link, then the item's bytes at a suitably aligned offset.
struct QueueItem {
    QueueItem* next;
};
constexpr size_t kItemHeader = (sizeof(QueueItem) + alignof(std::max_align_t) - 1) /
                               alignof(std::max_align_t) * alignof(std::max_align_t);

uint8_t* ItemData(void* item) { return static_cast<uint8_t*>(item) + kItemHeader; }

void FreeItems(HostQueue* queue) {
    auto* item = static_cast<QueueItem*>(queue->first);
    while (item != nullptr) {
        QueueItem* next = item->next;
        std::free(item);
        item = next;
    }
    queue->first = nullptr;
    queue->last = nullptr;
    queue->count = 0;
}

// What a class descriptor handle holds: the type, and the names cut to their
// inline field width so that a descriptor without a terminator is still read
// safely.
struct ClassHandle {
    const HostTypeDescriptor* type;
    std::vector<std::string> names;
};

ClassHandle* HandleOf(void* handle) { return static_cast<ClassHandle*>(handle); }

bool InRange(const ClassHandle* handle, int32_t i) {
    return handle != nullptr && i >= 0 && static_cast<uint32_t>(i) <= handle->type->fieldCount;
}

}  // namespace

extern "C" HVRUNX_API void Hol$CLEAR(void* target, const HostTypeDescriptor* type, int32_t fill) {
    Guarded([&] {
        if (target == nullptr || type == nullptr) return;
        if (type->kind == HOST_TYPE_RECORD) {
            ClearRecord(static_cast<uint8_t*>(target), type, fill);
        } else if (type->kind == HOST_TYPE_QUEUE) {
            auto* queue = static_cast<HostQueue*>(target);
            FreeItems(queue);
            queue->type = type;
        }
    });
}

extern "C" HVRUNX_API void Hol$FREEqueue(HostQueue* queue) {
    Guarded([&] {
        if (queue != nullptr) FreeItems(queue);
    });
}

extern "C" HVRUNX_API void* HvHost_QueueAppend(HostQueue* queue, const void* item) {
    return Guarded(static_cast<void*>(nullptr), [&]() -> void* {
        if (queue == nullptr || queue->type == nullptr) return nullptr;
        uint32_t size = queue->type->itemSize;
        auto* added = static_cast<QueueItem*>(std::calloc(1, kItemHeader + size));
        if (added == nullptr) return nullptr;
        if (item != nullptr && size > 0) std::memcpy(ItemData(added), item, size);
        if (queue->last != nullptr) {
            static_cast<QueueItem*>(queue->last)->next = added;
        } else {
            queue->first = added;
        }
        queue->last = added;
        ++queue->count;
        return ItemData(added);
    });
}

extern "C" HVRUNX_API void* HvHost_QueueItem(const HostQueue* queue, uint32_t i) {
    return Guarded(static_cast<void*>(nullptr), [&]() -> void* {
        if (queue == nullptr) return nullptr;
        auto* item = static_cast<QueueItem*>(queue->first);
        for (; item != nullptr && i > 0; --i) item = item->next;
        return item != nullptr ? ItemData(item) : nullptr;
    });
}

// Only a record type descriptor has a class descriptor; flags are not used.
extern "C" HVRUNX_API void* Hol$ClassOpen(const void* recordType, int32_t) {
    return Guarded(static_cast<void*>(nullptr), [&]() -> void* {
        const auto* type = static_cast<const HostTypeDescriptor*>(recordType);
        if (type == nullptr || type->kind != HOST_TYPE_RECORD || type->fields == nullptr) return nullptr;
        auto* handle = new ClassHandle{type, {}};
        handle->names.reserve(type->fieldCount + 1);
        for (uint32_t i = 0; i <= type->fieldCount; ++i) {
            const char* name = type->fields[i].name;
            handle->names.emplace_back(name, strnlen(name, sizeof type->fields[i].name));
        }
        return handle;
    });
}

extern "C" HVRUNX_API void Hol$ClassClose(void* handle) { delete HandleOf(handle); }

extern "C" HVRUNX_API int32_t Hol$ClassFieldCount(void* handle) {
    return handle != nullptr ? static_cast<int32_t>(HandleOf(handle)->type->fieldCount) : 0;
}

extern "C" HVRUNX_API const HostFieldDescriptor* Hol$ClassFieldDesc(void* handle, int32_t i) {
    return InRange(HandleOf(handle), i) ? &HandleOf(handle)->type->fields[i] : nullptr;
}

extern "C" HVRUNX_API const char* Hol$ClassFieldName(void* handle, int32_t i) {
    return InRange(HandleOf(handle), i) ? HandleOf(handle)->names[i].c_str() : kEmptyText;
}

// A field without a label of its own is labelled with its name.
extern "C" HVRUNX_API const char* Hol$ClassFieldLabel(void* handle, int32_t i) {
    ClassHandle* class_ = HandleOf(handle);
    if (!InRange(class_, i)) return kEmptyText;
    const char* const* labels = class_->type->labels;
    if (labels != nullptr && labels[i] != nullptr) return labels[i];
    return class_->names[i].c_str();
}

extern "C" HVRUNX_API char* Hol$ClassFieldComment(void* handle, int32_t i) {
    ClassHandle* class_ = HandleOf(handle);
    if (!InRange(class_, i)) return nullptr;
    const char* const* comments = class_->type->comments;
    if (comments == nullptr || comments[i] == nullptr) return nullptr;
    return _drv_MakeCSTRING(comments[i], -1);
}
