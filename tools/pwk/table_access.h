// Tables as the data commands of pwk see them: the driver loaded through the
// host's program API, a table's layout learnt from the file, the table
// declared again with that layout, and the conversion of field values between
// record bytes and text.
//
// The tool declares no record of its own. It opens a table with record length
// 0, which makes the driver read the stored definition into its block, copies
// the description out of the block (fields, keys, memos and BLOBs), closes
// that open and declares the table again with exactly that layout; from then
// on it works like any program that declared the table itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arguments.h"
#include "hvrunx/program.h"

namespace pwk::tool {

struct FieldLayout {
    uint8_t type = 0;  // the host's type code
    std::string name;
    std::string label;
    uint32_t offset = 0;
    uint32_t size = 0;           // element size x element count
    uint32_t elementCount = 1;   // product of the dimensions
    bool overlaid = false;       // no storage of its own
    uint32_t firstAtOffset = 0;  // 1-based field an overlay lies over, or 0
    uint8_t digits = 0;          // decimals: digits in all
    uint8_t places = 0;          // decimals: digits after the point
    std::string picture;         // strings
    uint8_t level = 1;           // nesting, reconstructed from the group extents

    uint32_t ElementSize() const { return elementCount != 0 ? size / elementCount : size; }
};

struct KeyComponentLayout {
    int field = 0;  // 0-based index into the fields
    bool descending = false;
};

struct KeyLayout {
    std::string name;
    std::string label;
    uint8_t flags = 0;  // the driver's key flags (KEY_* in control_blocks.h)
    std::vector<KeyComponentLayout> components;
};

struct MemoLayout {
    std::string name;
    std::string label;
    uint32_t size = 0;
    uint8_t flags = 0;  // MEMO_RAW, MEMO_BLOB

    bool IsBlob() const;
};

struct TableLayout {
    uint32_t recordLength = 0;
    bool oem = false;
    std::vector<FieldLayout> fields;
    std::vector<KeyLayout> keys;
    std::vector<MemoLayout> memos;
};

// One column of a CSV or JSON record: one element of a field with storage of
// its own, or one memo or BLOB. Arrays give a column per element, NAME[1]...
struct Column {
    std::string name;
    int field = -1;  // index into the fields, or -1 for a memo
    uint32_t element = 0;
    int memo = -1;  // index into the memos, or -1 for a field
};

// The text of a driver result: "error 40 (duplicate key)", followed by the
// file error the driver recorded, if any.
std::string DescribeError(const hv::Result& result);

// The owner (password) of the files a command opens: from PWK_OWNER, else
// asked on the terminal when an open shows that one is needed. Never taken
// from the command line and never printed; wiped when the session ends.
class Session {
public:
    explicit Session(const char* command) : command_(command) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Loads the driver beside the program; false (with a message) on failure.
    // Standard output is switched to binary on Windows.
    bool Load();
    const hv::Driver& Driver() const { return driver_; }
    const std::string& Owner() const { return owner_; }
    // After an open that failed with 36, as an enciphered file opened without
    // its owner does: asks for the owner once, when nothing gave it yet and
    // input is a terminal. True when the open is worth trying again.
    bool AskOwnerAfter(const hv::Result& failedOpen);

