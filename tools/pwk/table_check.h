// The table-level checks of `pwk check`, run on a file whose record tree the
// structure walk (file_check.h) found sound. For every table name record:
//   - the table's definition is present and readable, and so is its collation
//     record;
//   - the table's statistics count equals its data records, and each
//     maintained key's count (a key neither on demand nor a dynamic index)
//     equals its entries;
//   - every key entry points at an existing data record, unless it is one an
//     on-demand rebuild will replace anyway (its record number at or above the
//     key's rebuild-from number);
//   - every data record has the record length, and its entry is present in
//     each maintained key whose rebuild-from number is 0 (recomputed from the
//     image as a write builds it, after converting OEM strings back);
//   - memo chunks are complete: numbered 0, 1, 2... per record and memo, of a
//     memo the definition has and of a record that exists, a BLOB's length
//     prefix equal to the bytes of its chunks, a memo's bytes within its size.
// Entries of a table number that no name record names are reported too, when
// they belong to a file that holds tables: beside other tables' name records,
// or when they include a table's statistics record or definition. A file of
// other entries alone (the engine keeps any keys) has no tables to check.
//
// Every walk goes through the engine's searches in ascending key order and
// takes at most as many steps as the structure walk counted leaf entries, so
// no count or number read from the file drives a loop.
#pragma once

#include "file_check.h"

namespace pwk::tool {

// Adds one problem per finding to the report, each naming its table and, where
// it has one, the record number.
void CheckTables(PwkFile& file, CheckReport& report);

}  // namespace pwk::tool
