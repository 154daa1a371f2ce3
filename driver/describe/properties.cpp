#include "describe/properties.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "blocks/operations.h"
#include "boundary/heap_text.h"
#include "boundary/tracing.h"
#include "hvrunx/name_services.h"
#include "hvrunx/services.h"
#include "storage/pwk_file.h"

namespace pwk {

namespace {

// The numbers, grouped by what they describe.
enum : int32_t {
    // The table.
    kKeyInUse = 29440,
    kLogout = 29441,
    kTraceAppend = 29442,
    kTraceLog = 29443,
    kStateBit10 = 29444,
    kStateBit12 = 29445,
    kProgress = 29446,
    kAlwaysZero = 29447,
    kDriverName = 29453,
    kCapability24 = 29454,
    kKeyCount = 29455,
    kBlobCount = 29456,
    kMemoCount = 29457,
    kFieldCount = 29458,  // also a field's count of fields
    kAttribute0 = 29459,
    kOptions = 29460,
    kOwner = 29461,
    kName = 29462,    // also of a field, a memo and a key
    kSecond = 29463,  // also of a field, a memo and a key
    kOem = 29464,
    kAttribute2 = 29465,
    kTraceDetails = 29481,
    kCapability22 = 29508,
    kRemoteDriver = 29510,
    kFileSize = 29511,
    kSupportedOperation = 29512,
    kSupportedType = 29513,
    kAttribute3 = 31893,
    kAttribute1 = 31942,
    // A field.
    kDigits = 29474,
    kElements = 29475,
    kOverlays = 29476,
    kTypeName = 31745,  // also of a key
    kSize = 31929,      // also of a memo
    kHostKey = 31851,
    // A memo.
    kRaw = 29473,
    kContents = 31935,
    kContentsToo = 31744,
    // A key.
    kComponentCount = 29466,
    kIndexOrDuplicates = 29467,
    kExcludeNull = 29468,
    kNoCase = 29469,
    kKeyFlag10 = 29470,
    kComponentField = 29471,
    kComponentAscending = 29472,
};

constexpr int32_t kDescriptionNumbers[] = {
    kKeyInUse,
    kLogout,
    kTraceAppend,
    kTraceLog,
    kStateBit10,
    kStateBit12,
    kProgress,
    kAlwaysZero,
    kDriverName,
    kCapability24,
    kKeyCount,
    kBlobCount,
    kMemoCount,
    kFieldCount,
    kAttribute0,
    kOptions,
    kOwner,
    kName,
    kSecond,
    kOem,
    kAttribute2,
    kTraceDetails,
    kCapability22,
    kRemoteDriver,
    kFileSize,
    kSupportedOperation,
    kSupportedType,
    kAttribute3,
    kAttribute1,
    kDigits,
    kElements,
    kOverlays,
    kTypeName,
    kSize,
    kHostKey,
    kRaw,
    kContents,
    kContentsToo,
    kComponentCount,
    kIndexOrDuplicates,
    kExcludeNull,
    kNoCase,
    kKeyFlag10,
    kComponentField,
    kComponentAscending,
};

// Where an answer goes. Every number answer shares the one static buffer.
class Answer {
public:
    Answer(const char** text, int32_t* length) : text_(text), length_(length) { Empty(); }

