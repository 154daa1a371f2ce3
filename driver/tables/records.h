// Record writing: add, update and delete with every key kept in step, the
// statistics records, the duplicate and count questions, and the holds of the
// current record.
//
// The record image is always the block's record buffer. The saved image holds
// the record as last read, added or updated, in the program's character set;
// the scratch image is the stored record read again during an update. Data
// records are stored with strings in the OEM set when the table's OEM flag is
// set.
//
// Key classes, from the Drv_KCB flags: a maintained key (neither 0x20 nor
// 0x40) gets its entries inserted and deleted at once, a unique one refuses a
// value already present (40, after every key changed so far is restored) and
// its count follows; an on-demand key (0x20) gets no entries, only its
// rebuild-from number lowered to the record whenever the record's entry would
// change; a dynamic index (0x40) is not touched. An append treats every key as
// on demand.
//
// Counts and rebuild-from numbers are changed in place in their cached pages
// through the statistics cursors; a value that does not change is not written,
// so reading them works in read mode.
//
// Holds: update and delete take the hold of the record for their duration
// unless this block already holds it (OPEN_CURRENT_HELD, from a read with
// hold); another holder makes them fail with 5 (update) or 33 (delete).
//
// Errors: 33 no current record or its data record is missing, or held
// elsewhere (delete); 40 duplicate; 5 held elsewhere (update), or the table's
// statistics record is missing (add: the table's entries are dropped); 89
// changed since a watched read; 37 the table is not open; 80 an add, update or
// duplicate test on a table whose program buffer does not hold a record of
// the table's length (declared without a record). Internal error 2560: a
// stored data record whose value is not the record length.
#pragma once

#include <cstdint>

#include "blocks/control_blocks.h"

namespace pwk {

// s of the table's own statistics record, for AdjustCount and friends.
inline constexpr uint32_t kTableSubject = 0xF3;

// 0 when the table is open and the program's buffer holds a record of the
// table's length; else 37 or 80 (see above).
int32_t CheckRecordAccess(const Drv_FCB* block);

// append: operation 4, which writes no key entries and leaves every key but
// the dynamic indexes pending from the record (a key build completes them).
int32_t AddRecord(Drv_FCB* block, bool append);
int32_t UpdateRecord(Drv_FCB* block);
int32_t DeleteRecord(Drv_FCB* block);

// Brings keys 0..keyLimit-1 of the record from the old image's values to the
// new image's (either may be null). 0 or 40, after undoing the keys changed.
int32_t MaintainKeys(Drv_FCB* block, const uint8_t* newImage, const uint8_t* oldImage,
                     const uint8_t record[4], bool deferred, uint32_t keyLimit);

// s = kTableSubject or a key number. Sets the count to value, or adds value
// (all bits set subtracts one) when relative; the new count, or 0 when the
// statistics record cannot be found.
uint32_t AdjustCount(Drv_FCB* block, uint32_t s, uint32_t value, bool relative);
// With lower, the rebuild-from number becomes the smaller of recordNumber
// (native) and the stored one, 0 counting as greater than every number;
// without, it becomes recordNumber. A missing statistics record is created
// first. The resulting number, or 0 when the record cannot be found.
uint32_t SetRebuildFrom(Drv_FCB* block, uint32_t s, uint32_t recordNumber, bool lower);
uint32_t RecordCount(Drv_FCB* block, uint32_t s);

// *result = 1 when the record buffer's value of the unique key is present for
// another record (excludeCurrent: another than the current one), else 0; not
// written for a key that allows duplicates or a null key.
void IsDuplicate(Drv_FCB* block, Drv_KCB* key, intptr_t* result, bool excludeCurrent);
// *result = 1 when some unique key would get a duplicate, else 0.
void AnyDuplicate(Drv_FCB* block, intptr_t* result, bool excludeCurrent);

// Deletes the key's entries whose record number (signed) is n or more; the
// number of entries kept. The key's file must be in write mode when anything
// is to be deleted.
uint32_t TruncateKey(Drv_FCB* block, Drv_KCB* key, uint32_t n);

// Releases the hold of the current record when this block holds it; the
// current record stays.
void ReleaseHold(Drv_FCB* block);
// ReleaseHold, then no current record and no watched image.
void ReleaseCurrent(Drv_FCB* block);
// The next read remembers the record for the rewrite check of the update.
void RequestWatch(Drv_FCB* block);

}  // namespace pwk
