// Opening, creating and naming tables: the open-file list, table names, and the
// table-level operations open, create, close, remove, empty, copy and rename.
//
// Names. A table is named "file\!table": the file part is a path, the table
// part a name inside the file, stored and compared in upper case ("UNNAMED"
// when the name has no separator): ASCII letters by the fixed rule, other
// characters by the host's case map of the program's character set. A "\!" whose left part names an existing
// directory belongs to the file part ("dir\!X" is the file "dir\!X" when dir is
// a directory). The file part is normalized by the host's name check, which
// adds the default extension ".PWK".
//
// The open-file list. One PwkFile per operating-system file in the process,
// however many tables, control blocks and names use it: found by the file's
// identity (device and inode, volume and file index), so that two names of
// one file (a link, a mapped drive, a short name) never open it twice, which
// would make a commit wait for this process's own reader slot. Counted by its
// users. The entry of a file whose open failed stays in the list until the
// close that every failed open runs releases it; until then only its name
// (compared as the platform compares file names) finds it.
//
// Per-open state. An open table owns, in its Drv_FCB: the saved and scratch
// images (record length bytes each), the statistics and insert cursors, the
// position entry and position buffer, the collation buffer, and per key its
// statistics cursor (and, for a dynamic index, the private in-memory PwkFile
// that holds its entries), per memo its chunk cursor. OPEN_TABLE_OPEN is set
// before anything can fail, and CloseTable frees whatever was allocated, so
// every open that fails is undone by the close that follows it.
//
// The collation record (the OEM flag and collation table a table's strings and
// keys were written with) stays with its table: a rename keeps it, a copy
// carries it, an empty writes it again from the open table.
//
// Errors: the host name check's code; the open's (2 for a missing file, 36 for
// a file that is not a Pinewick file); 2 a table that does not exist; 47 a
// declaration that differs fatally from the stored definition; 5 a rename onto
// an existing table; kErrorNumbersExhausted (112, with a file error text) a
// create or copy in a file whose number counter cannot issue the numbers
// needed; the commit's code. Internal error 2540: a table name record whose
// value is not a table number.
#pragma once

#include <cstdint>
#include <string>

#include "blocks/control_blocks.h"
#include "storage/pwk_file.h"

namespace pwk {

inline constexpr char kDefaultExtension[] = ".PWK";
inline constexpr char kDefaultTableName[] = "UNNAMED";

// Mode words of the table operations (the program's own mode opens).
inline constexpr uint32_t kModeCreateTable = 0x100;
inline constexpr uint32_t kModeCreate = 0x142;  // create: read-write, shared, create the file
inline constexpr uint32_t kModeChange = 0x42;   // remove, rename, copy within a file: read-write, shared
inline constexpr uint32_t kModeRead = 0x40;     // the source of a copy to another file: read-only, shared

// A table name split into its normalized file name and its upper-case table
// name.
struct TableName {
    std::string file;
    std::string table;
};

// 0 and the parts, or the host name check's error.
uint32_t ParseTableName(const char* name, TableName* out);

// The list's file of a normalized name, its use count raised; opened with the
// password and mode word when it is not in the list yet. *file is set even
// when the open failed: the caller releases it.
uint32_t AcquireFile(const std::string& name, const char* password, uint32_t mode, PwkFile** file);
// Lowers the use count: the last release closes and destroys the file (also
// when its closing commit raises), any other puts it back into read mode.
void ReleaseFile(PwkFile* file);
// Whether the list holds the file that a normalized name leads to.
bool IsFileOpen(const std::string& name);

// A new table or record number (NextNumber): 0, or kErrorNumbersExhausted with
// the file error text posted that says what to do.
uint32_t IssueNumber(PwkFile& file, uint8_t out[4]);

// Opens (mode without kModeCreateTable), creates (with it) or prepares the
// removal of (removeFlag) the table that the block's file name names.
uint32_t OpenTableByName(Drv_FCB* block, uint32_t mode, bool removeFlag);
// 0 for a table that is not open; otherwise the final commit's code (0 for a
// table whose internal error was caught: it closes without committing). What
// the open allocated is freed, and the block's share of the file released,
// also when the final commit raises.
uint32_t CloseTable(Drv_FCB* block);
// Removes every entry of the open table, and empties its dynamic indexes.
void DropTable(Drv_FCB* block);
// With write, writes the definition and fresh statistics records; without,
// only places the statistics cursors on the stored ones.
void WriteTableFrame(Drv_FCB* block, bool write);

uint32_t EmptyTable(Drv_FCB* block);
// Removes the table the block names (not open), and the file with it when it
// was the file's last table and no other block of the process holds the file.
uint32_t RemoveTable(Drv_FCB* block);
// Copy or rename the table the block names (not open) to the new name, or the
// whole file when neither name has a table part: the host copies or renames
// it, and its error is the result (a whole-file operation never becomes a
// table copy). A whole-file copy is one committed state of the source; a file
// this process has open is committed first, and is never renamed nor replaced
// (5). A copy onto an existing table replaces it; a rename onto one gives 5,
// as does a copy or rename of a table onto itself under any name of its file.
// A failed copy or rename leaves both files as they were and no target file
// it created. A rename inside one file keeps the table number; a copy numbers
// its records compactly after its new table number, and the target's counter
// ends at its greatest number.
uint32_t CopyTable(Drv_FCB* block, const char* newName);
uint32_t RenameTable(Drv_FCB* block, const char* newName);

}  // namespace pwk