    void Empty() { Bytes(nullptr, 0); }
    void Bytes(const void* bytes, uint32_t length) {
        *text_ = static_cast<const char*>(bytes);
        *length_ = bytes != nullptr ? static_cast<int32_t>(length) : 0;
    }
    void Text(const char* text) {
        Bytes(text, text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0);
    }
    void Flag(bool on) { on ? Text("1") : Empty(); }
    void Number(int32_t value) { Format("%ld", static_cast<long>(value)); }
    void Unsigned(uint32_t value) { Format("%lu", static_cast<unsigned long>(value)); }
    // An address, as the host reads it back: the full pointer width.
    void Address(const void* address) {
        if (address == nullptr) return Empty();
        Format("%llu", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
    }

private:
    template <typename T>
    void Format(const char* format, T value) {
        static char numberBuffer[24];
        const int written = std::snprintf(numberBuffer, sizeof numberBuffer, format, value);
        Bytes(numberBuffer, written > 0 ? static_cast<uint32_t>(written) : 0);
    }

    const char** text_;
    int32_t* length_;
};

bool IsBlob(const MemoDesc& memo) { return (memo.flags & MEMO_BLOB) != 0; }

// The n-th (1-based) memo that is not a BLOB, or null.
MemoDesc* TextMemo(Drv_FCB* block, int64_t n) {
    for (uint32_t m = 0; m < block->memoCount; ++m) {
        MemoDesc* memo = block->memos + m;
        if (!IsBlob(*memo) && --n == 0) return memo;
    }
    return nullptr;
}

uint32_t BlobCount(const Drv_FCB* block) {
    uint32_t count = 0;
    for (uint32_t m = 0; m < block->memoCount; ++m) count += IsBlob(block->memos[m]) ? 1 : 0;
    return count;
}

// Whether code is one of the codes of a list that starts with its count byte.
bool InList(const uint8_t* list, int32_t code) {
    if (list == nullptr || code < 0 || code > 255) return false;
    for (int i = 1; i <= list[0]; ++i) {
        if (list[i] == code) return true;
    }
    return false;
}

bool Attribute(const Drv_FCB* block, uint8_t bit) { return (block->attributes & bit) != 0; }

// A copy of the value for one of the block's texts; the caller releases the
// text it replaces. (Packed fields are read and written by value only.)
char* Replaced(char* old, const char* value, int32_t valueLength) {
    char* copy = NewHeapText(value, valueLength);
    FreeHeapText(old);
    return copy;
}

// --------------------------------------------------- the key build's state
// The one place where the key build meets the properties. 29440 names the key
// being built while a deferred build runs: the build publishes that key
// here when it runs its builds in steps; until then no build is ever between
// steps when a property is asked, and the answer is the key the table last
// used.
const Drv_KCB* KeyBeingBuilt(const Drv_FCB* /*block*/) { return nullptr; }

const HostKey* KeyInUse(const Drv_FCB* block) {
    const Drv_KCB* key = KeyBeingBuilt(block);
    if (key == nullptr) key = block->currentKey;
    return key != nullptr ? key->hostKey : nullptr;
}

// 29446: the progress option of the next key build. Zero disarms it; any
// other value flips the armed flag (a second setting before a build disarms
// it again) and sets the progress rate R = 101 - n with n limited to 1..100.
void SetProgressOption(Drv_FCB* block, const char* value) {
    long n = std::atol(value);
    if (n == 0) {
        block->stateWord = block->stateWord & ~STATE_DEFER_NEXT;
        return;
    }
    block->stateWord = block->stateWord ^ STATE_DEFER_NEXT;
    n = n < 1 ? 1 : n > 100 ? 100 : n;
    block->progressRate = static_cast<uint16_t>(101 - n);
}

// -------------------------------------------------------------------- gets

bool GetMemoProperty(Drv_FCB* block, int32_t number, int64_t n, Answer& answer) {
    const MemoDesc* memo = TextMemo(block, n);
    if (memo == nullptr) return true;  // no such memo: answered empty
    switch (number) {
        case kName:
            answer.Text(memo->name);
            return true;
        case kSecond:
            answer.Text(memo->label);
            return true;
        case kRaw:
            answer.Flag((memo->flags & MEMO_RAW) != 0);
            return true;
        case kSize:
            answer.Number(static_cast<int32_t>(memo->size));
            return true;
        case kContents:
        case kContentsToo:
            answer.Bytes(memo->buffer, memo->size);
            return true;
        default:
            return false;
    }
}

bool IsFieldProperty(int32_t number) {
    switch (number) {
        case kHostKey:
        case kSecond:
        case kName:
        case kSize:
        case kDigits:
        case kTypeName:
        case kFieldCount:
        case kElements:
        case kOverlays:
            return true;
        default:
            return false;
    }
}

bool GetFieldProperty(const Drv_FCB* block, int32_t number, int32_t n, Answer& answer) {
    if (!IsFieldProperty(number)) return false;
    const uint32_t i = static_cast<uint32_t>(n) - 1;
    if (number == kHostKey) {
        if (i < block->keyCount) answer.Address(block->keys[i].hostKey);
        return true;
    }
    if (i >= block->fieldCount) return true;  // beyond the fields: answered empty
    const FieldDesc& field = block->fields[i];
    switch (number) {
        case kSecond:
            answer.Text(field.label);
            break;
        case kName:
            if (field.name != nullptr &&
                (field.label == nullptr || std::strcmp(field.name, field.label) != 0))
                answer.Text(field.name);
            break;
        case kSize:
            answer.Number(static_cast<int32_t>(field.size));
            break;
        case kDigits:
            if (field.type == FIELD_DECIMAL) answer.Number(field.extra.decimal.digits);
            break;
        case kTypeName:
            answer.Text(_drv_GetTypeName(field.type));
            break;
        case kFieldCount:
            answer.Number(field.type == FIELD_GROUP ? static_cast<int32_t>(field.groupAttribute) : 1);
            break;
        case kElements:
            answer.Number(field.elementCount > 1 ? static_cast<int32_t>(field.elementCount) : 0);
            break;
        case kOverlays:
            answer.Number(static_cast<int32_t>(field.firstAtOffset));
            break;
    }
    return true;
}

bool GetTableProperty(Drv_FCB* block, int32_t number, const DriverFacts& facts, Answer& answer,
                      int32_t* error) {
    switch (number) {
        case kKeyInUse:
            answer.Address(KeyInUse(block));
            return true;
        case kLogout:
            answer.Number(Hol$getLogoutNumber(block->hostFile));
            return true;
        case kStateBit10:
            answer.Flag((block->stateWord & STATE_BIT10) != 0);
            return true;
        case kStateBit12:
            answer.Flag((block->stateWord & STATE_BIT12) != 0);
            return true;
        case kProgress:
            answer.Flag((block->stateWord & STATE_DEFERRED_RUNNING) != 0);
            return true;
        case kAlwaysZero:
            answer.Text("0");
            return true;
        case kDriverName:
            answer.Bytes(facts.driverName,
                         facts.driverName != nullptr
                             ? static_cast<uint32_t>(strnlen(facts.driverName, facts.driverNameWidth))
                             : 0);
            return true;
        case kCapability24:
            answer.Flag((facts.capabilityMask & (1u << 24)) != 0);
            return true;
        case kKeyCount:
            answer.Number(static_cast<int32_t>(block->keyCount));
            return true;
        case kBlobCount:
            answer.Number(static_cast<int32_t>(BlobCount(block)));
            return true;
        case kMemoCount:
            answer.Number(static_cast<int32_t>(block->memoCount - BlobCount(block)));
            return true;
        case kFieldCount:
            answer.Number(static_cast<int32_t>(block->fieldCount));
            return true;
        case kAttribute0:
            answer.Flag(Attribute(block, ATTR_TRACE_DETAILS));
            return true;
        case kOptions:
            answer.Text(block->optionsText);
            return true;
        case kOwner:
            answer.Text(block->ownerText);
            return true;
        case kName:
            answer.Text(block->fileName);
            return true;
        case kSecond:
            answer.Text(block->secondName);
            return true;
        case kOem:
            answer.Flag(Attribute(block, ATTR_OEM));
            return true;
        case kAttribute2:
            answer.Flag(Attribute(block, ATTR_BIT2));
            return true;
        case kCapability22:
            answer.Flag((facts.capabilityMask & (1u << 22)) != 0);
            return true;
        case kFileSize:
            block->controlWord = block->controlWord | CONTROL_CLEAR_ERROR;
            if (block->file == nullptr) {
                *error = ERR_NOT_OPEN;
            } else {
                answer.Unsigned(block->file->Size());
            }
            return true;
        case kAttribute3:
            answer.Flag(Attribute(block, ATTR_BIT3));
            return true;
        case kAttribute1:
            answer.Flag(Attribute(block, ATTR_CREATE));
            return true;
        case kTraceLog:
            answer.Text(block->traceSwitch != 0 ? block->traceFileName : nullptr);
            return true;
        case kTraceDetails:
            answer.Flag(block->detailsLevel != 0);
            return true;
        // The remote text that the host attached when the redirection was
        // made (empty for a local table); the text itself, not a copy.
        case kRemoteDriver:
            answer.Text(block->remoteText);
            return true;
        default:
            return false;
    }
}

// -------------------------------------------------------------------- sets

// A block that is neither open nor kept by the program is replaced by the next
// operation that starts from a fresh block (an open among them), which builds
// the description again from the declaration: a setting made on it would be
// lost unseen, and the open would use the declared name and owner.
bool SettingLasts(const Drv_FCB* block) { return (block->stateWord & (STATE_OPEN | STATE_KEEP)) != 0; }

// The settings that keep nothing in the block: the logout membership (refused
// with 37 on a closed table) and a line appended to the trace.
bool KeepsNoState(int32_t number) { return number == kLogout || number == kTraceAppend; }

bool SetTableProperty(Drv_FCB* block, int32_t number, const char* value, int32_t valueLength,
                      int32_t* error) {
    switch (number) {
        case kLogout:
            if ((block->stateWord & STATE_OPEN) == 0) {
                *error = ERR_NOT_OPEN;
            } else {
                *error = std::atol(value) < 0 ? Hol$deleteLogoutFile(block->hostFile)
                                              : Hol$addLogoutFile(block->hostFile);
            }
            return true;
        case kTraceAppend:
            AppendTraceLine(block, value, valueLength);
            return true;
        case kTraceLog:
            SetTraceFile(block, value);
            return true;
        case kTraceDetails:
            SetTraceDetails(block, value);
            return true;
        case kProgress:
            SetProgressOption(block, value);
            return true;
        case kOptions:
            block->optionsText = Replaced(block->optionsText, value, valueLength);
            block->changedNames = block->changedNames | 0x4;
            return true;
        case kOwner:
            block->ownerText = Replaced(block->ownerText, value, valueLength);
            block->changedNames = block->changedNames | 0x2;
            return true;
        case kName:
            block->fileName = Replaced(block->fileName, value, valueLength);
            block->changedNames = block->changedNames | 0x1;
            return true;
        case kOem:
            block->attributes =
                std::atol(value) != 0 ? block->attributes | ATTR_OEM : block->attributes & ~ATTR_OEM;
            return true;
        default:
            return false;
    }
}

}  // namespace

bool ParsePropertyNumber(const char* text, int32_t* number) {
    if (text == nullptr) return false;
    int32_t value = 0;
    int digits = 0;
    for (const char* p = text; *p != '\0'; ++p, ++digits) {
        if (*p < '0' || *p > '9' || digits == 9) return false;
        value = value * 10 + (*p - '0');
    }
    if (digits == 0) return false;
    *number = value;
    return true;
}

bool IsDescriptionProperty(int32_t number) {
    for (int32_t known : kDescriptionNumbers) {
        if (known == number) return true;
    }
    return false;
}

bool GetProperty(Drv_FCB* block, const char* number, int32_t index, const DriverFacts& facts,
                 const char** text, int32_t* length, int32_t* error) {
    int32_t n = 0;
    if (block == nullptr || !ParsePropertyNumber(number, &n)) return false;
    Answer answer(text, length);
    if (index < 0) return GetMemoProperty(block, n, -static_cast<int64_t>(index), answer);
    if (n == kSupportedOperation || n == kSupportedType) {
        answer.Flag(
            InList(n == kSupportedOperation ? facts.supportedOperations : facts.supportedTypes, index));
        return true;
    }
    if (index > 0) return GetFieldProperty(block, n, index, answer);
    return GetTableProperty(block, n, facts, answer, error);
}

bool GetKeyProperty(const Drv_KCB* key, const char* number, int32_t component, const char** text,
                    int32_t* length) {
    int32_t n = 0;
    if (key == nullptr || !ParsePropertyNumber(number, &n)) return false;
    Answer answer(text, length);
    const uint8_t flags = key->flags;
    switch (n) {
        case kComponentCount:
            answer.Number(static_cast<int32_t>(key->componentCount));
            return true;
        case kIndexOrDuplicates:
            answer.Flag((flags & (KEY_INDEX | KEY_DUPLICATES)) != 0);
            return true;
        case kName:
            answer.Text(key->name);
            return true;
        case kSecond:
            answer.Text(key->label);
            return true;
        case kExcludeNull:
            answer.Flag((flags & KEY_EXCLUDE_NULL) != 0);
            return true;
        case kNoCase:
            answer.Flag((flags & KEY_NOCASE) != 0);
            return true;
        case kKeyFlag10:
            answer.Flag((flags & KEY_FLAG10) != 0);
            return true;
        case kTypeName:
            answer.Text((flags & KEY_INDEX) != 0 ? "INDEX" : "KEY");
            return true;
        case kComponentAscending:
        case kComponentField: {
            if (component < 1 || static_cast<uint32_t>(component) > key->componentCount) return true;
            const KeyComponent& part = key->components[component - 1];
            if (n == kComponentAscending) {
                answer.Flag(part.descending == 0);
            } else if (part.field != nullptr) {
                answer.Unsigned(part.field->number + 1);
            }
            return true;
        }
        default:
            return false;
    }
}

bool SetProperty(Drv_FCB* block, const char* number, int32_t index, const char* value, int32_t valueLength,
                 int32_t* error) {
    int32_t n = 0;
    if (block == nullptr || !ParsePropertyNumber(number, &n)) return false;
    if (value == nullptr) value = "";
    if (!SettingLasts(block) && IsDescriptionProperty(n) && !KeepsNoState(n)) {
        *error = ERR_NOT_SUPPORTED;
        return true;
    }
    if (index < 0) {
        MemoDesc* memo = TextMemo(block, -static_cast<int64_t>(index));
        if (memo == nullptr || (n != kContents && n != kContentsToo)) return false;
        // The host fits the value to the buffer as it fits every string.
        Hol$PushString(value, valueLength);
        Hol$PopString(memo->buffer, memo->buffer != nullptr ? memo->size : 0);
        return true;
    }
    if (index > 0) {
        const uint32_t i = static_cast<uint32_t>(index) - 1;
        if (n != kName || i >= block->fieldCount) return false;
        block->fields[i].name = Replaced(block->fields[i].name, value, valueLength);
        return true;
    }
    return SetTableProperty(block, n, value, valueLength, error);
}

}  // namespace pwk
