// Key value encoding, the null-key test, the collation record and the OEM
// conversion of record images (the rules are in key_encoding.h).
#include "tables/key_encoding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "hvrunx/collation.h"
#include "platform/oem.h"
#include "storage/internal_error.h"

static_assert(pwk::kCollationTableSize == HOST_COLLATION_SIZE, "one collation table size");

namespace pwk {
namespace {

// A field of a record image that lies outside the record.
constexpr int32_t kErrorFieldOutsideRecord = 2520;
// A stored collation record whose value is not 1153 bytes.
constexpr int32_t kErrorCollationRecordLength = 2521;

bool IsOem(const Drv_FCB* table) { return (table->attributes & ATTR_OEM) != 0; }

// The offset of the field's bytes in a record image of recordLength bytes,
// which they lie inside.
uint32_t CheckedOffset(const FieldDesc& field, uint32_t recordLength) {
    const uint32_t offset = field.offset;
    if (uint64_t{offset} + field.size > recordLength) RaiseInternalError(kErrorFieldOutsideRecord);
    return offset;
}

// The content length of a length-prefixed string of size bytes at bytes: its
// length byte, but never more than the size - 1 bytes the field holds after it.
uint32_t PrefixedLength(const uint8_t* bytes, uint32_t size) {
    return size == 0 ? 0 : std::min<uint32_t>(bytes[0], size - 1);
}

// The elements of a string field: its element count when its element size
// cuts the field into exactly that many, else one (a description that does
// not add up is converted as one string, never beyond the field).
uint32_t ElementCount(const FieldDesc& field) {
    const uint32_t count = field.elementCount;
    const uint32_t element = field.extra.elementSize;
    return count > 1 && element != 0 && uint64_t{count} * element == field.size ? count : 1;
}

// The number of bytes before the first zero, at most size.
uint32_t TerminatedLength(const uint8_t* bytes, uint32_t size) {
    const void* zero = std::memchr(bytes, 0, size);
    return zero != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - bytes) : size;
}

void Reverse(uint8_t* out, const uint8_t* in, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) out[i] = in[size - 1 - i];
}

void StringStep(const Drv_FCB* table, const Drv_KCB* key, uint8_t* out, uint32_t size) {
    uint8_t* collation = table->collationBuffer;
    if ((key->flags & KEY_NOCASE) != 0) Hol$isfxlower(out, size, collation);
    Hol$isfxconvert(out, size, IsOem(table) ? 1 : 0, collation);
}

// Encodes one component of size bytes from in into out.
void EncodeComponent(const Drv_FCB* table, const Drv_KCB* key, const KeyComponent& component, uint8_t* out,
                     const uint8_t* in) {
    const FieldDesc& field = *component.field;
    const uint32_t size = field.size;
    bool negative = false;  // a negative real or decimal: the complement rule reverses
    switch (field.type) {
        case FIELD_SHORT:
        case FIELD_LONG:
            Reverse(out, in, size);
            if (size != 0) out[0] ^= 0x80;
            break;
        case FIELD_USHORT:
        case FIELD_ULONG:
        case FIELD_DATE:
        case FIELD_TIME:
            Reverse(out, in, size);
            break;
        case FIELD_REAL4:
        case FIELD_REAL8:
            Reverse(out, in, size);
            if (size != 0) {
                negative = (out[0] & 0x80) != 0;
                if (!negative) out[0] |= 0x80;
            }
            break;
        case FIELD_DECIMAL:
            std::memcpy(out, in, size);
            if (size != 0) {
                negative = (out[0] & 0xF0) != 0;
                out[0] = static_cast<uint8_t>((out[0] & 0x0F) ^ 0x80);
            }
            break;
        case FIELD_STRING:
        case FIELD_GROUP:
            std::memcpy(out, in, size);
            StringStep(table, key, out, size);
            break;
        case FIELD_CSTRING: {
            const uint32_t length = TerminatedLength(in, size);
            std::memcpy(out, in, length);
            std::memset(out + length, 0, size - length);
            StringStep(table, key, out, size);
            break;
        }
        case FIELD_PSTRING: {
            const uint32_t length = PrefixedLength(in, size);
            std::memcpy(out, in + 1, length);
            std::memset(out + length, 0, size - length);
            StringStep(table, key, out, size);
            break;
        }
        default:
            std::memcpy(out, in, size);
            break;
    }
    if ((component.descending != 0) != negative)
        for (uint32_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(0xFF - out[i]);
}

bool IsBlank(const FieldDesc& field, const uint8_t* bytes) {
    const uint32_t size = field.size;
    switch (field.type) {
        case FIELD_STRING:
        case FIELD_GROUP:
            return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == ' '; });
        case FIELD_CSTRING:
        case FIELD_PSTRING:
            return size == 0 || bytes[0] == 0;
        default:
            return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
    }
}

