// Activation: the driver's description of a declared file.
//
// ActivateFile builds the Drv_FCB of a HostFile from the host's declaration:
// the file's texts and attributes, a FieldDesc per field of the record type (from
// the host's class descriptor), a Drv_KCB per HostKey with its KeyComponent list,
// and a MemoDesc per memo or BLOB field with a blank-filled buffer shared with
// the host's memo record. DeactivateFile releases all of it. Activation never
// touches the disk.
//
// Invariants while the block exists: HostFile::block <-> Drv_FCB::hostFile,
// HostKey::keyBlock <-> Drv_KCB::hostKey, HostMemo::descriptor <-> MemoDesc::hostMemo,
// and HostMemo::buffer == MemoDesc::buffer.
//
// Errors: 47 record longer than 15000 bytes, more than 240 keys, a memo
// larger than 64000 bytes, or a key whose entries would have a key longer
// than kLongestKeyEntryKey (7531 bytes: components of at most 7526 bytes, or
// 7522 for a key that allows duplicates); 75 a record type whose first descriptor is not a
// group, groups nested more than 100 deep, a field descriptor the host does not
// give, a key component on an array field or outside the field array; 79 a field
// with storage of its own of an unsupported type; 8 no memory. After any error
// no block is left behind.
#pragma once

#include <cstdint>

#include "blocks/control_blocks.h"

namespace pwk {

constexpr uint32_t kMaxRecordLength = 15000;
constexpr uint32_t kMaxKeys = 240;
constexpr uint32_t kMaxMemoSize = 64000;
constexpr int kMaxGroupDepth = 100;

// Creates the block and stores it in the HostFile; always ends with
// Hol$activate_drv(file, 0, 1, 1, 1, 1, 1), also after a failure.
int32_t ActivateFile(HostFile* file, const void* registration);

// Releases the block and everything it owns, clears the HostFile's block and
// the host records' links to it, and calls Hol$deactivate_drv. Returns 0.
int32_t DeactivateFile(HostFile* file);

}  // namespace pwk
