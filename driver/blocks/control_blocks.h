// The records that cross the boundary between the host runtime and the driver.
//
// The host owns HostFile, HostKey and HostMemo (one per declared file, key and
// memo or BLOB field) and passes the HostFile with every call. The driver owns
// the control blocks it builds from them: one Drv_FCB per HostFile with its
// arrays of Drv_KCB, MemoDesc, FieldDesc and KeyComponent.
//
// Every record is packed: each field follows the previous one directly. On the
// 32-bit Windows build every pointer, handle and heap text is 4 bytes, which
// gives the published sizes (Drv_FCB 187, Drv_KCB 45, MemoDesc 45, FieldDesc 50);
// the native build keeps the order, packing and meaning of every field with
// 8-byte pointers. Read and write packed fields by value only: never take the
// address of a packed member (it may be misaligned).
//
// Invariants while a block exists: HostFile::block and Drv_FCB::hostFile point at
// each other; each HostKey::keyBlock and Drv_KCB::hostKey point at each other;
// each HostMemo and its MemoDesc point at each other and share one buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pwk {
class PwkFile;
struct TreeEntry;
struct TreeCursor;
}  // namespace pwk

struct Drv_FCB;
struct Drv_KCB;
struct MemoDesc;
struct FieldDesc;

#pragma pack(push, 1)

// ---------------------------------------------------------------- host records

// Offset 0 is the host's own link to the declaration; byte 55 is the host's too.
struct HostFile {
    void* hostLink;           // 0
    const char* nameText;     // 4   declared file name
    int32_t nameLength;       // 8   -1 NUL-terminated, -2 first byte is the length, else the length
    const char* optionsText;  // 12
    int32_t optionsLength;    // 16
    const char* ownerText;    // 20
    int32_t ownerLength;      // 24
    uint8_t flags;            // 28  bits 0x02..0x40 -> attribute bits 0..5; 0x10 also threaded
    uint8_t keyCount;         // 29
    uint8_t memoCount;        // 30
    uint32_t recordLength;    // 31
    const void* recordType;   // 35  the host's record type descriptor
    struct HostKey** keys;    // 39  null when the file has no keys
    struct HostMemo** memos;  // 43  null when the file has no memos
    uint8_t* recordBuffer;    // 47
    Drv_FCB* block;           // 51  written by the driver
    uint8_t hostReserved;     // 55
    uint8_t redirection;      // 56  bit 0: redirected to a remote driver
};

// HostFile flag bits.
enum : uint8_t {
    HOSTFILE_TRACE_DETAILS = 0x02,  // attribute bit 0
    HOSTFILE_CREATE = 0x04,         // attribute bit 1
    HOSTFILE_ATTR2 = 0x08,          // attribute bit 2
    HOSTFILE_THREADED = 0x10,       // attribute bit 3; also marks the file as threaded
    HOSTFILE_OEM = 0x20,            // attribute bit 4
    HOSTFILE_ATTR5 = 0x40,          // attribute bit 5
};

struct HostKey {
    const char* nameText;       // 0
    int32_t nameLength;         // 4
    const char* labelText;      // 8
    int32_t labelLength;        // 12
    Drv_KCB* keyBlock;          // 16  written by the driver
    uint32_t flags;             // 20
    uint8_t componentCount;     // 24
    const int32_t* components;  // 25  1-based field numbers, negative = descending
};

// HostKey flag bits that the driver copies.
enum : uint32_t {
    HOSTKEY_DUPLICATES = 0x1,
    HOSTKEY_EXCLUDE_NULL = 0x2,
    HOSTKEY_NOCASE = 0x4,
    HOSTKEY_FLAG8 = 0x8,
    HOSTKEY_FLAG10 = 0x10,
    HOSTKEY_INDEX = 0x4000,
};