uint8_t* CollationBuffer(Drv_FCB* table) {
    if (table->collationBuffer == nullptr) {
        auto* buffer = static_cast<uint8_t*>(std::malloc(kCollationTableSize));
        if (buffer == nullptr) throw std::bad_alloc();
        table->collationBuffer = buffer;
    }
    return table->collationBuffer;
}

}  // namespace

uint32_t KeyComponentBytes(const Drv_KCB* key) {
    uint32_t total = 0;
    const KeyComponent* components = key->components;
    for (uint32_t i = 0; i < key->componentCount; ++i) total += components[i].field->size;
    return total;
}

void EncodeKey(const Drv_FCB* table, const Drv_KCB* key, uint8_t* output, const uint8_t* image) {
    const KeyComponent* components = key->components;
    for (uint32_t i = 0; i < key->componentCount; ++i) {
        const FieldDesc& field = *components[i].field;
        EncodeComponent(table, key, components[i], output, image + CheckedOffset(field, table->recordLength));
        output += field.size;
    }
}

uint32_t KeyEntryKeyLength(const Drv_KCB* key) {
    const bool duplicates = (key->flags & KEY_DUPLICATES) != 0;
    return 5 + KeyComponentBytes(key) + (duplicates ? 4 : 0);
}

TreeEntry* BuildKeyEntry(const Drv_FCB* table, const Drv_KCB* key, const uint8_t* image) {
    // Unique: the record number is the 4-byte value; duplicates: it ends the key.
    const uint32_t keyLength = KeyEntryKeyLength(key);
    const bool duplicates = (key->flags & KEY_DUPLICATES) != 0;
    std::unique_ptr<TreeEntry, void (*)(TreeEntry*)> entry(
        duplicates ? NewEntry(keyLength, 0) : NewEntry(keyLength, 4), FreeEntry);
    uint8_t* bytes = entry->Key();
    std::memcpy(bytes, table->tableNumber, 4);
    bytes[4] = static_cast<uint8_t>(key->kind);
    if (image != nullptr) EncodeKey(table, key, bytes + 5, image);
    return entry.release();
}

bool IsNullKey(const Drv_KCB* key, const uint8_t* image) {
    if ((key->flags & KEY_EXCLUDE_NULL) == 0) return false;
    const uint32_t recordLength = key->table->recordLength;
    const KeyComponent* components = key->components;
    for (uint32_t i = 0; i < key->componentCount; ++i) {
        const FieldDesc& field = *components[i].field;
        if (!IsBlank(field, image + CheckedOffset(field, recordLength))) return false;
    }
    return true;
}

void StoreCollation(Drv_FCB* table, TreeEntry* record) {
    if (record->ValueLength() != kCollationRecordValueLength) RaiseInternalError(kErrorCollationRecordLength);
    uint8_t* buffer = CollationBuffer(table);
    Hol$AccessColSeqInfo(buffer, HOST_COLSEQ_CURRENT);
    uint8_t* value = record->Value();
    value[0] = IsOem(table) ? 1 : 0;
    std::memcpy(value + 1, buffer, kCollationTableSize);
}

void LoadCollation(Drv_FCB* table, const TreeEntry* record) {
    if (record->ValueLength() != kCollationRecordValueLength) RaiseInternalError(kErrorCollationRecordLength);
    const uint8_t* value = record->Value();
    std::memcpy(CollationBuffer(table), value + 1, kCollationTableSize);
    if (value[0] != 0)
        table->attributes = static_cast<uint8_t>(table->attributes | ATTR_OEM);
    else
        table->attributes = static_cast<uint8_t>(table->attributes & ~ATTR_OEM);
}

void ConvertRecordStrings(const Drv_FCB* table, uint8_t* image, int direction) {
    if (!IsOem(table)) return;
    auto convert = [direction](uint8_t* bytes, uint32_t length) {
        char* text = reinterpret_cast<char*>(bytes);
        if (direction == 1)
            os::AnsiToOemBuffer(text, text, length);
        else
            os::OemToAnsiBuffer(text, text, length);
    };
    const FieldDesc* fields = table->fields;
    for (uint32_t i = 0; i < table->fieldCount; ++i) {
        const FieldDesc& field = fields[i];
        if (field.overlaid != 0) continue;
        const uint8_t type = field.type;
        if (type != FIELD_STRING && type != FIELD_CSTRING && type != FIELD_PSTRING) continue;
        uint8_t* bytes = image + CheckedOffset(field, table->recordLength);
        // An array holds its elements one after another, each a string of its
        // own with its own terminator or length byte.
        const uint32_t count = ElementCount(field);
        const uint32_t size = field.size / count;
        for (uint32_t e = 0; e < count; ++e, bytes += size) {
            if (type == FIELD_STRING)
                convert(bytes, size);
            else if (type == FIELD_CSTRING)
                convert(bytes, TerminatedLength(bytes, size));
            else
                convert(bytes + 1, PrefixedLength(bytes, size));
        }
    }
}

}  // namespace pwk
