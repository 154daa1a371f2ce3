// The registration record PWK_DrvReg and the capability lists it points to.
//
// The host finds the driver through this record: it reads the driver's name,
// its entry function, its limits, the sizes of the driver's blocks and the
// operations and field types the driver supports. The layout is fixed byte for
// byte (packed, little-endian, texts NUL-padded to their width):
//
//   offset  width  field
//        0     21  DriverName        "PINEWICK"
//       21     13  DllName           "HVPWK.DLL"
//       34     41  NoticeText        the maker's notice
//       75     31  Description       "Pinewick (PWK)"
//      106      4  EntryPoint        address of PINEWICK
//      110      4  CapabilityMask    29224895
//      114     28  limits            record length 15000, 240 keys, 255 memos, ...
//      142     16  block sizes       FieldDesc, Drv_KCB, MemoDesc, Drv_FCB
//      158     12  zero
//      170      4  CapabilityLists   SupportedOperations, SupportedTypes right after it
//      174     14  ServerDllName     "HVPWKS.DLL"
//
// That is 188 bytes on the 32-bit build. The native build has 8-byte pointers:
// EntryPoint stays at 106, every later field moves by 4, CapabilityLists by 4
// more, and the record is 196 bytes; the block sizes are the sizes that build
// really has.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocks/control_blocks.h"

#if defined(_WIN32)
#define PWK_EXPORT  // exported through exports.def, undecorated
#else
#define PWK_EXPORT __attribute__((visibility("default")))
#endif

using PwkEntryFunction = intptr_t (*)(int32_t operation, HostFile* file, intptr_t* args);

#pragma pack(push, 1)

struct PwkCapabilityLists {
    uint8_t SupportedOperations[1 + 70];  // count, then the operation codes
    uint8_t SupportedTypes[1 + 17];       // count, then the host field type codes
};

struct PwkRegistration {
    char DriverName[21];
    char DllName[13];
    char NoticeText[41];
    char Description[31];
    PwkEntryFunction EntryPoint;
    uint32_t CapabilityMask;
    uint8_t reserved114;
    uint16_t maxRecordLength;  // 115: the driver refuses longer declared records with 47
    uint16_t limits117[8];     // 117..131: values fixed by the host
    uint8_t limit133;
    uint8_t maxKeys;   // 134: the driver refuses more keys with 47
    uint8_t maxMemos;  // 135: memo and BLOB fields of one file
    uint8_t reserved136;
    uint16_t limit137;
    uint16_t limit139;
    uint8_t reserved141;
    uint32_t fieldDescSize;
    uint32_t keyBlockSize;
    uint32_t memoDescSize;
    uint32_t fileBlockSize;
    uint8_t zero158[12];
    const PwkCapabilityLists* CapabilityLists;
    char ServerDllName[14];
};

#pragma pack(pop)

static_assert(offsetof(PwkRegistration, EntryPoint) == 106, "registration layout");
static_assert(offsetof(PwkRegistration, CapabilityLists) == 170 + (sizeof(void*) - 4), "registration layout");
static_assert(sizeof(PwkRegistration) == 188 + 2 * (sizeof(void*) - 4), "registration layout");
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(PwkRegistration) == 188, "registration layout");
#endif

extern "C" {
PWK_EXPORT extern const PwkRegistration PWK_DrvReg;
PWK_EXPORT intptr_t PINEWICK(int32_t operation, HostFile* file, intptr_t* args);
}

namespace pwk {
// The capability lists that PWK_DrvReg points to.
extern const PwkCapabilityLists kCapabilityLists;
// The driver name that the trace and remote redirection use.
inline const char* DriverName() { return PWK_DrvReg.DriverName; }
}  // namespace pwk
