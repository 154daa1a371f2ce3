// Opening, creating and naming tables: the open-file list, table names, and the
// table-level operations open, create, close, remove, empty, copy and rename.
//
// Names. A table is named "file\!table": the file part is a path, the table
// part a name inside the file, stored and compared in upper case ("UNNAMED"
// when the name has no separator). A "\!" whose left part names an existing
// directory belongs to the file part ("dir\!X" is the file "dir\!X" when dir is
// a directory). The file part is normalized by the host's name check, which
// adds the default extension ".PWK".
//
// The open-file list. One PwkFile per operating-system file in the process,
// however many tables and control blocks use it, found by its normalized name
// (compared without case on Windows, exactly on Linux, as the platform compares
// file names) and counted by its users. The entry of a file whose open failed
// stays in the list until the close that every failed open runs releases it.
//
// Per-open state. An open table owns, in its Drv_FCB: the saved and scratch
// images (record length bytes each), the statistics and insert cursors, the
// position entry and position buffer, the collation buffer, and per key its
// statistics cursor (and, for a dynamic index, the private in-memory PwkFile
// that holds its entries), per memo its chunk cursor. OPEN_TABLE_OPEN is set
// before anything can fail, and CloseTable frees whatever was allocated, so
// every open that fails is undone by the close that follows it.
//
// Errors: the host name check's code; the open's (2 for a missing file, 36 for
// a file that is not a Pinewick file); 2 a table that does not exist; 47 a
// declaration that differs fatally from the stored definition; 5 a rename onto
// an existing table; the commit's code. Internal error 2540: a table name
// record whose value is not a table number.
#pragma once

#include <cstdint>
#include <string>

#include "boundary/control_blocks.h"
#include "storage/pwk_file.h"

namespace pwk {

inline constexpr char kDefaultExtension[] = ".PWK";
inline constexpr char kDefaultTableName[] = "UNNAMED";

// Mode words of the table operations (the program's own mode opens).
inline constexpr uint32_t kModeCreateTable = 0x100;
inline constexpr uint32_t kModeCreate = 0x142;  // create: read-write, shared, create the file
inline constexpr uint32_t kModeChange = 0x42;   // remove, copy, rename: read-write, shared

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
void ReleaseFile(PwkFile* file);
// Whether the list holds a file of that normalized name.
bool IsFileOpen(const std::string& name);

// Opens (mode without kModeCreateTable), creates (with it) or prepares the
// removal of (removeFlag) the table that the block's file name names.
uint32_t OpenTableByName(Drv_FCB* block, uint32_t mode, bool removeFlag);
// 0 for a table that is not open; otherwise the final commit's code (0 for a
// table whose internal error was caught: it closes without committing).
uint32_t CloseTable(Drv_FCB* block);
// Removes every entry of the open table, and empties its dynamic indexes.
void DropTable(Drv_FCB* block);
// With write, writes the definition and fresh statistics records; without,
// only places the statistics cursors on the stored ones.
void WriteTableFrame(Drv_FCB* block, bool write);

uint32_t EmptyTable(Drv_FCB* block);
// Removes the table the block names (not open), and the file with it when it
// was the file's last table.
uint32_t RemoveTable(Drv_FCB* block);
// Copy or rename the table the block names (not open) to the new name: the
// whole file when neither name has a table part and the host can copy or
// rename it, else the table. A copy onto an existing table replaces it; a
// rename onto one gives 5, as does a copy or rename of a table onto itself.
// A rename inside one file keeps the table number; a copy's target counter
// ends above every record number of the copy.
uint32_t CopyTable(Drv_FCB* block, const char* newName);
uint32_t RenameTable(Drv_FCB* block, const char* newName);

}  // namespace pwk
