// Key and index builds: the entries of a table's keys made from its records
// by one sort, and the component list of a dynamic index given as text.
//
// A key is complete (rebuild-from number 0 in its statistics record) or
// pending from a record number N on: the entries of records N and above may
// be missing or wrong. A build reads the table's data records from the start
// record on (1 for a dynamic index or with the full-build option, else the
// rebuild-from number), sorts their key values with the external sorter
// (items: the encoded key value, then the record number most significant
// byte first, so equal values come out by record number) and inserts the
// entries in ascending order. It leaves the key complete, or pending from
// the start record (cancelled, interrupted, the sorter failed) or from the
// smallest record whose value a unique key already held (40).
//
// Checkpoints: whenever the key's file has kCheckpointDirtyPages dirty pages
// during the insertion, the count is written, the rebuild-from number set to
// the start record and the file committed, so that memory stays bounded and a
// build that a crash interrupts is taken up again from the start record by
// the next one. A dynamic index lives in a private in-memory file: it is
// never committed and disappears with the open table.
//
// Progress (only while a deferred build runs, STATE_DEFERRED_RUNNING): the
// host's event 5697 is raised every so many records (the table's progress
// rate); a nonzero answer cancels (93) before anything of the pass is
// inserted, so the key keeps the entries it had. A host that closes the file
// during the event abandons the operation through the trap with code -1.
//
// Errors: 8 (no component text, no memory); 76 (a component names no field);
// 80 (components set on a key that is not a dynamic index, or a table whose
// program buffer does not hold a record); 40; 93; the open's error when the
// build opens the table itself (32 when another process has the file open
// and so keeps the build's deny-write open out); the commit's error; a
// sorter failure as SorterError gives it (external_sorter.h). Internal error
// 2610: a stored data record whose value is not the record length.
#pragma once

#include <cstdint>

#include "blocks/control_blocks.h"

namespace pwk {

inline constexpr uint32_t kCheckpointDirtyPages = 400;
// The table is opened read-write, denying others to write, when a build
// finds it closed.
inline constexpr uint32_t kModeBuild = 0x22;
inline constexpr int32_t kEventBuildProgress = 5697;
inline constexpr int32_t kEventBuildEnd = 5698;

// Operations 3 (shrink false) and 26 (shrink true): every key that is not an
// index, in declaration order, up to the first that fails; with shrink, and
// when all succeeded, the file is cut back to its data end.
int32_t BuildAllKeys(Drv_FCB* table, bool shrink);
// Operation 6, and 5 and 34 after ParseKeyComponents: one key, with an
// optional filter text (null for none). insideBuildAll suppresses the end
// notification that BuildAllKeys raises once for all keys.
int32_t BuildKey(Drv_FCB* table, Drv_KCB* key, const char* filter, bool insideBuildAll);
// Replaces the components of a dynamic index by the fields named in text:
// "[blanks][-|+]NAME,..." with names compared in upper case, blanks before a
// comma belonging to the name; an empty text gives no components (the key
// then is not built). The components stay as they were on any error; once
// they are replaced, the index of an open table holds no entries until it is
// built again (those of the old components would not fit).
int32_t ParseKeyComponents(Drv_FCB* table, Drv_KCB* key, const char* text);
// Writes the table's collation record afresh from the program's collation
// table and the table's OEM flag. The table's file must be in write mode.
void RewriteCollation(Drv_FCB* table);
// In progress mode: reports a failed result with Hol$seterror, then raises
// the end event; a nonzero answer turns a result of 0 into 93.
int32_t NotifyBuildEnd(Drv_FCB* table, int32_t result);

}  // namespace pwk