    // "pwk COMMAND: SUBJECT: TEXT" on standard error.
    void Report(const std::string& subject, const std::string& text) const;

private:
    const char* command_;
    hv::Driver driver_;
    std::string owner_;
    bool ownerGiven_ = false;
};

// Access modes of an open: read-only or read-write, and what other opens of
// the file may do meanwhile. A command that reads a table as one consistent
// state opens it denying writes (no other process may have it open for
// writing); one that replaces or removes what others might be reading opens
// it exclusively.
constexpr intptr_t kReadShared = 0x40;
constexpr intptr_t kWriteShared = 0x42;
constexpr intptr_t kReadDenyWrite = 0x20;
constexpr intptr_t kWriteExclusive = 0x12;

// What to tell a user whose open in this mode another process's open keeps
// out (error 32): empty for a shared mode, whose opens no open keeps out.
std::string SharingConflict(intptr_t mode);
// "cannot open: " and why: the sharing conflict, else the driver's error.
std::string CannotOpen(const hv::Result& opened, intptr_t mode);
// As CannotOpen, and for a table the file lacks, which tables it has (read
// from the file, which stays as it is).
std::string CannotOpenTable(const Session& session, const std::string& name, const hv::Result& opened,
                            intptr_t mode);
// The names of a file's tables read from its name records through the storage
// engine, read-only and shared, holding a reader slot for the walk (so no
// commit changes the names under it). False with the reason when the file
// cannot be opened or its tree cannot be read.
bool ReadTableNames(const std::string& fileName, const char* owner, std::vector<std::string>* names,
                    std::string* failure);
// True when both names lead to one existing file (through links too).
bool SameFile(const std::string& one, const std::string& other);

// The trace file that --trace named (empty: none). Every table a command
// declares afterwards traces each call to it there, switched on through the
// trace file property before the table's first operation: the trace shows
// what the driver was asked and answered, as for any program that traces.
void SetTraceFile(const std::string& name);
// Empty when the trace file may take the command's lines; otherwise why not:
// it is a file that the command's arguments name (as given, as the file of a
// table name, or either side of NAME=VALUE) or the transaction control file
// beside one of them, under any name (a symbolic or hard link too). Lines
// appended there would land in a database, or in the command's own input or
// output. Checked before the command opens anything.
std::string TraceFileConflict(const std::string& trace, const std::vector<std::string>& args);
// Switches tracing on for a declared file that has made no call yet (nothing
// without a trace file). The file keeps its block from then on, so that the
// setting lasts from the first call to the last.
void StartTracing(hv::File& file);

// A table named without a declared record, bound to the session's driver: an
// open of it makes the driver read the stored definition, and the operations
// on whole tables (copy, rename, empty, remove) take a table so named.
struct UndeclaredTable {
    UndeclaredTable(Session& session, const std::string& name);
    hv::RecordType none;
    hv::FileDecl decl;
    hv::File file;
};

// The table named, opened in the mode, asking for the owner when the file
// needs one: the driver's answer, 0 when *table is open.
hv::Result OpenUndeclared(Session& session, const std::string& name, intptr_t mode,
                          std::unique_ptr<UndeclaredTable>* table);

// Holds a table open exclusively while the driver works on its file: the
// driver's own opens of that file during the command share this open (one
// open file per file in a process), so no other process can have the file
// open meanwhile, nor read a table that is being replaced or moved away.
class ExclusiveHold {
public:
    ExclusiveHold() = default;
    ~ExclusiveHold() { Release(); }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;

    // The driver's answer, 0 when the table is held (reports nothing).
    hv::Result Take(Session& session, const std::string& name);
    // As Take, reporting a failure; returns the exit code.
    int TakeOrReport(Session& session, const std::string& name);
    hv::File& File() { return table_->file; }
    // The close's answer (0 when nothing was held).
    hv::Result Release();

private:
    std::unique_ptr<UndeclaredTable> table_;
};

// For a command that replaces the table named: 0 when it may go on, holding
// the table exclusively when it exists. A table that exists (with
// onlyWithRecords: that holds records) is replaced only when `replace` is
// set, else refused with exit code 1; 2 when it cannot be held.
int HoldForReplacing(Session& session, const std::string& name, bool replace, bool onlyWithRecords,
                     ExclusiveHold* hold);

// The file that a table's name names ("people.pwk" of "people.pwk\!PEOPLE"),
// with the default extension added where the driver adds it. A folder whose
// name holds the separator is part of the file's name, as for the driver.
std::string FileOfTableName(const std::string& name);
bool FileExists(const std::string& name);
// The name of an open table's file, as the driver found it.
std::string FileOfOpenTable(hv::File& open);

// A table declared with its stored layout and open.
class Table {
public:
    Table() = default;
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // Learns the layout and opens the table with it. Returns an exit code:
    // 0, or 2 after reporting why the table cannot be opened.
    int Open(Session& session, const std::string& name, intptr_t mode);
    void Close();

