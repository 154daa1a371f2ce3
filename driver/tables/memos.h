// Memos and BLOBs: their chunks in the record tree, the BLOB buffers, the
// program's BLOB operations and the clearing of the record buffer.
//
// Content. A memo's stored content is its buffer without trailing spaces (a
// buffer of spaces stores nothing); a BLOB's is its blobLength bytes at
// blobData. Both are stored in the OEM character set when the table's OEM flag
// is set and the memo is not raw (MEMO_RAW), converted while copied into or out
// of a chunk. Empty content has no chunk at all.
//
// Chunks. Memo m (0-based) of record R is stored in chunks T, FC, R, m, c with
// c = 0, 1, ... (big-endian), each holding at most 256 content bytes; the first
// chunk of a BLOB carries the BLOB's total length (u32 little-endian) in front
// of its content. The chunk number is 16 bits wide, so a BLOB holds at most
// 65536 chunks (16 MiB): the BLOB operations refuse to make a BLOB longer (47),
// and a write meeting one anyway raises internal error 2603 before any chunk of
// the record is touched.
//
// Stored chunks are not trusted: a memo chunk whose content would run past the
// memo's size (2600), a BLOB chunk whose content would run past the length its
// first chunk gives, or a length beyond 16 MiB (2601), a BLOB's first chunk
// without its length (2602), chunk numbers that do not run 0, 1, 2, ... (2604)
// and an entry of a record's chunk range that is not laid out as a chunk (2606)
// are reported as internal errors, never followed past a buffer. A BLOB whose
// chunks hold fewer bytes than its length is read with spaces for the rest.
// Out of memory for a BLOB is internal error 2605.
//
// BLOB buffers. A BLOB's memory is a movable global memory block owned by its
// MemoDesc (blobHandle, locked at blobData, blobLength bytes): created or
// resized by a read of the record and by the BLOB operations, freed when a read
// finds no chunk, by the zero-handle property set, and by CloseTable.
//
// Watch copies. A memo that is not a BLOB gets a watch copy (size bytes) after
// a watched read; the read fills it with the stored (OEM) content; the compare
// mode of MemoIO checks the stored chunks against it. Copies live until close.
//
// BLOB numbers of the operations count from 1; a number that names no BLOB
// gives 80, as do slice bounds below 0 and a property value that is not a live
// handle of the movable memory. The operations that allocate (76, and 78 with
// a nonzero length or handle) need the table open (37): CloseTable frees what
// they allocate. Slice reads always push one string, empty when refused.
#pragma once

#include <cstdint>

#include "blocks/control_blocks.h"
#include "storage/tree_entry.h"

namespace pwk {

// Properties of BLOBs (the numbers are the host's).
inline constexpr uint32_t kBlobPropertyHandle = 31894;
inline constexpr uint32_t kBlobPropertyChanged = 31899;
inline constexpr uint32_t kBlobPropertyLength = 31929;

// The most chunks one memo or BLOB can have: the chunk number is 16 bits.
inline constexpr uint32_t kMaxChunks = 65536;

enum MemoMode : int {
    kMemoRead = 0,     // read every memo of the record into its buffer
    kMemoRewrite = 1,  // rewrite the stored chunks from the buffers
    kMemoDelete = 2,   // delete every chunk of the record
    kMemoCompare = 3,  // 1 when a stored memo differs from its watch copy
};

// After an add: inserts the chunks of every memo of the new record R through
// each memo's chunk cursor.
void WriteNewMemos(Drv_FCB* block, const uint8_t record[4]);
// One of the MemoModes over every memo of record R. 0, or for kMemoCompare 1
// when a memo differs. A rewrite leaves identical chunks untouched.
int32_t MemoIO(Drv_FCB* block, const uint8_t record[4], int mode);
// The entry after the given one when it is a memo chunk of the same table and
// record, else none.
TreeEntry* NextChunk(Drv_FCB* block, const TreeEntry* entry);

// False when the memos of the current record were not loaded
// (OPEN_MEMOS_NOT_LOADED), else whether a stored memo differs from its watch
// copy.
bool MemosChanged(Drv_FCB* block);
// Unless the memos are not loaded: a watch copy for every memo that is not a
// BLOB and has none yet.
void PrepareWatchCopies(Drv_FCB* block);

// n = 0 frees the BLOB; otherwise the BLOB's block becomes n bytes (the
// existing bytes kept up to the smaller size), locked at blobData. Out of
// memory is internal error 2605 (the BLOB is left as it was).
void ResizeBlob(MemoDesc* memo, uint32_t n);
void FreeBlob(MemoDesc* memo);

// The program's BLOB operations (m counts from 1).
int32_t BlobRead(Drv_FCB* block, int32_t m, int32_t from, int32_t to);   // 75: pushes the slice
int32_t BlobWrite(Drv_FCB* block, int32_t m, int32_t from, int32_t to);  // 76: pops the slice
int32_t BlobSize(Drv_FCB* block, int32_t m, intptr_t* value);            // 77
// 78: the value's decimal digits (other characters skipped) set the property.
int32_t SetBlobProperty(Drv_FCB* block, int32_t m, const char* property, const char* value);
// 79: the property as decimal text in a static buffer; -1 when the number is
// not a BLOB property (the caller answers empty).
int32_t GetBlobProperty(Drv_FCB* block, int32_t m, const char* property, const char** text, int32_t* length);

// 82: clears the record buffer and every memo and BLOB by the host's fill
// rules for fill code f.
int32_t ClearBuffer(Drv_FCB* block, int32_t fill);

}  // namespace pwk
