// The numbered properties through which the host reads a table's description
// (its texts, flags, fields, memos and keys) and sets a few of its settings.
//
// A property number is decimal text of digits only: "29232x", " 29232" and ""
// are no numbers, and no routine here answers them. The index selects what a
// file property applies to: 0 the table, N > 0 field N in declaration order
// (for 31851 key N), -N the N-th memo that is not a BLOB. A key property's
// index selects the key (0) or its component N (1-based).
//
// Answer forms: numbers are decimal text in one static buffer that every
// answer reuses (valid until the next answer); flags are "1" or empty (no
// text, length 0); texts are the block's own strings, not copied, valid while
// the block keeps them. The routines return whether they answered; a number
// they do not answer goes to the dispatcher's default handling. No property
// raises an internal error: a wrong index answers empty or leaves the number
// unanswered.
#pragma once

#include <cstdint>

#include "blocks/control_blocks.h"

namespace pwk {

// What the registration record says about the driver, for the capability
// properties (29453, 29454, 29508, 29512, 29513).
struct DriverFacts {
    const char* driverName;  // NUL-padded, at most driverNameWidth bytes
    int32_t driverNameWidth;
    uint32_t capabilityMask;
    const uint8_t* supportedOperations;  // a count byte, then the codes
    const uint8_t* supportedTypes;       // a count byte, then the type codes
};

// The value of a property number text: true and *number for a text of one to
// nine decimal digits, false for anything else.
bool ParsePropertyNumber(const char* text, int32_t* number);

// True for every number that the description defines, for the table, a field,
// a memo or a key, readable or settable. Setting one that SetProperty does not
// answer (a read-only number, a wrong index) is refused rather than ignored.
bool IsDescriptionProperty(int32_t number);

// Operation 72 (and 79 first): a file, field or memo property. Some numbers
// also set *error (37 for 29511 without a file).
bool GetProperty(Drv_FCB* block, const char* number, int32_t index, const DriverFacts& facts,
                 const char** text, int32_t* length, int32_t* error);

// Operation 86: a property of the key or of its component `component`.
bool GetKeyProperty(const Drv_KCB* key, const char* number, int32_t component, const char** text,
                    int32_t* length);

// Operation 71: sets a file, field or memo property; *error gets the result
// of an answered number (37 for 29441 on a closed table, the host's answer for
// the logout, 80 for a setting whose machinery the driver does not have yet,
// and 80 for any setting kept in a block that is neither open nor kept by the
// program: the next open would build the block afresh and lose it unseen).
// The value is valueLength bytes followed by a NUL: a memo's contents and a
// line appended to the trace take them all; a name (file name, owner,
// options, field name) is kept as a NUL-terminated text and so ends at its
// first NUL, and every other setting reads the value as such a text.
bool SetProperty(Drv_FCB* block, const char* number, int32_t index, const char* value, int32_t valueLength,
                 int32_t* error);

}  // namespace pwk
