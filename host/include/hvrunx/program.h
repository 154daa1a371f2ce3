// The program API of the host runtime: how a program (a test, the pwk tool, an
// example) declares files the way a 4GL program does and performs operations on
// them through a driver loaded by file name.
//
//   hv::Driver driver;                         // loads, runs start-up, reads the registration
//   driver.Load(hv::Driver::DefaultPath());
//   hv::RecordType type;
//   int id = type.Field("ID", hv::FieldType::Int32);
//   int name = type.Field("NAME", hv::FieldType::String, 30);
//   hv::FileDecl decl(type);
//   decl.SetName("people.pwk\\!PEOPLE");
//   decl.AddKey({"BY_ID", "", {id}, 0});
//   hv::File file(driver, decl);
//   hv::Result r = file.Call(OP_OPEN, {0x42});
//   if (r.error) ... r.fileErrorCode, r.fileErrorMessage
//
// The API is a static library linked into the program; it talks to the host
// runtime's services and to the driver's entry function only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/operations.h"
#include "host_state.h"
#include "services.h"

namespace hv {

// The host's field types. Sizes of the fixed types are ElementSize(); strings,
// decimals and groups take their size from the declaration.
enum class FieldType : uint8_t {
    Byte = FIELD_BYTE,        // "byte":    1, unsigned
    Int16 = FIELD_SHORT,      // "int16":   2, signed
    UInt16 = FIELD_USHORT,    // "uint16":  2, unsigned
    UInt32 = FIELD_ULONG,     // "uint32":  4, unsigned
    Date = FIELD_DATE,        // "date":    4, unsigned day number
    Int32 = FIELD_LONG,       // "int32":   4, signed
    Time = FIELD_TIME,        // "time":    4, unsigned hundredths since midnight
    Real32 = FIELD_REAL4,     // "real32":  4, IEEE single
    Real64 = FIELD_REAL8,     // "real64":  8, IEEE double
    Decimal = FIELD_DECIMAL,  // "decimal": (digits + 2) / 2 bytes, packed, sign nibble first
    String = FIELD_STRING,    // "string":  declared size, space-padded
    CString = FIELD_CSTRING,  // "cstring": declared size, zero-terminated
    PString = FIELD_PSTRING,  // "pstring": declared size, first byte the length
    Group = FIELD_GROUP,      // "group":   the size of its fields
};

// The element size of a fixed type, 0 for the types whose size is declared.
uint32_t ElementSize(FieldType type);
// The type's name as above; the host's _drv_GetTypeName gives the same.
const char* TypeName(FieldType type);
// The type of a name (as TypeName gives it); false for an unknown name.
bool TypeFromName(const std::string& name, FieldType* type);

struct FieldOptions {
    std::vector<uint32_t> dimensions;  // empty: not an array
    std::string label;                 // empty: the same as the name
    std::string picture;               // strings: the display picture
    std::string comment;
    std::string secondText;
    uint8_t digits = 0;  // decimals: digit count
};

// A record type: fields laid out one after another, groups that collect the
// fields declared until EndGroup, and overlays that start at an earlier field's
// offset. Field numbers are 1-based in declaration order, as keys name them.
class RecordType {
public:
    RecordType();
    ~RecordType();
    RecordType(const RecordType&) = delete;
    RecordType& operator=(const RecordType&) = delete;

    // A field at the current offset. size is the element size for strings and
    // decimals (decimals may give 0 to take it from the digits) and ignored for
    // fixed types. Returns the field number.
    int Field(const std::string& name, FieldType type, uint32_t size = 0, const FieldOptions& options = {});
    // A field that lies over field `over` (same offset, no storage of its own).
    int Overlay(int over, const std::string& name, FieldType type, uint32_t size = 0,
                const FieldOptions& options = {});
    // A group: the fields declared until EndGroup are its members. With `over`
    // the group lies over that earlier field (an overlaid group).
    int BeginGroup(const std::string& name, const FieldOptions& options = {}, int over = 0);
    void EndGroup();
    // A descriptor exactly as given (the offset, type, level and sizes are not
    // checked), for declarations that a compiler would not make.
    int Raw(const HostFieldDescriptor& descriptor, const std::string& label = {},
            const std::string& comment = {});
    // Replaces the record's own descriptor (index 0), normally a group.
    void SetRecordDescriptor(const HostFieldDescriptor& descriptor);

