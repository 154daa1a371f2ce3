// Navigation: reading records by record number, by key value or by a saved
// position, and sequentially in record-number order or in the order of a key,
// forwards and backwards, with tests for the ends and a skip.
//
// Position of a table (in its Drv_FCB): the order key (none for record order),
// the position entry and the sequence state:
//
//   state  meaning                                            set by
//   0      record order, at record R of the position          a read from 2, 3, 4
//   1      key order, at the position entry                   a read from 1, 5, 6, 7, 8
//   2      record order, before the first / after the last    41; 43 with n <= 0
//   3      record order, at a given record number             43 with n > 0; 63
//   4      locate by key value, then record order             42
//   5      key order, before the first / after the last       44; 46 with n <= 0
//   6      key order, at a given key value and record number  47; 64
//   7      locate by key value, then key order                45
//   8      key order, at the key entry of a record number     46 with n > 0
//
// For record order the position entry is a 9-byte probe T, F3, R (only R at
// key bytes 5..8 is looked at); for key order it is a key entry of the order
// key, whose record number lives in its last 4 bytes. Direct reads change the
// current record, never the position.
//
// A table that has had no positioning operation since it was opened has no
// position entry; a sequential read, end test or skip then starts as after
// operation 41 (record order from the start, or from the end backwards).
//
// Read requests (OPEN_HOLD_REQUESTED, OPEN_WATCH_REQUESTED,
// OPEN_NO_MEMOS_REQUESTED) apply to the next read only and are cleared by it,
// except when it ends with 43 inside a wait that has not expired.
//
// Positions handed to the program are built in the block's position buffer
// (malloc, owned by the block): a file position is the current record number in
// raw form (4 bytes); a key position is that number followed by the encoded
// key of the saved image. A position shorter than what an operation reads from
// it gives 35 and is never read past its end.
//
// Results: 0; 33 no further record in the reading direction; 35 the record
// asked for does not exist; 37 the table is not open or has no record buffer;
// 43 the record is held elsewhere and the wait expired. A key that is
// pending (an index not built since its records changed) is read as its
// entries stand. Internal errors
// raised: 2580 (a data record whose value is not the record length), 2581 (a
// key entry of the order key whose length is not the key's, or a sequence
// state outside 0..8), 2582 (a sequential read whose candidate is not beyond
// the position in the reading direction: every walk advances or stops); the
// data record searches raise 2507 (entry_layout.h).
#pragma once

#include <cstdint>

#include "blocks/control_blocks.h"
#include "storage/tree_entry.h"

namespace pwk {

// ------------------------------------------------------------------ reading one record

// Reads the record that a data record or key entry stands for into the record
// buffer (strings back in the program's character set), makes it the current
// record and copies it to the saved image; takes the hold when it is requested
// and prepares the watch copies when a watch is. withMemos reads the memos as
// well (unless the no-memo request is set) and ends the read; without, the
// caller finishes the read with FetchMemos, and the read requests stay until
// then. 35 for no entry or a key entry whose data record is missing; 43 when
// another holder has the record (the operation is finished first and the read
// requests are kept).
int32_t FetchRecord(Drv_FCB* block, TreeEntry* entry, bool withMemos);
// The end of a read: marks the memos not loaded when the no-memo request is
// set, else reads them; then clears the read requests.
void FetchMemos(Drv_FCB* block);

// ------------------------------------------------------------------ positioning

// Replaces the position: the order key becomes key (none: record order), the
// position entry the key entry of the record buffer, or a record-order probe.
void SetOrder(Drv_FCB* block, Drv_KCB* key);

int32_t OrderRecords(Drv_FCB* block);                    // 41
int32_t OrderRecordsAt(Drv_FCB* block, int32_t record);  // 43
int32_t OrderRecordsFromPosition(Drv_FCB* block, const uint8_t* position,
                                 uint32_t length);                       // 63
int32_t LocateThenRecords(Drv_FCB* block, Drv_KCB* key);                 // 42
int32_t OrderKey(Drv_FCB* block, Drv_KCB* key);                          // 44
int32_t LocateThenKey(Drv_FCB* block, Drv_KCB* key);                     // 45
int32_t OrderKeyAtRecord(Drv_FCB* block, Drv_KCB* key, int32_t record);  // 46
int32_t OrderKeyAtValue(Drv_FCB* block, Drv_KCB* key, int32_t record);   // 47
int32_t OrderKeyFromPosition(Drv_FCB* block, Drv_KCB* key, const uint8_t* position,
                             uint32_t length);  // 64

// ------------------------------------------------------------------ sequential reading

enum ReadMode : int { kReadRecord = 0, kTestOnly = 1, kMoveOnly = 2 };
enum ReadDirection : int { kForwards = 0, kBackwards = 1 };

// Mode 0 reads the next record in the direction; mode 1 returns 1 when there
// is none and 0 otherwise, changing nothing; mode 2 moves without reading.
int32_t ReadSequential(Drv_FCB* block, int mode, int direction);
// Mode 0 inside the wait loop (operations 24 and 31).
int32_t ReadNext(Drv_FCB* block, int direction);
// Operation 49: n moves forwards (n > 0) or -n backwards, ending at the first
// that fails; always 0.
int32_t SkipRecords(Drv_FCB* block, int32_t count);

// ------------------------------------------------------------------ direct reads (wait loop)

int32_t ReadByNumber(Drv_FCB* block, int32_t record);                              // 16, 17
int32_t ReadByKey(Drv_FCB* block, Drv_KCB* key);                                   // 15
int32_t ReadByPosition(Drv_FCB* block, const uint8_t* position, uint32_t length);  // 66
int32_t ReadByKeyPosition(Drv_FCB* block, Drv_KCB* key, const uint8_t* position,
                          uint32_t length);  // 67

// ------------------------------------------------------------------ positions and requests

// The file position (61) and key position (62) of the current record in the
// block's position buffer, valid until the next position is taken. Without a
// current record the number is 0, which no record has.
int32_t GetPosition(Drv_FCB* block, const uint8_t** text, uint32_t* length);
int32_t GetKeyPosition(Drv_FCB* block, Drv_KCB* key, const uint8_t** text, uint32_t* length);
// The current record number as a native integer, 0 for none (27, 28).
uint32_t CurrentRecordNumber(const Drv_FCB* block);

// Hold the next record read, waiting seconds for another holder (-1: without
// limit) (18, 19); leave the next read's memos unread (65).
void RequestHold(Drv_FCB* block, int32_t seconds);
void RequestNoMemos(Drv_FCB* block);

// The wait for a held record: StartWait notes the clock when a hold with a
// limited wait is requested; WaitExpired is true (and clears the read
// requests) once more than the wait has passed since.
void StartWait(Drv_FCB* block);
bool WaitExpired(Drv_FCB* block);

}  // namespace pwk