// Byte 24 is the host's own.
struct HostMemo {
    const char* nameText;   // 0
    int32_t nameLength;     // 4
    const char* labelText;  // 8
    int32_t labelLength;    // 12
    uint8_t* buffer;        // 16  written by the driver; shared with the MemoDesc
    MemoDesc* descriptor;   // 20  written by the driver
    uint8_t hostReserved;   // 24
    uint8_t flags;          // 25  0x2 raw data (no OEM conversion), 0x4 BLOB
    uint32_t size;          // 26
};

enum : uint8_t {
    MEMO_RAW = 0x2,
    MEMO_BLOB = 0x4,
};

// The host's descriptor of one field of a record type, as the class descriptor
// hands it out (index 0 is the record itself). Texts are inline and
// NUL-terminated, so the layout is the same on both builds.
struct HostFieldDescriptor {
    char name[100];           // 0
    char secondText[100];     // 100
    int8_t dimensionCount;    // 200
    uint32_t dimensions[21];  // 201
    uint8_t type;             // 285
    uint32_t offset;          // 286
    uint32_t elementSize;     // 290
    uint8_t digits;           // 294
    uint8_t reserved295[3];   // 295
    char picture[100];        // 298
    uint32_t groupAttribute;  // 398
    uint8_t reserved402[8];   // 402
    uint8_t level;            // 410  nesting level
    uint8_t reserved411[5];   // 411
};

// --------------------------------------------------------------- driver blocks

struct KeyComponent {
    FieldDesc* field;     // 0
    uint32_t descending;  // 4 (8 on win32: pointer 4 + 4)
};

struct FieldDesc {
    uint8_t type;             // 0
    uint32_t offset;          // 1
    char* name;               // 5
    char* label;              // 9
    char* secondText;         // 13
    uint32_t groupAttribute;  // 17  type 22 only
    uint32_t elementCount;    // 21
    uint32_t size;            // 25  element size x element count
    uint32_t overlaid;        // 29  1 when the field has no storage of its own
    uint32_t firstAtOffset;   // 33  1-based, or 0
    uint32_t number;          // 37  0-based
    uint8_t noComment;        // 41
    union {                   // 42
        struct {
            uint8_t digits;
            uint8_t elementSize;
        } decimal;             // type 10
        uint32_t elementSize;  // types 18, 19, 20
    } extra;
    char* picture;  // 46  types 18, 19, 20
};

struct Drv_KCB {
    Drv_FCB* table;                     // 0
    char* name;                         // 4
    char* label;                        // 8
    KeyComponent* components;           // 12
    uint32_t componentCount;            // 16
    uint8_t flags;                      // 20
    uint8_t reserved[4];                // 21
    uint32_t number;                    // 25  0-based place in the key array
    HostKey* hostKey;                   // 29
    uint32_t kind;                      // 33  the key number as kind byte of its entries
    pwk::PwkFile* file;                 // 37
    pwk::TreeCursor* statisticsCursor;  // 41
};

// Drv_KCB flag bits.
enum : uint8_t {
    KEY_DUPLICATES = 0x01,
    KEY_EXCLUDE_NULL = 0x02,
    KEY_NOCASE = 0x04,
    KEY_FLAG8 = 0x08,
    KEY_FLAG10 = 0x10,
    KEY_INDEX = 0x20,
    KEY_DYNAMIC_INDEX = 0x40,
};

struct MemoDesc {
    char* name;                    // 0
    char* label;                   // 4
    uint8_t* buffer;               // 8
    uint32_t size;                 // 12
    uint32_t flags;                // 16  0x2 raw, 0x4 BLOB
    HostMemo* hostMemo;            // 20
    pwk::TreeCursor* chunkCursor;  // 24
    uint32_t blobLength;           // 28
    uint8_t* blobData;             // 32
    void* blobHandle;              // 36  movable global memory handle
    uint8_t blobChanged;           // 40
    uint8_t* watchCopy;            // 41
};