    uint32_t Length() const;  // bytes of the record
    int FieldCount() const;
    uint32_t Offset(int field) const;
    uint32_t Size(int field) const;
    FieldType Type(int field) const;
    const std::string& Name(int field) const;
    // Field number of a name (exact), 0 when none.
    int Find(const std::string& name) const;
    // The host's descriptor, valid while the RecordType lives and unchanged.
    const HostTypeDescriptor* Descriptor() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct KeyDef {
    std::string name;
    std::string label;
    std::vector<int32_t> components;  // 1-based field numbers, negative = descending
    uint32_t flags = 0;               // HOSTKEY_* bits
};

struct MemoDef {
    std::string name;
    std::string label;
    uint32_t size = 0;
    uint8_t flags = 0;  // MEMO_RAW, MEMO_BLOB
};

// How the declaration gives the file name to the driver.
enum class NameForm {
    Terminated,  // length -1: NUL-terminated text
    LengthByte,  // length -2: the first byte holds the length
    Counted,     // the length field holds the length
};

// A loaded driver: the library, its registration record and its entry.
class Driver {
public:
    Driver();
    ~Driver();  // unloads the library, which runs its stop routines
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // The driver file beside the running program (HVPWKX.dll or HVPWKX.so).
    static std::string DefaultPath();
    // Loads the library by file name, which runs its start-up, finds
    // PWK_DrvReg and takes the entry point from it. False with a message on failure.
    bool Load(const std::string& path, std::string* error = nullptr);
    void Unload();
    bool Loaded() const;

    const uint8_t* Registration() const;  // PWK_DrvReg
    // The entry function: PINEWICK(operation, file, args).
    intptr_t Call(int32_t operation, HostFile* file, intptr_t* args) const;
    // A symbol of the library (tests look for exports with it).
    void* Symbol(const char* name) const;

private:
    void* library_ = nullptr;
    const uint8_t* registration_ = nullptr;
    intptr_t (*entry_)(int32_t, HostFile*, intptr_t*) = nullptr;
};

// A file declaration: its name, owner, options, flags, record type, keys and
// memos, and the HostFile, HostKey and HostMemo records built from them.
class FileDecl {
public:
    explicit FileDecl(const RecordType* type = nullptr);
    explicit FileDecl(const RecordType& type) : FileDecl(&type) {}
    ~FileDecl();
    FileDecl(const FileDecl&) = delete;
    FileDecl& operator=(const FileDecl&) = delete;

    void SetName(const std::string& name, NameForm form = NameForm::Counted);
    void SetNoName();  // a null name text
    void SetOwner(const std::string& owner);
    void SetOptions(const std::string& options);
    void SetFlags(uint8_t flags);           // HOSTFILE_* bits
    void SetRecordLength(uint32_t length);  // default: the record type's length
    int AddKey(const KeyDef& key);          // returns the 0-based key index
    int AddMemo(const MemoDef& memo);       // returns the 0-based memo index