    const TableLayout& Layout() const { return layout_; }
    std::string FileName() { return FileOfOpenTable(*file_); }
    hv::File& File() { return *file_; }
    uint8_t* Record() { return file_->Record(); }
    // The 0-based key of a name (as stored; compared without regard to case), or -1.
    int FindKey(const std::string& name) const;
    std::vector<Column> Columns() const;

    // The content of memo m (not a BLOB) without trailing spaces; the bytes of a BLOB.
    std::string MemoText(int memo);
    // Puts text into memo m; false when it is longer than the memo. A BLOB
    // takes the bytes as they are, any length.
    bool SetMemo(int memo, const std::string& bytes);

private:
    std::unique_ptr<hv::RecordType> type_;
    std::unique_ptr<hv::FileDecl> decl_;
    std::unique_ptr<hv::File> file_;
    TableLayout layout_;
    bool open_ = false;
};

// The options that choose driver settings: --cache-mb N (the reading
// commands: the store of decoded pages may hold N MiB, for the file and the
// whole process). Imports run in transactions, so the batch limits are not
// theirs to choose.
// Sends the settings that the parsed options choose to an open table's file.
// 0, or 2 after reporting a value the driver refuses.
int ApplySettings(Session& session, const std::string& name, Table& table, const Arguments& parsed);

// "BY_ID, BY_NAME": the keys of a layout, for a message ("none" without keys).
std::string KeyList(const TableLayout& layout);

// The layout of a table, read from the block of a table opened without a
// record. The file keeps no nesting levels and no field that an overlay lies
// over: they are reconstructed from the extents of the groups and the offsets.
TableLayout ReadLayout(hv::File& undeclared);

// The places of a decimal are kept in the table's stored definition, in the
// byte that holds the decimal's digit count: digits + 32 x places. Only the
// digit count and the element size are stored for a decimal, and the digit
// count is descriptive (a program that declares the field with another digit
// count opens the table all the same, and the element size alone decides how
// values are stored and keyed), so the file stays readable by every program
// and the places come back to those that know the form. The form is taken
// only where it is unambiguous: a digit count that fits its element size
// ((digits + 2) / 2 bytes, so at most 31 digits) and places from 1 to 7, no
// more than the digits. Any other byte is a plain digit count, as every
// table written without places has.
constexpr uint8_t kMaxDecimalPlaces = 7;
constexpr uint8_t kMaxDecimalDigitsWithPlaces = 31;
uint8_t StoredDecimalDigits(uint8_t digits, uint8_t places);
void SplitDecimalDigits(uint8_t stored, uint32_t elementSize, uint8_t* digits, uint8_t* places);

// Builds a declaration of the layout on the given record type (which must
// outlive it).
void Declare(const TableLayout& layout, hv::RecordType* type, hv::FileDecl* decl);

// The value of one element of a field in a record, as text: numbers in
// decimal (reals in the shortest form that reads back to the same value,
// decimals with their places: 123.40), strings without their padding, dates
// as YYYY-MM-DD and times as HH:MM:SS.hh. The day number of a date counts
// from 1 on 0001-01-01 in the Gregorian calendar (0: no date, written empty);
// a time counts hundredths of a second from midnight. A date after 9999-12-31
// or a time of 24 hours or more (only a program can store one) is written as
// its number.
std::string FieldText(const FieldLayout& field, uint32_t element, const uint8_t* record);
// True when the field's type is a number that JSON writes as a number:
// neither a date nor a time (written as text) nor a decimal (a string, so
// that no digit is lost to a reader's binary reals).
bool IsNumeric(const FieldLayout& field);
// Stores text into one element of a field; false with a reason when the text
// is not a value of the field's type or does not fit. Empty text stores 0 or
// an empty string. Dates and times take the forms FieldText writes, or their
// numbers; a time is below 24 hours.
bool SetFieldText(const FieldLayout& field, uint32_t element, const std::string& text, uint8_t* record,
                  std::string* problem);

// The host's type name of a code ("int32"), or "type N".
std::string TypeNameOf(uint8_t type);

std::string Base64Encode(const std::string& bytes);
bool Base64Decode(const std::string& text, std::string* bytes);

}  // namespace pwk::tool