struct Drv_FCB {
    char* fileName;                     // 0
    char* secondName;                   // 4
    char* ownerText;                    // 8
    char* optionsText;                  // 12
    uint8_t attributes;                 // 16
    uint8_t* recordBuffer;              // 17
    uint32_t recordLength;              // 21
    MemoDesc* memos;                    // 25
    uint32_t memoCount;                 // 29
    Drv_KCB* keys;                      // 33
    uint32_t keyCount;                  // 37
    FieldDesc* fields;                  // 41
    uint32_t fieldCount;                // 45
    uint32_t accessMode;                // 49
    uint32_t lastOperation;             // 53
    uint32_t controlWord;               // 57
    uint32_t stateWord;                 // 61
    uint32_t changedNames;              // 65
    uint32_t lastResult;                // 69
    uint8_t traceSwitch;                // 73
    uint8_t detailsLevel;               // 74
    char* traceFileName;                // 75
    void* traceFileHandle;              // 79
    uint32_t deferredOperation;         // 83
    Drv_KCB* deferredKey;               // 87
    char* deferredText1;                // 91
    char* deferredText2;                // 95
    uint16_t progressRate;              // 99
    int16_t progressValue;              // 101
    uint8_t reserved103;                // 103
    char* remoteText;                   // 104
    const void* registration;           // 108
    HostFile* hostFile;                 // 112
    Drv_KCB* currentKey;                // 116
    uint16_t openFlags;                 // 120
    uint8_t tableNumber[4];             // 122  raw form
    uint32_t sequenceState;             // 126
    Drv_KCB* orderKey;                  // 130
    pwk::TreeEntry* positionEntry;      // 134
    uint8_t currentRecord[4];           // 138  raw form, 0 = none
    uint8_t* positionBuffer;            // 142
    int32_t holdWait;                   // 146
    uint8_t* savedImage;                // 150
    uint8_t* scratchImage;              // 154
    uint32_t waitStart;                 // 158
    pwk::PwkFile* file;                 // 162
    pwk::TreeCursor* statisticsCursor;  // 166
    pwk::TreeCursor* insertCursor;      // 170
    uint32_t caughtError;               // 174
    uint32_t writesSinceCommit;         // 178
    uint8_t batchMarker;                // 182
    uint8_t* collationBuffer;           // 183
};

#pragma pack(pop)

// Drv_FCB attribute bits.
enum : uint8_t {
    ATTR_TRACE_DETAILS = 0x01,
    ATTR_CREATE = 0x02,
    ATTR_BIT2 = 0x04,
    ATTR_BIT3 = 0x08,
    ATTR_OEM = 0x10,
    ATTR_BIT5 = 0x20,
};

// Drv_FCB control word bits.
enum : uint32_t {
    CONTROL_CLEAR_ERROR = 0x1,
    CONTROL_FREE_BLOCK = 0x2,
    CONTROL_REMEMBER_OP = 0x4,
};

// Drv_FCB state word bits. The host keeps OPEN, RECORD_LENGTH, BATCHED and KEEP.
enum : uint32_t {
    STATE_OPEN = 1u << 0,
    STATE_RECORD_LENGTH = 1u << 1,
    STATE_BATCHED = 1u << 3,
    STATE_MODE_NOT_MULTIPLE_OF_4 = 1u << 6,
    STATE_MODE_SHARING = 1u << 7,
    STATE_BIT10 = 1u << 10,
    STATE_BIT12 = 1u << 12,
    STATE_DEFERRED_RUNNING = 1u << 14,
    STATE_DEFER_NEXT = 1u << 15,
    STATE_KEEP = 1u << 16,
};

// Drv_FCB open-table flags.
enum : uint16_t {
    OPEN_TABLE_OPEN = 0x1,
    OPEN_HOLD_REQUESTED = 0x2,
    OPEN_CURRENT_HELD = 0x4,
    OPEN_WATCH_REQUESTED = 0x8,
    OPEN_WATCH_VALID = 0x10,
    OPEN_NO_MEMOS_REQUESTED = 0x20,
    OPEN_MEMOS_NOT_LOADED = 0x40,
    OPEN_FULL_BUILD = 0x100,
};