    // The host's records, built on first use; later changes rebuild them only
    // while the driver has no block for the file.
    HostFile* Host();
    HostKey* Key(int index);
    HostMemo* Memo(int index);
    uint8_t* Record();  // the record buffer (record length bytes, zeroed)
    uint32_t RecordLength() const;
    const RecordType* Type() const;
    // The program's settings of the file, which HostFile::hostLink points at.
    HostFileSettings* Settings();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What one call left: the value, the posted error and file error, and the
// string the call pushed (string-result operations and BLOB reads).
struct Result {
    intptr_t value = 0;
    int32_t error = 0;                // Hol$seterror, 0 when none was posted
    HostFile* errorFile = nullptr;    // Hol$SetErrorFile
    std::string fileErrorCode;        // Hol$setfileerror code text
    std::string fileErrorMessage;     // Hol$setfileerror message
    std::optional<std::string> text;  // the string the call left on the stack
};

class Transaction;

// A declared file bound to a loaded driver.
class File {
public:
    File(const Driver& driver, FileDecl& decl);
    // Frees the driver's block if one is left (as a runtime does at exit); a
    // file still joined to a transaction rolls the transaction back first, a
    // redirected file ends its redirection.
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // One call: pushes the strings (the first is pushed first, so the last is
    // string 1), clears the host's error state, calls the entry function, and
    // collects the posted error and any string the call pushed. A close of a
    // table joined to a Transaction is refused (error 80) until it ends.
    Result Call(int32_t operation, std::vector<intptr_t> args = {},
                const std::vector<std::string>& strings = {});
    // A key operation: slot 0 holds the HostKey of key index `key`.
    Result CallKey(int32_t operation, int key, std::vector<intptr_t> args = {},
                   const std::vector<std::string>& strings = {});

    // Host-kept state bits of the block (the host applies them in its state calls).
    void SetKeepBlock(bool keep);       // state bit 16
    void SetRecordLengthMode(bool on);  // state bit 1

    FileDecl& Decl();
    HostFile* Host();
    Drv_FCB* Block();  // the driver's block, or null
    uint8_t* Record();

private:
    friend class Transaction;
    const Driver& driver_;
    FileDecl& decl_;
    Transaction* transaction_ = nullptr;  // the transaction the file has joined, if any
};

// A transaction over open tables: the changes made through the joined tables
// reach the disk together at Commit, or none of them do.
//
//   hv::Transaction transaction;
//   transaction.Join(orders);                 // each an hv::File with its table open
//   transaction.Join(stock);
//   ... add, update and delete records through orders and stock ...
//   hv::Result r = transaction.Commit();      // r.error: nothing of it was stored
//
// What joins is the file of the table: every table of a joined file takes
// part, also one that was not joined itself. Until the commit nothing of a
// joined file reaches the disk: its changed pages stay in memory, and it is
// in write mode, so other processes read its last committed state and wait
// to write. A commit that changed two or more files goes through transaction
// control files ("pinewick.tcf" beside each file), so that after a crash
// every file holds the old state or every file the new one.
//
// A Transaction is used once: it begins at its first Join and ends at its
// Commit or Rollback, or when it goes out of scope, which rolls back. The
// driver keeps one transaction per process, so while one Transaction has
// joined tables every other refuses to join; and a joined table is not closed
// until the transaction ends (its File ending rolls the transaction back).
// Results are the driver's as posted; a misuse the API refuses before the
// driver sees it gives error 80 (37 for a table that is not open) with the
// reason in fileErrorMessage and no fileErrorCode.
class Transaction {
public:
    Transaction() = default;
    ~Transaction();  // rolls back what is still joined; never throws
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Joins the file of the table open through `file` (operation 22), which
    // puts it in write mode; a table joined again is joined once, and so is a
    // file whose tables join one by one. Nothing is joined on an error.
    Result Join(File& file);
    // Commits every joined file (operation 8) and ends the transaction. The
    // result is the commit's: on an error no file keeps any change of the
    // transaction. Committing a Transaction that joined nothing stores nothing.
    Result Commit();
    // Drops every change of the joined files (operation 40) and ends the
    // transaction.
    Result Rollback();
    // Whether some table has joined and the transaction has not ended.
    bool Active() const { return !files_.empty(); }
    // Whether Commit or Rollback has ended it.
    bool Ended() const { return ended_; }

private:
    Result End(int32_t operation);
    std::vector<File*> files_;
    bool ended_ = false;
};

// Deferred key builds with progress: the program arms a table, asks for a
// build (operations 3, 5, 6, 26, 34), which then only posts a message and
// returns, and runs its message loop, which answers the message with
// operation 84. The build raises its events meanwhile and the loop passes
// each to the program's callback, which may cancel.
//
//   hv::MessageLoop loop([&](const hv::BuildEvent& e) {
//       if (!e.end) ShowProgress(e.progressEvents * hv::kRecordsPerProgressEvent);
//       return !userPressedStop;             // false cancels: the build ends with 93
//   });
//   loop.Watch(file);
//   hv::ArmDeferredBuild(file);               // property 29446
//   file.CallKey(OP_BUILD_ONE_KEY, key);      // 0 at once: the build is deferred
//   hv::Result r = loop.Run();                // runs it; r.error as the build ends
//
// A cancelled build leaves the key pending from where the pass started and
// its old entries in place; the next build (deferred or not) takes it up.

// What a deferred build reports.
struct BuildEvent {
    HostFile* file = nullptr;     // the file whose build it is
    bool end = false;             // false: progress; true: the build has ended
    uint32_t progressEvents = 0;  // progress events of this run so far
    int32_t error = 0;            // at the end: the error the build ended with, 0 for none
};
// True to go on. False cancels: at a progress event the build stops at once
// with error 93; at the end it turns a build that succeeded into 93.
using BuildCallback = std::function<bool(const BuildEvent&)>;

// At the full rate (100), a progress event comes every 128 data records read,
// each key's pass counting from its start.
inline constexpr uint32_t kRecordsPerProgressEvent = 128;
// The window message a deferred build posts (lParam: the HostFile).
inline constexpr uint32_t kDeferredBuildMessage = 0x2420;

// Arms the table's next key build to be deferred, at a progress rate of 1 to
// 100 (property 29446; 100 the most frequent events). Arming twice before a
// build disarms it again, as the property does; DisarmDeferredBuild disarms.
Result ArmDeferredBuild(File& file, int rate = 100);
Result DisarmDeferredBuild(File& file);

// The program's message loop for deferred builds. It answers the messages of
// the files it watches; a message for a file it does not watch is taken and
// dropped (no build of a file it does not know can be run for it). While it
// runs a build, its callback takes the host events (Wsl$DoEvent); the
// handler the program had set is put back after.
class MessageLoop {
public:
    explicit MessageLoop(BuildCallback callback = {});
    ~MessageLoop();
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    void Watch(File& file);
    void Forget(File& file);
    // Answers every message waiting, oldest first, and returns when none is
    // left: the result of the last build run (a default Result when none).
    Result Run();
    // Builds run by Run so far.
    uint32_t BuildsRun() const { return buildsRun_; }

private:
    friend int32_t OnLoopEvent(int32_t event, intptr_t argument);
    BuildCallback callback_;
    std::vector<File*> files_;
    HostFile* running_ = nullptr;
    uint32_t progressEvents_ = 0;
    uint32_t buildsRun_ = 0;
};

// The host's process-wide state as a program sees it.
namespace host {
// Message table: by default it holds message 4101; a program may replace or remove it.
void SetMessage(int32_t number, const std::string& text);
void RemoveMessage(int32_t number);
// The last runtime error (Hol$rterr), empty when none; cleared by ClearRuntimeError.
std::string RuntimeError();
void ClearRuntimeError();
// Strings on the string stack.
size_t StackDepth();
// Whether the driver activated the file (Hol$activate_drv without a later
// Hol$deactivate_drv), the mode of the last activation, and the count of
// threaded-file opens and closes the driver reported for it.
bool IsActive(const HostFile* file);
uint32_t ActivationMode(const HostFile* file);
uint32_t ThreadedOpens(const HostFile* file);
uint32_t ThreadedCloses(const HostFile* file);
// Host events (Wsl$DoEvent) raised since the last ClearEvents: (event, argument).
std::vector<std::pair<int32_t, intptr_t>> Events();
void ClearEvents();
// A handler for host events; its answer is returned to the driver (nonzero cancels).
void SetEventHandler(int32_t (*handler)(int32_t event, intptr_t argument));
}  // namespace host

}  // namespace hv