// Host field type codes and their element sizes (the host's own; the program
// API names them: see host/include/hvrunx/program.h).
enum : uint8_t {
    FIELD_BYTE = 1,      // unsigned 8-bit
    FIELD_SHORT = 2,     // signed 16-bit
    FIELD_USHORT = 3,    // unsigned 16-bit
    FIELD_ULONG = 4,     // unsigned 32-bit
    FIELD_DATE = 5,      // unsigned 32-bit day number
    FIELD_LONG = 6,      // signed 32-bit
    FIELD_TIME = 7,      // unsigned 32-bit hundredths of a second since midnight
    FIELD_REAL4 = 8,     // IEEE single
    FIELD_REAL8 = 9,     // IEEE double
    FIELD_DECIMAL = 10,  // packed decimal, sign nibble first, with a digit count
    FIELD_STRING = 18,   // fixed length, space-padded
    FIELD_CSTRING = 19,  // zero-terminated
    FIELD_PSTRING = 20,  // first byte is the length
    FIELD_GROUP = 22,    // a group of fields
};

// Every field at its offset, checked where the layout is fixed: the win32 build
// for the records with pointers, both builds for the host field descriptor.
#define PWK_FIELD_AT(record, field, offset) \
    static_assert(offsetof(record, field) == (offset), #record " layout: " #field)
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(HostFile) == 57, "HostFile layout");
PWK_FIELD_AT(HostFile, hostLink, 0);
PWK_FIELD_AT(HostFile, nameText, 4);
PWK_FIELD_AT(HostFile, nameLength, 8);
PWK_FIELD_AT(HostFile, optionsText, 12);
PWK_FIELD_AT(HostFile, optionsLength, 16);
PWK_FIELD_AT(HostFile, ownerText, 20);
PWK_FIELD_AT(HostFile, ownerLength, 24);
PWK_FIELD_AT(HostFile, flags, 28);
PWK_FIELD_AT(HostFile, keyCount, 29);
PWK_FIELD_AT(HostFile, memoCount, 30);
PWK_FIELD_AT(HostFile, recordLength, 31);
PWK_FIELD_AT(HostFile, recordType, 35);
PWK_FIELD_AT(HostFile, keys, 39);
PWK_FIELD_AT(HostFile, memos, 43);
PWK_FIELD_AT(HostFile, recordBuffer, 47);
PWK_FIELD_AT(HostFile, block, 51);
PWK_FIELD_AT(HostFile, hostReserved, 55);
PWK_FIELD_AT(HostFile, redirection, 56);
static_assert(sizeof(HostKey) == 29, "HostKey layout");
PWK_FIELD_AT(HostKey, nameText, 0);
PWK_FIELD_AT(HostKey, nameLength, 4);
PWK_FIELD_AT(HostKey, labelText, 8);
PWK_FIELD_AT(HostKey, labelLength, 12);
PWK_FIELD_AT(HostKey, keyBlock, 16);
PWK_FIELD_AT(HostKey, flags, 20);
PWK_FIELD_AT(HostKey, componentCount, 24);
PWK_FIELD_AT(HostKey, components, 25);
static_assert(sizeof(HostMemo) == 30, "HostMemo layout");
PWK_FIELD_AT(HostMemo, nameText, 0);
PWK_FIELD_AT(HostMemo, nameLength, 4);
PWK_FIELD_AT(HostMemo, labelText, 8);
PWK_FIELD_AT(HostMemo, labelLength, 12);
PWK_FIELD_AT(HostMemo, buffer, 16);
PWK_FIELD_AT(HostMemo, descriptor, 20);
PWK_FIELD_AT(HostMemo, hostReserved, 24);
PWK_FIELD_AT(HostMemo, flags, 25);
PWK_FIELD_AT(HostMemo, size, 26);
static_assert(sizeof(KeyComponent) == 8, "KeyComponent layout");
PWK_FIELD_AT(KeyComponent, field, 0);
PWK_FIELD_AT(KeyComponent, descending, 4);
static_assert(sizeof(FieldDesc) == 50, "FieldDesc layout");
PWK_FIELD_AT(FieldDesc, type, 0);
PWK_FIELD_AT(FieldDesc, offset, 1);
PWK_FIELD_AT(FieldDesc, name, 5);
PWK_FIELD_AT(FieldDesc, label, 9);
PWK_FIELD_AT(FieldDesc, secondText, 13);
PWK_FIELD_AT(FieldDesc, groupAttribute, 17);
PWK_FIELD_AT(FieldDesc, elementCount, 21);
PWK_FIELD_AT(FieldDesc, size, 25);
PWK_FIELD_AT(FieldDesc, overlaid, 29);
PWK_FIELD_AT(FieldDesc, firstAtOffset, 33);
PWK_FIELD_AT(FieldDesc, number, 37);
PWK_FIELD_AT(FieldDesc, noComment, 41);
PWK_FIELD_AT(FieldDesc, extra, 42);
PWK_FIELD_AT(FieldDesc, picture, 46);
static_assert(sizeof(Drv_KCB) == 45, "Drv_KCB layout");
PWK_FIELD_AT(Drv_KCB, table, 0);
PWK_FIELD_AT(Drv_KCB, name, 4);
PWK_FIELD_AT(Drv_KCB, label, 8);
PWK_FIELD_AT(Drv_KCB, components, 12);
PWK_FIELD_AT(Drv_KCB, componentCount, 16);
PWK_FIELD_AT(Drv_KCB, flags, 20);
PWK_FIELD_AT(Drv_KCB, reserved, 21);
PWK_FIELD_AT(Drv_KCB, number, 25);
PWK_FIELD_AT(Drv_KCB, hostKey, 29);
PWK_FIELD_AT(Drv_KCB, kind, 33);
PWK_FIELD_AT(Drv_KCB, file, 37);
PWK_FIELD_AT(Drv_KCB, statisticsCursor, 41);
static_assert(sizeof(MemoDesc) == 45, "MemoDesc layout");
PWK_FIELD_AT(MemoDesc, name, 0);
PWK_FIELD_AT(MemoDesc, label, 4);
PWK_FIELD_AT(MemoDesc, buffer, 8);
PWK_FIELD_AT(MemoDesc, size, 12);
PWK_FIELD_AT(MemoDesc, flags, 16);
PWK_FIELD_AT(MemoDesc, hostMemo, 20);
PWK_FIELD_AT(MemoDesc, chunkCursor, 24);
PWK_FIELD_AT(MemoDesc, blobLength, 28);
PWK_FIELD_AT(MemoDesc, blobData, 32);
PWK_FIELD_AT(MemoDesc, blobHandle, 36);
PWK_FIELD_AT(MemoDesc, blobChanged, 40);
PWK_FIELD_AT(MemoDesc, watchCopy, 41);
static_assert(sizeof(Drv_FCB) == 187, "Drv_FCB layout");
PWK_FIELD_AT(Drv_FCB, fileName, 0);
PWK_FIELD_AT(Drv_FCB, secondName, 4);
PWK_FIELD_AT(Drv_FCB, ownerText, 8);
PWK_FIELD_AT(Drv_FCB, optionsText, 12);
PWK_FIELD_AT(Drv_FCB, attributes, 16);
PWK_FIELD_AT(Drv_FCB, recordBuffer, 17);
PWK_FIELD_AT(Drv_FCB, recordLength, 21);
PWK_FIELD_AT(Drv_FCB, memos, 25);
PWK_FIELD_AT(Drv_FCB, memoCount, 29);
PWK_FIELD_AT(Drv_FCB, keys, 33);
PWK_FIELD_AT(Drv_FCB, keyCount, 37);
PWK_FIELD_AT(Drv_FCB, fields, 41);
PWK_FIELD_AT(Drv_FCB, fieldCount, 45);
PWK_FIELD_AT(Drv_FCB, accessMode, 49);
PWK_FIELD_AT(Drv_FCB, lastOperation, 53);
PWK_FIELD_AT(Drv_FCB, controlWord, 57);
PWK_FIELD_AT(Drv_FCB, stateWord, 61);
PWK_FIELD_AT(Drv_FCB, changedNames, 65);
PWK_FIELD_AT(Drv_FCB, lastResult, 69);
PWK_FIELD_AT(Drv_FCB, traceSwitch, 73);
PWK_FIELD_AT(Drv_FCB, detailsLevel, 74);
PWK_FIELD_AT(Drv_FCB, traceFileName, 75);
PWK_FIELD_AT(Drv_FCB, traceFileHandle, 79);
PWK_FIELD_AT(Drv_FCB, deferredOperation, 83);
PWK_FIELD_AT(Drv_FCB, deferredKey, 87);
PWK_FIELD_AT(Drv_FCB, deferredText1, 91);
PWK_FIELD_AT(Drv_FCB, deferredText2, 95);
PWK_FIELD_AT(Drv_FCB, progressRate, 99);
PWK_FIELD_AT(Drv_FCB, progressValue, 101);
PWK_FIELD_AT(Drv_FCB, reserved103, 103);
PWK_FIELD_AT(Drv_FCB, remoteText, 104);
PWK_FIELD_AT(Drv_FCB, registration, 108);
PWK_FIELD_AT(Drv_FCB, hostFile, 112);
PWK_FIELD_AT(Drv_FCB, currentKey, 116);
PWK_FIELD_AT(Drv_FCB, openFlags, 120);
PWK_FIELD_AT(Drv_FCB, tableNumber, 122);
PWK_FIELD_AT(Drv_FCB, sequenceState, 126);
PWK_FIELD_AT(Drv_FCB, orderKey, 130);
PWK_FIELD_AT(Drv_FCB, positionEntry, 134);
PWK_FIELD_AT(Drv_FCB, currentRecord, 138);
PWK_FIELD_AT(Drv_FCB, positionBuffer, 142);
PWK_FIELD_AT(Drv_FCB, holdWait, 146);
PWK_FIELD_AT(Drv_FCB, savedImage, 150);
PWK_FIELD_AT(Drv_FCB, scratchImage, 154);
PWK_FIELD_AT(Drv_FCB, waitStart, 158);
PWK_FIELD_AT(Drv_FCB, file, 162);
PWK_FIELD_AT(Drv_FCB, statisticsCursor, 166);
PWK_FIELD_AT(Drv_FCB, insertCursor, 170);
PWK_FIELD_AT(Drv_FCB, caughtError, 174);
PWK_FIELD_AT(Drv_FCB, writesSinceCommit, 178);
PWK_FIELD_AT(Drv_FCB, batchMarker, 182);
PWK_FIELD_AT(Drv_FCB, collationBuffer, 183);
#endif
static_assert(sizeof(HostFieldDescriptor) == 416, "HostFieldDescriptor layout");
PWK_FIELD_AT(HostFieldDescriptor, name, 0);
PWK_FIELD_AT(HostFieldDescriptor, secondText, 100);
PWK_FIELD_AT(HostFieldDescriptor, dimensionCount, 200);
PWK_FIELD_AT(HostFieldDescriptor, dimensions, 201);
PWK_FIELD_AT(HostFieldDescriptor, type, 285);
PWK_FIELD_AT(HostFieldDescriptor, offset, 286);
PWK_FIELD_AT(HostFieldDescriptor, elementSize, 290);
PWK_FIELD_AT(HostFieldDescriptor, digits, 294);
PWK_FIELD_AT(HostFieldDescriptor, reserved295, 295);
PWK_FIELD_AT(HostFieldDescriptor, picture, 298);
PWK_FIELD_AT(HostFieldDescriptor, groupAttribute, 398);
PWK_FIELD_AT(HostFieldDescriptor, reserved402, 402);
PWK_FIELD_AT(HostFieldDescriptor, level, 410);
PWK_FIELD_AT(HostFieldDescriptor, reserved411, 411);
#undef PWK_FIELD_AT
