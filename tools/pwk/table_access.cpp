/*
 * Opens Pinewick tables for the tool's commands, turns their stored layout into a declaration the
 * driver accepts, and converts field, memo and date values to text and back. Table::Open first
 * opens a table with an empty declaration, lets ReadLayout copy the layout from the driver's
 * block, then declares that layout and opens again. A Session supplies the driver and the owner,
 * and may ask for the owner once after a failed open. A process-wide trace file name, read
 * whenever a file object is prepared, must be set before tables are opened. Failures become
 * messages through DescribeError and CannotOpenTable, and functions with numeric results return 2
 * when an open fails.
 */
#include "table_access.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "platform/file_names.h"
#include "storage/internal_error.h"
#include "storage/pwk_file.h"
#include "tables/entry_layout.h"
#include "terminal.h"

namespace pwk::tool {
namespace {

// Texts of the result codes a user meets; the driver posts numbers only.
struct ErrorText {
    int32_t code;
    const char* text;
};

// DescribeError scans the whole list and appends the text of each match, so the order of entries
// has no effect, but a code entered twice would print two texts.
constexpr ErrorText kErrorTexts[] = {
    {2, "table or file not found"},
    {3, "path not found"},
    {4, "too many open files"},
    {5, "access denied, or the record is held"},
    {8, "not enough memory"},
    {31, "the device does not work"},
    {32, "table locked by another user"},
    {33, "no record available"},
    {35, "record not found"},
    {36, "not a valid Pinewick file, or the wrong owner"},
    {37, "table not open"},
    {40, "duplicate key"},
    {43, "record held by another user"},
    {45, "no file name"},
    {47, "declaration differs from the file or exceeds a limit"},
    {54, "creation not allowed"},
    {75, "bad declaration"},
    {76, "bad key components"},
    {79, "bad field type"},
    {80, "operation not supported"},
    {89, "record changed by another user"},
    {87, "invalid parameter, or the file would grow past the largest size allowed"},
    // The engine stopped at one of its checks: a damaged file, as a rule.
    {90, "the file is damaged, or the engine failed a check of its own; pwk check lists any damage"},
    // The system's codes for a write that found no room: the disk (or the
    // user's quota) is full, or the file would reach the part of the file
    // the locks take.
    {112, "disk full, or the file has reached its largest size"},
    {206, "name too long: a table name takes at most 255 characters, a file name what the system allows"},
    {1117, "input/output error on the device"},
};

// The driver's descriptors may leave a text pointer null; ReadLayout takes that as an empty text,
// since building a string from null is undefined.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

bool MemoLayout::IsBlob() const { return (flags & MEMO_BLOB) != 0; }

// Gives, for example, "error 32 (table locked by another user)". A code without an entry in the
// list shows its number alone, and the file error is added only when the driver filled in its code
// or message.
std::string DescribeError(const hv::Result& result) {
    std::string text = "error " + std::to_string(result.error);
    for (const ErrorText& known : kErrorTexts) {
        if (known.code == result.error) text += std::string(" (") + known.text + ")";
    }
    if (!result.fileErrorCode.empty() || !result.fileErrorMessage.empty()) {
        text += ": file error " + result.fileErrorCode;
        if (!result.fileErrorMessage.empty()) text += ": " + result.fileErrorMessage;
    }
    return text;
}

// Looks only at the bits of the mode under the mask 0x30, so the access bits beside them do not
// matter. The case labels are masked the same way to keep them comparable. An empty answer means
// that the mode has no text of its own here; CannotOpen and Table::Open both test for that and
// fall back to the general error text.
std::string SharingConflict(intptr_t mode) {
    switch (mode & 0x30) {
        case kReadDenyWrite & 0x30:
            return "another process has the file open for writing; run again when it has closed the "
                   "file, or with --shared to read while others write";
        case kWriteExclusive & 0x30:
            return "another process has the file open; run again when it has closed the file";
        default:
            return {};
    }
}

// The advice on sharing replaces the error number only for a locked table. Any other error, or a
// lock met in a mode without such advice, goes through DescribeError.
std::string CannotOpen(const hv::Result& opened, intptr_t mode) {
    const std::string conflict = opened.error == ERR_TABLE_LOCKED ? SharingConflict(mode) : "";
    return "cannot open: " + (conflict.empty() ? DescribeError(opened) : conflict);
}

// True only when the system gives an identity for both names. False therefore also covers a name
// that cannot be looked up, which is why OneFile turns to paths when neither file exists.
bool SameFile(const std::string& one, const std::string& other) {
    os::FileIdentity first;
    os::FileIdentity second;
    return os::IdentityOfName(one.c_str(), &first) == 0 && os::IdentityOfName(other.c_str(), &second) == 0 &&
           first == second;
}

namespace {
// One name for the whole process. StartTracing reads it each time a file object is prepared, so a
// name set later does not reach file objects that were prepared earlier. Empty means no tracing.
std::string traceFile;
}  // namespace

void SetTraceFile(const std::string& name) { traceFile = name; }

namespace {

namespace fs = std::filesystem;

// The name's path with the links that end it followed (a link to a file not
// made yet leads to that file's name) and its folders made canonical.
fs::path ResolvedPath(const std::string& name) {
    std::error_code failed;
    fs::path path = fs::absolute(name, failed);
    // Links can form a circle, and following them would then never end. After this many steps the
    // path is used as it stands.
    constexpr int kLinkLimit = 40;
    for (int followed = 0; followed < kLinkLimit && fs::is_symlink(path, failed); ++followed) {
        const fs::path target = fs::read_symlink(path, failed);
        if (failed) break;
        // A relative target counts from the folder that holds the link, not from the current
        // folder: a link /a/x to b/y leads to /a/b/y.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    const fs::path canonical = fs::weakly_canonical(path, failed);
    // When the folders cannot be made canonical, the path is still cleaned of "." and ".." by its
    // text alone, so that two spellings of one name have a chance to compare equal.
    return failed ? path.lexically_normal() : canonical;
}

// True when both names lead to one file: by identity when both exist (links
// of either kind), by resolved path when neither does yet (a file that the
// command is going to make). A name of a file that exists and one of a file
// that does not are two files.
bool OneFile(const std::string& one, const std::string& other) {
    // One existing file is enough to decide by identity: SameFile fails for the missing one, and
    // the answer is then that they differ. Paths are compared only when neither name can be
    // opened.
    if (FileExists(one) || FileExists(other)) return SameFile(one, other);
#if defined(_WIN32)
    // Names that differ in letter case only are one file there; the paths
    // compare by their parts, whichever separators they were written with.
    std::string first = ResolvedPath(one).string();
    std::string second = ResolvedPath(other).string();
    for (std::string* text : {&first, &second})
        for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fs::path(first) == fs::path(second);
#else
    return ResolvedPath(one) == ResolvedPath(other);
#endif
}

}  // namespace

// Returns an empty text when the trace file clashes with no word of the command line, else a
// message naming the first clash. Words are tested without knowing which of them are file names,
// so an option word that happens to lead to the trace file counts as a clash too.
std::string TraceFileConflict(const std::string& trace, const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        // Every word may name a file: as given, or the file of a table name,
        // or either side of NAME=VALUE ("--output=FILE", "TABLE=DATA.csv").
        std::vector<std::string> words = {arg};
        // Only the first "=" splits, so a value that holds further ones stays whole: "A=B=C" is
        // tested as "A=B=C", "A" and "B=C".
        const size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            words.push_back(arg.substr(0, equals));
            words.push_back(arg.substr(equals + 1));
        }
        for (const std::string& word : words) {
            const std::string file = FileOfTableName(word);
            // A transaction writes the control file beside the table's file.
            const std::string control = (ResolvedPath(file).parent_path() / "pinewick.tcf").string();
            // For the word "orders" this tests "orders" itself, "orders.PWK" and pinewick.tcf in
            // the folder of the latter. The folder comes from the resolved path, so a linked table
            // file leads to the control file beside its target.
            for (const std::string& named : {word, file, control}) {
                if (OneFile(trace, named)) {
                    return "the trace file " + trace + " is " + named +
                           ", which this command reads or writes; name another trace file";
                }
            }
        }
    }
    return {};
}

// Has to run before the file's first OP_OPEN, as the UndeclaredTable constructor and Table::Open
// arrange it. Without a trace file it changes nothing, not even the keep setting of the block.
void StartTracing(hv::File& file) {
    if (traceFile.empty()) return;
    // An open starts from a fresh block unless the program keeps it: a block
    // that is neither open nor kept would lose the setting at the open.
    file.SetKeepBlock(true);
    file.Call(OP_SET_PROPERTY, {0}, {"29443", traceFile});
}

// Declares no fields, keys or memos and a record length of 0, because the layout is not known yet;
// ReadLayout takes it from the driver's block once the open has succeeded. The owner is read from
// the session here, so an owner typed in later needs a new object, which the retry loops of
// OpenUndeclared and Table::Open create.
UndeclaredTable::UndeclaredTable(Session& session, const std::string& name)
    : decl(none), file(session.Driver(), decl) {
    decl.SetName(name);
    decl.SetOwner(session.Owner());
    decl.SetRecordLength(0);
    StartTracing(file);
}

// Opened by the platform's own open, read-only, others may read and write.
constexpr uint32_t kDirectReadShared = 0x100;

// Reads the file through PwkFile instead of the driver, so it can list the tables even when no
// table could be opened. Names are appended to the vector as they are found: after a false result
// it may hold some of them, and only the failure text is to be used. Internal errors and lack of
// memory end here as texts and do not reach the caller as exceptions.
bool ReadTableNames(const std::string& fileName, const char* owner, std::vector<std::string>* names,
                    std::string* failure) {
    PwkFile file;
    try {
        const uint32_t error = file.Open(fileName.c_str(), kDirectReadShared, owner);
        if (error != 0) {
            *failure = error == ERR_INVALID_FILE
                           ? "not a Pinewick file (or a wrong owner)"
                           : "cannot open the file (error " + std::to_string(error) + ")";
            return false;
        }
        for (const TreeEntry* record = FirstTableName(file); record != nullptr;) {
            // The name is copied with its length, since the stored bytes come with a separate
            // length. The copy is also the search key: the next step asks for the entry after this
            // name and does not rely on the entry just read.
            const std::string name(reinterpret_cast<const char*>(TableNameBytes(record)),
                                   TableNameLength(record));
            names->push_back(name);
            record = TableNameAfter(file, name.c_str(), static_cast<uint32_t>(name.size()));
        }
        file.EndOperation();
        return true;
    } catch (const InternalError& error) {
        *failure = "possible data corruption (internal error " + std::to_string(error.code) + ")";
    } catch (const std::bad_alloc&) {
        *failure = "out of memory";
    }
    return false;
}

namespace {

std::string ListOf(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return list.empty() ? "none" : list;
}

}  // namespace

// Adds to the plain message only when the table was not found. It then tells three cases apart:
// the file is missing, the name gives no table and the file has no default one, or the named table
// is not in the file. The last two end with the list of the file's tables, or with the reason why
// that list could not be read.
std::string CannotOpenTable(const Session& session, const std::string& name, const hv::Result& opened,
                            intptr_t mode) {
    const std::string cannot = CannotOpen(opened, mode);
    if (opened.error != ERR_TABLE_NOT_FOUND) return cannot;
    const std::string file = FileOfTableName(name);
    if (!FileExists(file)) return cannot + ": no such file";
    // The table is missing from a file that exists: say which tables it has.
    std::vector<std::string> names;
    std::string failure;
    const char* owner = session.Owner().empty() ? nullptr : session.Owner().c_str();
    const std::string tables =
        ReadTableNames(file, owner, &names, &failure) ? "its tables: " + ListOf(names) : failure;
    std::error_code failed;
    const size_t separator = name.rfind("\\!");
    // A separator that follows a folder's name belongs to the path and not to a table. The name
    // then has no table part, just as when it holds no separator at all.
    if (separator == std::string::npos || std::filesystem::is_directory(name.substr(0, separator), failed)) {
        return cannot + ": the name has no table part and the file has no default table (name one as " +
               name + "\\!TABLE); " + tables;
    }
    // The separator is two characters long, a backslash and an exclamation mark, hence the 2.
    const std::string table = name.substr(separator + 2);
    return cannot + ": the file has no table " + table + "; " + tables;
}

std::string KeyList(const TableLayout& layout) {
    std::string list;
    for (const KeyLayout& key : layout.keys) list += (list.empty() ? "" : ", ") + key.name;
    return list.empty() ? "none" : list;
}

// Runs at most twice: AskOwnerAfter answers true no more than once in a session, and every other
// failure ends the loop. When it returns an error, the pointer still holds the table that failed
// to open, so callers go by the result and not by the pointer.
hv::Result OpenUndeclared(Session& session, const std::string& name, intptr_t mode,
                          std::unique_ptr<UndeclaredTable>* table) {
    for (;;) {
        *table = std::make_unique<UndeclaredTable>(session, name);
        const hv::Result opened = (*table)->file.Call(OP_OPEN, {mode});
        if (opened.error == 0 || !session.AskOwnerAfter(opened)) return opened;
    }
}

// Gives up a hold taken earlier before it tries the new one, so a failed Take leaves nothing held.
// The unopened table is dropped on failure because Release takes a non-null pointer to mean an
// open table that it has to close.
hv::Result ExclusiveHold::Take(Session& session, const std::string& name) {
    Release();
    const hv::Result opened = OpenUndeclared(session, name, kWriteExclusive, &table_);
    if (opened.error != 0) table_.reset();
    return opened;
}

// Returns 0 with the table held, or 2 after reporting the reason, so a command can pass the number
// on as its own result.
int ExclusiveHold::TakeOrReport(Session& session, const std::string& name) {
    const hv::Result opened = Take(session, name);
    if (opened.error == 0) return 0;
    session.Report(name, CannotOpenTable(session, name, opened, kWriteExclusive));
    return 2;
}

// May be called with nothing held; it then returns a default result. The object is dropped even
// when the close fails, so a second Release does not try again, and the result returned here is
// the one chance to see that error.
hv::Result ExclusiveHold::Release() {
    hv::Result closed;
    if (table_ != nullptr) closed = table_->file.Call(OP_CLOSE);
    table_.reset();
    return closed;
}

// Returns 0 when the command may go on, 1 when a table is in the way and --replace was not given,
// and 2 when the exclusive open failed. A 0 comes with the hold taken if a table exists, and
// without it if none could be found. With onlyWithRecords set, a table without records may be
// replaced without --replace.
int HoldForReplacing(Session& session, const std::string& name, bool replace, bool onlyWithRecords,
                     ExclusiveHold* hold) {
    std::unique_ptr<UndeclaredTable> probe;
    const hv::Result opened = OpenUndeclared(session, name, kReadShared, &probe);
    // Any other failure means no table to replace; the command itself then
    // reports what it meets.
    if (opened.error != 0 && opened.error != ERR_TABLE_LOCKED) return 0;
    // Assumed until counted: a table that is locked, or whose records cannot be counted, is
    // treated as having some, so that it is not replaced without --replace.
    intptr_t records = 1;
    if (opened.error == 0) {
        const hv::Result counted = probe->file.Call(OP_COUNT_RECORDS);
        if (counted.error == 0) records = counted.value;
        // The probe is closed before the exclusive open below, which would otherwise meet an open
        // of this very function.
        probe->file.Call(OP_CLOSE);
    }
    if (!replace && (!onlyWithRecords || records > 0)) {
        session.Report(name, "the table exists" +
                                 (opened.error == 0 ? " with " + std::to_string(records) + " records" : "") +
                                 "; --replace replaces it");
        return 1;
    }
    return hold->TakeOrReport(session, name);
}

// Tests by opening for reading, so a file that is there but may not be read counts as missing.
bool FileExists(const std::string& name) {
    FILE* probe = fopen(name.c_str(), "rb");
    if (probe != nullptr) fclose(probe);
    return probe != nullptr;
}

// Finds the file part of a name by going through the separators from the left and cutting at the
// first one whose left side is not a folder. With no folder called "data", "data\!orders" gives
// "data" and then "data.PWK"; "data.dat\!orders" gives "data.dat". If each separator follows a
// folder, the whole name is the file's.
std::string FileOfTableName(const std::string& name) {
    std::string file = name;
    for (size_t separator = name.find("\\!"); separator != std::string::npos;
         separator = name.find("\\!", separator + 1)) {
        std::error_code failed;
        if (!std::filesystem::is_directory(name.substr(0, separator), failed)) {
            file = name.substr(0, separator);
            break;
        }
    }
    // Only a point in the last part of the path counts as an extension: "v1.2/data" still becomes
    // "v1.2/data.PWK". The colon is there for drive names such as "C:data".
    const size_t leaf = file.find_last_of("/\\:");
    if (file.find('.', leaf == std::string::npos ? 0 : leaf + 1) == std::string::npos) file += ".PWK";
    return file;
}

// ------------------------------------------------------------------ Session

Session::~Session() { WipeSecret(&owner_); }

// The owner is taken from the environment before the driver is loaded. A variable that is set but
// empty still counts as given, which keeps AskOwnerAfter from asking. Returns false, with the
// reason on stderr, when the driver cannot be loaded.
bool Session::Load() {
    // What the data commands print is written byte for byte, lines ended by
    // LF, on every platform, so that scripts and an exported file see the same.
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (const char* owner = std::getenv("PWK_OWNER")) {
        owner_ = owner;
        ownerGiven_ = true;
    }
    std::string error;
    std::string path = hv::Driver::DefaultPath();
#if defined(PWK_LIBRARY_FROM_PROGRAM)
    // Installed, the driver lies in the library folder of the prefix.
    if (!FileExists(path)) {
        const size_t slash = path.find_last_of("\\/");
        const std::string installed =
            slash == std::string::npos
                ? path
                : path.substr(0, slash + 1) + PWK_LIBRARY_FROM_PROGRAM + path.substr(slash);
        // If neither place has the file, the first path stays, and the load error below names the
        // driver's usual place.
        if (FileExists(installed)) path = installed;
    }
#endif
    if (driver_.Load(path, &error)) return true;
    fprintf(stderr, "pwk %s: cannot load the driver: %s\n", command_, error.c_str());
    return false;
}

// True tells the caller to try the open again with the new owner. It asks only when the error can
// mean a wrong owner, no owner was given before, and a person is at the terminal, so scripts are
// not left waiting.
bool Session::AskOwnerAfter(const hv::Result& failedOpen) {
    if (failedOpen.error != ERR_INVALID_FILE || ownerGiven_ || !InputIsTerminal()) return false;
    // Set before the question, so that a failed or empty entry is not followed by a second
    // question at the next table.
    ownerGiven_ = true;
    return ReadSecret("Owner of the file: ", &owner_) && !owner_.empty();
}

void Session::Report(const std::string& subject, const std::string& text) const {
    fprintf(stderr, "pwk %s: %s: %s\n", command_, subject.c_str(), text.c_str());
}

// ------------------------------------------------------------------ layout

TableLayout ReadLayout(hv::File& undeclared) {
    TableLayout layout;
    const Drv_FCB* block = undeclared.Block();
    if (block == nullptr) return layout;
    layout.recordLength = block->recordLength;
    layout.oem = (block->attributes & ATTR_OEM) != 0;

    const FieldDesc* fields = block->fields;
    // A count is believed only when its array is there; keys and memos below follow the same rule.
    const uint32_t fieldCount = fields != nullptr ? block->fieldCount : 0;
    for (uint32_t i = 0; i < fieldCount; ++i) {
        FieldDesc desc;
        // Each entry is copied out before it is read, which works whatever the alignment of the
        // driver's array. Components, keys and memos are read the same way.
        std::memcpy(&desc, fields + i, sizeof desc);
        FieldLayout field;
        field.type = desc.type;
        field.name = Text(desc.name);
        field.label = Text(desc.label);
        field.offset = desc.offset;
        field.size = desc.size;
        field.elementCount = desc.elementCount;
        field.overlaid = desc.overlaid != 0;
        field.firstAtOffset = desc.firstAtOffset;
        if (desc.type == FIELD_DECIMAL)
            SplitDecimalDigits(desc.extra.decimal.digits, field.ElementSize(), &field.digits, &field.places);
        if (desc.type == FIELD_STRING || desc.type == FIELD_CSTRING || desc.type == FIELD_PSTRING)
            field.picture = Text(desc.picture);
        layout.fields.push_back(field);
    }

    // The stored definition keeps neither nesting levels nor the field an
    // overlay lies over: a field lies inside the innermost group whose extent
    // holds it, and an overlay outside an overlaid group lies over the first
    // field at its offset.
    struct Extent {
        uint32_t start, end;
        bool overlaid;
    };
    // The stack of groups that are open at the current field, the innermost last. For a group from
    // 0 to 20, a field at 4 with 8 bytes ends at 12 and lies inside, so its level is 2. A field at
    // 20 lies outside: the group is popped and the level is 1 again.
    std::vector<Extent> groups;
    for (size_t i = 0; i < layout.fields.size(); ++i) {
        FieldLayout& field = layout.fields[i];
        const uint32_t end = field.offset + field.size;
        while (!groups.empty()) {
            const Extent& group = groups.back();
            const bool inside = field.offset >= group.start && end <= group.end &&
                                (field.offset < group.end || field.size == 0);
            if (inside) break;
            groups.pop_back();
        }
        // Levels start at 1 outside any group and are cut at 255, the most that the byte can hold.
        field.level = static_cast<uint8_t>(std::min<size_t>(groups.size() + 1, 255));
        const bool inOverlaidGroup = !groups.empty() && groups.back().overlaid;
        // Applies only where the driver left the number at 0. Members of an overlaid group are
        // left out, because there the group as a whole is what lies over the other field.
        if (field.overlaid && !inOverlaidGroup && field.firstAtOffset == 0) {
            for (size_t j = 0; j < i; ++j) {
                if (layout.fields[j].offset == field.offset) {
                    // Counted from 1, so that 0 can go on meaning that no field is known.
                    field.firstAtOffset = static_cast<uint32_t>(j + 1);
                    break;
                }
            }
        }
        if (field.type == FIELD_GROUP)
            groups.push_back({field.offset, end, field.overlaid || inOverlaidGroup});
    }

    const Drv_KCB* keys = block->keys;
    const uint32_t keyCount = keys != nullptr ? block->keyCount : 0;
    for (uint32_t k = 0; k < keyCount; ++k) {
        Drv_KCB desc;
        std::memcpy(&desc, keys + k, sizeof desc);
        KeyLayout key;
        key.name = Text(desc.name);
        key.label = Text(desc.label);
        key.flags = desc.flags;
        const KeyComponent* components = desc.components;
        for (uint32_t c = 0; components != nullptr && c < desc.componentCount; ++c) {
            KeyComponent component;
            std::memcpy(&component, components + c, sizeof component);
            KeyComponentLayout part;
            part.descending = component.descending != 0;
            part.field = -1;
            // A component points into the driver's field array, and its distance from the start is
            // the field's index. A pointer outside that array leaves -1, which Table::Open refuses
            // before the layout is declared.
            if (fields != nullptr && component.field >= fields && component.field < fields + fieldCount)
                part.field = static_cast<int>(component.field - fields);
            key.components.push_back(part);
        }
        layout.keys.push_back(key);
    }

    const MemoDesc* memos = block->memos;
    const uint32_t memoCount = memos != nullptr ? block->memoCount : 0;
    for (uint32_t m = 0; m < memoCount; ++m) {
        MemoDesc desc;
        std::memcpy(&desc, memos + m, sizeof desc);
        MemoLayout memo;
        memo.name = Text(desc.name);
        memo.label = Text(desc.label);
        memo.size = desc.size;
        memo.flags = static_cast<uint8_t>(desc.flags);
        layout.memos.push_back(memo);
    }
    return layout;
}

namespace {

template <size_t N>
void CopyText(char (&out)[N], const std::string& text) {
    const size_t length = std::min(text.size(), N - 1);
    std::memcpy(out, text.data(), length);
    std::memset(out + length, 0, N - length);
}

}  // namespace

// Packs both numbers into one byte, the places in units of 32: 7 digits with 2 places give 7 + 64
// = 71. SplitDecimalDigits undoes this.
uint8_t StoredDecimalDigits(uint8_t digits, uint8_t places) {
    return places == 0 ? digits : static_cast<uint8_t>(digits + 32 * places);
}

// Takes the byte as digits and places only if the places do not exceed the digits and the digits
// fill the element exactly. 71 splits into 7 and 2, and 7 digits with a sign need (7 + 2) / 2 = 4
// bytes. With an element of 4 bytes the split holds; with one of 5 bytes the byte is kept as 71
// digits and 0 places.
void SplitDecimalDigits(uint8_t stored, uint32_t elementSize, uint8_t* digits, uint8_t* places) {
    const uint8_t low = stored % 32;
    const uint8_t high = stored / 32;
    if (high != 0 && high <= low && (low + 2u) / 2 == elementSize) {
        *digits = low;
        *places = high;
    } else {
        *digits = stored;
        *places = 0;
    }
}

// Turns a layout back into the host's declaration, in the order of the stored fields, since key
// components refer to fields by position. Component fields must not be negative: -1 would become
// number 0, which names no field. Table::Open checks this first.
void Declare(const TableLayout& layout, hv::RecordType* type, hv::FileDecl* decl) {
    const std::vector<FieldLayout>& fields = layout.fields;
    for (size_t i = 0; i < fields.size(); ++i) {
        const FieldLayout& field = fields[i];
        HostFieldDescriptor descriptor{};
        CopyText(descriptor.name, field.name);
        CopyText(descriptor.picture, field.picture);
        descriptor.type = field.type;
        descriptor.offset = field.offset;
        descriptor.elementSize = field.ElementSize();
        // A dimension is declared only for arrays; a single value keeps the zero count from the
        // cleared descriptor.
        if (field.elementCount > 1) {
            descriptor.dimensionCount = 1;
            descriptor.dimensions[0] = field.elementCount;
        }
        descriptor.digits =
            field.type == FIELD_DECIMAL ? StoredDecimalDigits(field.digits, field.places) : field.digits;
        descriptor.level = field.level;
        if (field.type == FIELD_GROUP) {
            uint32_t members = 0;
            // Counts direct members only and stops at the first field that is back on the group's
            // own level or above. For a group on level 1 followed by the levels 2, 2, 3, 2, 1 the
            // count is 3.
            for (size_t j = i + 1; j < fields.size() && fields[j].level > field.level; ++j)
                members += fields[j].level == field.level + 1 ? 1 : 0;
            descriptor.groupAttribute = members;
        }
        type->Raw(descriptor, field.label);
    }
    decl->SetRecordLength(layout.recordLength);
    decl->SetFlags(layout.oem ? HOSTFILE_OEM : 0);
    for (const KeyLayout& key : layout.keys) {
        hv::KeyDef def;
        def.name = key.name;
        def.label = key.label;
        // Only the flags listed here pass unchanged. Both index flags of the stored key become the
        // single HOSTKEY_INDEX, and any other stored flag is left out of the declaration.
        def.flags = key.flags & (KEY_DUPLICATES | KEY_EXCLUDE_NULL | KEY_NOCASE | KEY_FLAG8 | KEY_FLAG10);
        if ((key.flags & (KEY_INDEX | KEY_DYNAMIC_INDEX)) != 0) def.flags |= HOSTKEY_INDEX;
        for (const KeyComponentLayout& component : key.components) {
            // Fields count from 1 here because the sign carries the direction: the first field is
            // 1 ascending and -1 descending, while 0 could not show a sign.
            const int32_t number = component.field + 1;
            def.components.push_back(component.descending ? -number : number);
        }
        decl->AddKey(def);
    }
    for (const MemoLayout& memo : layout.memos) decl->AddMemo({memo.name, memo.label, memo.size, memo.flags});
}

// ------------------------------------------------------------------ settings

namespace {

// An option and the driver commands that take its value, in order.
struct SettingOption {
    const char* option;
    std::vector<const char*> commands;
};

const SettingOption kSettingOptions[] = {
    // The stores of the process and of the file: pwk reads one file.
    {"cache-mb", {"PROCESSSTORE", "PAGESTORE"}},
};

}  // namespace

// Sends each option's value to the driver once per listed command: 64 for "cache-mb" gives
// "PROCESSSTORE=64" and then "PAGESTORE=64". Stops at the first refusal, reports it and returns 2;
// a command that was accepted before it is not taken back. Returns 0 when no option was given.
int ApplySettings(Session& session, const std::string& name, Table& table, const Arguments& parsed) {
    for (const SettingOption& setting : kSettingOptions) {
        if (!parsed.Has(setting.option)) continue;
        const std::string value = parsed.Value(setting.option);
        // Digits only: the value becomes part of a command text, where other
        // words would be commands of their own.
        const bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                          [](char c) { return c >= '0' && c <= '9'; });
        for (const char* command : setting.commands) {
            // The driver refuses a number out of range with an empty answer.
            const hv::Result answer =
                digits ? table.File().Call(OP_COMMAND, {}, {std::string(command) + "=" + value})
                       : hv::Result{};
            if (!digits || answer.error != 0 || answer.text.value_or("").empty()) {
                session.Report(name, "--" + std::string(setting.option) + " " + value +
                                         ": not a value the driver takes");
                return 2;
            }
        }
    }
    return 0;
}

// ------------------------------------------------------------------ Table

Table::~Table() { Close(); }

// Returns 0 with the table open, or 2 after reporting why not. The first open exists to learn the
// layout and is closed again, so another process can get in before the second one; a lock met
// there is therefore reported in its own words.
int Table::Open(Session& session, const std::string& name, intptr_t mode) {
    hv::Result opened;
    for (;;) {
        // Built anew on each pass, so that an owner entered after a failed open is part of the
        // next try.
        UndeclaredTable undeclared(session, name);
        opened = undeclared.file.Call(OP_OPEN, {mode});
        if (opened.error == 0) {
            layout_ = ReadLayout(undeclared.file);
            undeclared.file.Call(OP_CLOSE);
            break;
        }
        if (!session.AskOwnerAfter(opened)) {
            session.Report(name, CannotOpenTable(session, name, opened, mode));
            return 2;
        }
    }
    // Checked before Declare, which would turn a field of -1 into component number 0.
    for (const KeyLayout& key : layout_.keys) {
        for (const KeyComponentLayout& component : key.components) {
            if (component.field < 0) {
                session.Report(name,
                               "cannot open: key " + key.name + " names a field the table does not have");
                return 2;
            }
        }
    }
    // The order matters: the declaration is constructed on the record type and the file on the
    // declaration, and the fields and keys have to be in place before the open.
    type_ = std::make_unique<hv::RecordType>();
    decl_ = std::make_unique<hv::FileDecl>(*type_);
    decl_->SetName(name);
    decl_->SetOwner(session.Owner());
    Declare(layout_, type_.get(), decl_.get());
    file_ = std::make_unique<hv::File>(session.Driver(), *decl_);
    StartTracing(*file_);
    opened = file_->Call(OP_OPEN, {mode});
    if (opened.error == ERR_TABLE_LOCKED && !SharingConflict(mode).empty()) {
        session.Report(name, CannotOpen(opened, mode));
        return 2;
    }
    if (opened.error != 0) {
        session.Report(name, "cannot open with its stored layout: " + DescribeError(opened));
        return 2;
    }
    // Set only after the second open has succeeded, so that Close, also when called by the
    // destructor, sends no close for a table that was never opened.
    open_ = true;
    return 0;
}

// May be called repeatedly; after the first time it does nothing until the next successful Open.
void Table::Close() {
    if (open_) file_->Call(OP_CLOSE);
    open_ = false;
}

// Without a block or a file name this works on an empty text, which yields an empty result unless
// the system finds an identity for it.
std::string FileOfOpenTable(hv::File& open) {
    const Drv_FCB* block = open.Block();
    const std::string named = block != nullptr && block->fileName != nullptr ? block->fileName : "";
    // The driver names an open table by its file's name, followed by "\!" and
    // the table's name unless it is the default table. A folder's name may
    // hold the separator too: the whole name is the file's when it names one.
    os::FileIdentity identity;
    if (os::IdentityOfName(named.c_str(), &identity) == 0) return named;
    // The table's name comes last, so the cut is made at the last separator, and separators in
    // folder names before it stay in the path.
    const size_t separator = named.rfind("\\!");
    return separator == std::string::npos ? named : named.substr(0, separator);
}

// Compares without regard to letter case and returns the index, counted from 0, of the first key
// that matches, or -1.
int Table::FindKey(const std::string& name) const {
    auto upper = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    for (size_t k = 0; k < layout_.keys.size(); ++k) {
        if (upper(layout_.keys[k].name) == upper(name)) return static_cast<int>(k);
    }
    return -1;
}

// Lists the values a record shows, fields first and memos last. A column has either a field index
// or a memo index, and the other one is -1.
std::vector<Column> Table::Columns() const {
    std::vector<Column> columns;
    for (size_t i = 0; i < layout_.fields.size(); ++i) {
        const FieldLayout& field = layout_.fields[i];
        // Overlaid fields share bytes with other fields, and a group's bytes are those of its
        // members, so columns for them would repeat data.
        if (field.overlaid || field.type == FIELD_GROUP) continue;
        if (field.elementCount <= 1) {
            columns.push_back({field.name, static_cast<int>(i), 0, -1});
            continue;
        }
        for (uint32_t e = 0; e < field.elementCount; ++e)
            columns.push_back({field.name + "[" + std::to_string(e + 1) + "]", static_cast<int>(i), e, -1});
    }
    for (size_t m = 0; m < layout_.memos.size(); ++m)
        columns.push_back({layout_.memos[m].name, -1, 0, static_cast<int>(m)});
    return columns;
}

// A BLOB comes back byte for byte. Any other memo sits in a buffer of fixed size, and the spaces
// that fill it up are cut off, including spaces that ended the text itself. The driver counts
// memos from 1, the layout from 0.
std::string Table::MemoText(int memo) {
    const MemoLayout& layout = layout_.memos[memo];
    const intptr_t number = memo + 1;
    if (layout.IsBlob()) {
        const intptr_t length = file_->Call(OP_BLOB_SIZE, {number}).value;
        if (length <= 0) return {};
        // The range names its first and last byte, both counted from 0, so 10 bytes are 0 to 9. An
        // empty BLOB returns above, since it has no last byte.
        return file_->Call(OP_BLOB_READ, {number, 0, length - 1}).text.value_or(std::string());
    }
    const HostMemo* host = decl_->Memo(memo);
    const uint8_t* buffer = host->buffer;
    const uint32_t size = host->size;
    if (buffer == nullptr) return {};
    std::string text(reinterpret_cast<const char*>(buffer), size);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Writes a BLOB through the driver at once, but fills only the host's buffer for any other memo.
// Returns false for a text longer than that buffer and leaves the buffer unchanged.
bool Table::SetMemo(int memo, const std::string& bytes) {
    const MemoLayout& layout = layout_.memos[memo];
    const intptr_t number = memo + 1;
    if (layout.IsBlob()) {
        // The BLOB takes exactly these bytes: resized first, so nothing of a
        // longer earlier content stays behind.
        if (file_->Call(OP_SET_BLOB_PROPERTY, {number}, {"31929", std::to_string(bytes.size())}).error != 0)
            return false;
        // With no bytes the last position would be -1; resizing to 0 has already done the work.
        if (bytes.empty()) return true;
        const intptr_t last = static_cast<intptr_t>(bytes.size()) - 1;
        return file_->Call(OP_BLOB_WRITE, {number, 0, last}, {bytes}).error == 0;
    }
    const HostMemo* host = decl_->Memo(memo);
    uint8_t* buffer = host->buffer;
    const uint32_t size = host->size;
    if (bytes.size() > size) return false;
    // A memo without a buffer can take only an empty text, which needs no storing.
    if (buffer == nullptr) return bytes.empty();
    // Blanks go over the whole buffer first, so nothing of a longer earlier text remains, and
    // MemoText finds spaces to cut at the end.
    std::memset(buffer, ' ', size);
    std::memcpy(buffer, bytes.data(), bytes.size());
    return true;
}

// ------------------------------------------------------------------ values

namespace {

constexpr int64_t kHundredthsPerDay = 24 * 60 * 60 * 100;

// Record fields may start at any offset, where reading through a typed pointer would not be
// allowed; copying the bytes works everywhere. Store is the counterpart for writing.
template <class T>
T Load(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <class T>
void Store(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// Accepts a whole number in the range from low to high and takes an empty text as 0. Letters after
// the number, a leading blank and numbers too large for 64 bits are refused, and the value is then
// left as it was.
bool ParseSigned(const std::string& text, int64_t low, int64_t high, int64_t* value) {
    if (text.empty()) {
        *value = 0;
        return true;
    }
    // strtoll reports an overflow only through errno and does not clear it itself, so an older
    // error would otherwise make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' ||
        std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    if (parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

// The shortest text that reads back to the same value of the real's own
// width: a real32 holding 0.1 prints as 0.1, not as its double's 0.100000001.
template <class Real>
std::string RealText(Real value) {
    // The shortest form of a double needs at most 24 characters, so the buffer cannot be too small
    // and the error code needs no test.
    char text[64];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

// A real of the field's width from decimal text. Refused, with the reason:
// text that is not a number, NaN and the infinities (no program reads them
// as values), a number beyond the width's largest magnitude (it would be
// stored as an infinity) and a nonzero number below its smallest (it would
// be stored as zero). A number between the smallest normal and zero keeps
// its nearest subnormal, which prints back the same.
template <class Real>
bool ParseReal(const std::string& text, Real* value, std::string* why) {
    if (text.empty()) {
        *value = 0;
        return true;
    }
    const char* digits = text.c_str() + (text[0] == '-' || text[0] == '+' ? 1 : 0);
    // The first character after the sign must be a digit or a point. This tells "inf" and "nan",
    // which strtod reads as values, from "1e400", which is a number but overflows to infinity;
    // each gets its own message.
    const bool decimal = std::isdigit(static_cast<unsigned char>(*digits)) || *digits == '.';
    char* end = nullptr;
    // A real32 is read by strtof directly. Reading a double first and narrowing it would round
    // twice and could give a neighbouring value.
    if constexpr (sizeof(Real) == sizeof(float)) {
        *value = std::strtof(text.c_str(), &end);
    } else {
        *value = std::strtod(text.c_str(), &end);
    }
    const char* type = sizeof(Real) == sizeof(float) ? "real32" : "real64";
    if (!std::isfinite(*value) && !decimal) {
        *why = "'" + text + "' is not a finite number: NaN and infinities are refused";
        return false;
    }
    // Hexadecimal numbers begin with a digit and would be read to their end, so the letter x is
    // refused separately. This also keeps out the 0x texts that DecimalText writes for bytes that
    // hold no decimal.
    if (!decimal || end != text.c_str() + text.size() || text.find_first_of("xX") != std::string::npos) {
        *why = "'" + text + "' is not a number";
        return false;
    }
    if (!std::isfinite(*value)) {
        *why = "'" + text + "' is beyond the range of " + type + " (largest magnitude " +
               RealText(std::numeric_limits<Real>::max()) + ")";
        return false;
    }
    const size_t exponent = text.find_first_of("eE");
    // Only the digits before the exponent decide whether the number is zero: "0e5" is a true zero,
    // while "1e-400" has a nonzero digit and came out as 0 because it is too small.
    const bool nonzero = text.substr(0, exponent).find_first_of("123456789") != std::string::npos;
    if (*value == 0 && nonzero) {
        *why = "'" + text + "' is too small for " + type + " (smallest magnitude " +
               RealText(std::numeric_limits<Real>::denorm_min()) + "): it would be stored as 0";
        return false;
    }
    return true;
}

// Packed decimal: the high nibble of the first byte is the sign (0 positive),
// then one digit per nibble, most significant first. The text has `places`
// digits after a point, all of them written. Bytes with a digit nibble above
// 9 hold no decimal: they are written as 0x and their hexadecimal digits, a
// text that no number reads as (so import refuses it rather than store a
// value the program never wrote).
std::string DecimalText(const uint8_t* bytes, uint32_t size, uint8_t places) {
    std::string digits;
    // Starts at nibble 1, since nibble 0 is the sign. Even nibbles are the high halves of their
    // bytes and odd ones the low halves.
    for (uint32_t nibble = 1; nibble < size * 2; ++nibble) {
        const uint8_t byte = bytes[nibble / 2];
        const int digit = nibble % 2 == 0 ? byte >> 4 : byte & 0x0F;
        if (digit > 9) {
            static const char kHex[] = "0123456789ABCDEF";
            std::string hex = "0x";
            for (uint32_t i = 0; i < size; ++i) {
                hex.push_back(kHex[bytes[i] >> 4]);
                hex.push_back(kHex[bytes[i] & 0x0F]);
            }
            return hex;
        }
        digits.push_back(static_cast<char>('0' + digit));
    }
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    const bool zero = digits.empty();
    // Fills up so that at least one digit stands before the point: a 5 with 2 places becomes 005
    // and then "0.05". A zero, which has no digits left here, gets them back in the same way.
    if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
    if (places != 0) digits.insert(digits.size() - places, 1, '.');
    return (bytes[0] >> 4) != 0 && !zero ? "-" + digits : digits;
}

// The digits of a decimal text with `places` digits after the point ("-12.5"
// with 2 places: negative, "1250"), without leading zeros; false when the
// text is not a decimal number or has more places than the field, unless the
// digits beyond them are zeros (no digit of a value is dropped).
bool DecimalDigits(const std::string& text, uint8_t places, bool* negative, std::string* digits) {
    size_t start = 0;
    *negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        *negative = text[0] == '-';
        start = 1;
    }
    const size_t point = text.find('.', start);
    std::string whole = text.substr(start, point == std::string::npos ? std::string::npos : point - start);
    std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
    if (text.empty()) whole = "0";
    if ((whole.empty() && fraction.empty()) || whole.find_first_not_of("0123456789") != std::string::npos ||
        fraction.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // With 2 places "3.1400" passes and is cut to 3.14, while "3.145" is refused rather than
    // rounded.
    if (fraction.size() > places) {
        if (fraction.find_first_not_of('0', places) != std::string::npos) return false;
        fraction.resize(places);
    }
    fraction.append(places - fraction.size(), '0');
    *digits = whole + fraction;
    // Stops before the last digit, so that "0.00" ends as "0" and not as an empty text.
    digits->erase(0, std::min(digits->find_first_not_of('0'), digits->size() - 1));
    return true;
}

// Stores digits (at most size * 2 - 1 of them) as a packed decimal.
void StoreDecimal(bool negative, const std::string& digits, uint8_t* bytes, uint32_t size) {
    std::memset(bytes, 0, size);
    // The sign goes in first, and the loop only adds bits with "or", so a digit in the low half of
    // the first byte does not erase it. The digits "0" get no sign.
    if (negative && digits != "0") bytes[0] = 0xD0;
    for (size_t i = 0; i < digits.size(); ++i) {
        const size_t nibble = size * 2 - digits.size() + i;
        const uint8_t digit = static_cast<uint8_t>(digits[i] - '0');
        bytes[nibble / 2] = static_cast<uint8_t>(nibble % 2 == 0 ? (bytes[nibble / 2] | digit << 4)
                                                                 : (bytes[nibble / 2] | digit));
    }
}

// Dates: day 1 is 0001-01-01 of the Gregorian calendar carried back before
// its adoption, so that every date a program meets has a number and day
// numbers subtract to the days between dates.
constexpr uint32_t kLastIsoDay = 3652059;  // 9999-12-31

// Days from 0001-01-01 to the date (0 for that day); month and day valid.
int64_t DaysFromStart(int64_t year, unsigned month, unsigned day) {
    // Counted in years that begin on 1 March, so that a leap day ends its year.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = year / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t shiftedMonth = month > 2 ? month - 3 : month + 9;
    // Gives the days before each month of the shifted year without a table: March is 0 and starts
    // at 0, April is 1 and starts at 155 / 5 = 31, May is 2 and starts at 308 / 5 = 61, January is
    // 10 and starts at 1532 / 5 = 306.
    const int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days, and 306 is the distance from 1 March of year 0 to 0001-01-01.
    // For 2000-03-01 this gives 5 * 146097 - 306 = 730179, which ParseIsoDate stores as day
    // 730180.
    return era * 146097 + dayOfEra - 306;
}

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be from 1 to 12, since it indexes the table; ParseIsoDate tests that first in the
// same condition.
unsigned DaysInMonth(int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Day 0 means no date and gives an empty text. Numbers past the last date are written as plain
// numbers, which SetFieldText reads back. The guess can be off by a little: for day 366 it gives
// year 1, and the second loop moves on to year 2, whose first day this is, so the text is
// "0002-01-01".
std::string DateText(uint32_t dayNumber) {
    if (dayNumber == 0) return {};
    if (dayNumber > kLastIsoDay) return std::to_string(dayNumber);
    const int64_t days = static_cast<int64_t>(dayNumber) - 1;
    // A first guess at the year from the mean length of 400 years, then set right.
    int64_t year = days * 400 / 146097 + 1;
    while (DaysFromStart(year, 1, 1) > days) --year;
    while (year < 9999 && DaysFromStart(year + 1, 1, 1) <= days) ++year;
    unsigned month = 1;
    while (month < 12 && DaysFromStart(year, month + 1, 1) <= days) ++month;
    const unsigned day = static_cast<unsigned>(days - DaysFromStart(year, month, 1) + 1);
    char text[16];
    snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(year), month, day);
    return text;
}

// Exactly `count` digits at `at`, as a number.
bool FixedDigits(const std::string& text, size_t at, size_t count, unsigned* value) {
    if (at + count > text.size()) return false;
    *value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        *value = *value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

// "YYYY-MM-DD", a date from 0001-01-01 to 9999-12-31 that the calendar has.
bool ParseIsoDate(const std::string& text, uint32_t* dayNumber) {
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !FixedDigits(text, 0, 4, &year) ||
        !FixedDigits(text, 5, 2, &month) || !FixedDigits(text, 8, 2, &day))
        return false;
    if (year == 0 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    *dayNumber = static_cast<uint32_t>(DaysFromStart(year, month, day) + 1);
    return true;
}

// Splits hundredths of a second: 4529678 is 12 hours of 360000, then 34 minutes, 56 seconds and 78
// hundredths, "12:34:56.78". A value of a whole day or more is no time of day and is written as a
// plain number.
std::string TimeText(uint32_t hundredths) {
    if (hundredths >= kHundredthsPerDay) return std::to_string(hundredths);
    char text[16];
    snprintf(text, sizeof text, "%02u:%02u:%02u.%02u", hundredths / 360000, hundredths / 6000 % 60,
             hundredths / 100 % 60, hundredths % 100);
    return text;
}

// "HH:MM", "HH:MM:SS", "HH:MM:SS.h" or "HH:MM:SS.hh", below 24:00.
bool ParseTimeOfDay(const std::string& text, uint32_t* hundredths) {
    unsigned hours = 0;
    unsigned minutes = 0;
    unsigned seconds = 0;
    unsigned fraction = 0;
    if (text.size() < 5 || text[2] != ':' || !FixedDigits(text, 0, 2, &hours) ||
        !FixedDigits(text, 3, 2, &minutes))
        return false;
    // After the minutes the text must end or go on with complete seconds: "12:34:5" is refused.
    if (text.size() > 5 && (text.size() < 8 || text[5] != ':' || !FixedDigits(text, 6, 2, &seconds)))
        return false;
    if (text.size() > 8) {
        const size_t places = text.size() - 9;
        if (text[8] != '.' || places < 1 || places > 2 || !FixedDigits(text, 9, places, &fraction))
            return false;
        // A single digit after the point means tenths: "09:30:00.5" holds 50 hundredths.
        if (places == 1) fraction *= 10;
    }
    if (hours > 23 || minutes > 59 || seconds > 59) return false;
    *hundredths = ((hours * 60 + minutes) * 60 + seconds) * 100 + fraction;
    return true;
}

}  // namespace

// Depends on the order of the type codes: a type whose code lies between FIELD_BYTE and
// FIELD_REAL8 counts as numeric unless it is excluded here by name.
bool IsNumeric(const FieldLayout& field) {
    return field.type >= FIELD_BYTE && field.type <= FIELD_REAL8 && field.type != FIELD_DATE &&
           field.type != FIELD_TIME;
}

std::string TypeNameOf(uint8_t type) {
    const char* name = hv::TypeName(static_cast<hv::FieldType>(type));
    return name[0] != '\0' ? std::string(name) : "type " + std::to_string(type);
}

// The element counts from 0 and is not checked against the element count, so the caller must keep
// to it, as the columns from Table::Columns do. Types without a text form, groups among them, give
// an empty text.
std::string FieldText(const FieldLayout& field, uint32_t element, const uint8_t* record) {
    const uint32_t size = field.ElementSize();
    const uint8_t* at = record + field.offset + element * size;
    switch (field.type) {
        case FIELD_BYTE:
            return std::to_string(at[0]);
        case FIELD_SHORT:
            return std::to_string(Load<int16_t>(at));
        case FIELD_USHORT:
            return std::to_string(Load<uint16_t>(at));
        case FIELD_ULONG:
            return std::to_string(Load<uint32_t>(at));
        case FIELD_DATE:
            return DateText(Load<uint32_t>(at));
        case FIELD_TIME:
            return TimeText(Load<uint32_t>(at));
        case FIELD_LONG:
            return std::to_string(Load<int32_t>(at));
        case FIELD_REAL4:
            return RealText(Load<float>(at));
        case FIELD_REAL8:
            return RealText(Load<double>(at));
        case FIELD_DECIMAL:
            return DecimalText(at, size, field.places);
        case FIELD_STRING: {
            std::string text(reinterpret_cast<const char*>(at), size);
            // For a field of spaces only the search finds nothing, and its result plus 1 wraps to
            // 0, so the whole text is erased.
            text.erase(text.find_last_not_of(' ') + 1);
            return text;
        }
        case FIELD_CSTRING:
            return std::string(reinterpret_cast<const char*>(at),
                               strnlen(reinterpret_cast<const char*>(at), size));
        case FIELD_PSTRING: {
            if (size == 0) return {};
            // The length byte is cut to the room that follows it, so that a larger value in the
            // record does not lead into the next field.
            const uint32_t length = std::min<uint32_t>(at[0], size - 1);
            return std::string(reinterpret_cast<const char*>(at + 1), length);
        }
        default:
            return {};
    }
}

// The reverse of FieldText. A refused text leaves the record unchanged, because each case checks
// before it stores, and the problem text begins with the field's name. An empty text stands for 0
// in numeric, date and time fields, and for an empty string in string fields.
bool SetFieldText(const FieldLayout& field, uint32_t element, const std::string& text, uint8_t* record,
                  std::string* problem) {
    const uint32_t size = field.ElementSize();
    uint8_t* at = record + field.offset + element * size;
    int64_t integer = 0;
    auto refuse = [&](const std::string& why) {
        *problem = field.name + ": " + why;
        return false;
    };
    auto integerIn = [&](int64_t low, int64_t high) {
        if (ParseSigned(text, low, high, &integer)) return true;
        return refuse("'" + text + "' is not a whole number from " + std::to_string(low) + " to " +
                      std::to_string(high));
    };
    switch (field.type) {
        case FIELD_BYTE:
            if (!integerIn(0, 255)) return false;
            at[0] = static_cast<uint8_t>(integer);
            return true;
        case FIELD_SHORT:
            if (!integerIn(-32768, 32767)) return false;
            Store(at, static_cast<int16_t>(integer));
            return true;
        case FIELD_USHORT:
            if (!integerIn(0, 65535)) return false;
            Store(at, static_cast<uint16_t>(integer));
            return true;
        case FIELD_TIME: {
            uint32_t hundredths = 0;
            // A colon marks a time of day; without one the text is taken as a plain count of
            // hundredths.
            if (text.find(':') != std::string::npos) {
                if (!ParseTimeOfDay(text, &hundredths))
                    return refuse("'" + text + "' is not a time of day from 00:00:00.00 to 23:59:59.99");
                Store(at, hundredths);
                return true;
            }
            // A time of day: below 24 hours.
            if (!integerIn(0, kHundredthsPerDay - 1)) return false;
            Store(at, static_cast<uint32_t>(integer));
            return true;
        }
        case FIELD_DATE: {
            uint32_t dayNumber = 0;
            // The search starts at the second character, so that "-5" is taken as a number and
            // refused by its range, not as a badly written date.
            if (text.find('-', 1) != std::string::npos) {
                if (!ParseIsoDate(text, &dayNumber))
                    return refuse("'" + text + "' is not a date from 0001-01-01 to 9999-12-31");
                Store(at, dayNumber);
                return true;
            }
            if (!integerIn(0, std::numeric_limits<uint32_t>::max())) return false;
            Store(at, static_cast<uint32_t>(integer));
            return true;
        }
        case FIELD_ULONG:
            if (!integerIn(0, std::numeric_limits<uint32_t>::max())) return false;
            Store(at, static_cast<uint32_t>(integer));
            return true;
        case FIELD_LONG:
            if (!integerIn(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()))
                return false;
            Store(at, static_cast<int32_t>(integer));
            return true;
        case FIELD_REAL4: {
            float single = 0;
            std::string why;
            if (!ParseReal(text, &single, &why)) return refuse(why);
            Store(at, single);
            return true;
        }
        case FIELD_REAL8: {
            double real = 0;
            std::string why;
            if (!ParseReal(text, &real, &why)) return refuse(why);
            Store(at, real);
            return true;
        }
        case FIELD_DECIMAL: {
            // At most the declared digits, where the element holds them all.
            const uint32_t capacity = size == 0 ? 0 : size * 2 - 1;
            // The declared digits include those after the point: 7 digits with 2 places allow 5
            // before it. A count of 0, or one larger than the element can hold, gives way to the
            // capacity, which is two digits per byte less the sign nibble.
            const uint32_t limit = field.digits != 0 && field.digits <= capacity ? field.digits : capacity;
            bool negative = false;
            std::string digits;
            // The digits come without leading zeros, so "0000000012" counts as two digits and fits
            // a small field.
            if (DecimalDigits(text, field.places, &negative, &digits) && digits.size() <= limit) {
                StoreDecimal(negative, digits, at, size);
                return true;
            }
            if (field.places == 0)
                return refuse("'" + text + "' is not a whole number of at most " + std::to_string(limit) +
                              " digits");
            return refuse("'" + text + "' is not a number of at most " +
                          std::to_string(limit - std::min<uint32_t>(limit, field.places)) +
                          " digits before the point and " + std::to_string(field.places) + " after it");
        }
        case FIELD_STRING:
            if (text.size() > size) return refuse("longer than " + std::to_string(size) + " bytes");
            std::memset(at, ' ', size);
            std::memcpy(at, text.data(), text.size());
            return true;
        case FIELD_CSTRING:
        case FIELD_PSTRING:
            // One byte of the field goes to the terminator or to the length byte. That length byte
            // cannot count beyond 255, so a PSTRING has this second limit.
            if (size == 0 || text.size() > size - 1 || (field.type == FIELD_PSTRING && text.size() > 255))
                return refuse("longer than " + std::to_string(size == 0 ? 0 : size - 1) + " bytes");
            // FieldText reads such a string up to its first zero byte, so anything after a zero
            // inside the text would be lost.
            if (field.type == FIELD_CSTRING && text.find('\0') != std::string::npos)
                return refuse("holds a zero byte");
            // Clears the whole field, which also writes the terminator and removes the rest of a
            // longer earlier value.
            std::memset(at, 0, size);
            if (field.type == FIELD_PSTRING) {
                at[0] = static_cast<uint8_t>(text.size());
                std::memcpy(at + 1, text.data(), text.size());
            } else {
                std::memcpy(at, text.data(), text.size());
            }
            return true;
        default:
            return refuse("values of " + TypeNameOf(field.type) + " cannot be set");
    }
}

// ------------------------------------------------------------------ base64

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Turns every three bytes into four characters of 6 bits each and fills the last group up with
// "=": "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string Base64Encode(const std::string& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The conversion to an unsigned byte matters: where char is signed, a byte above 127 would
        // otherwise spread its sign over the other bits of the group.
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
        text.push_back(kBase64[(group >> 18) & 63]);
        text.push_back(kBase64[(group >> 12) & 63]);
        text.push_back(i + 1 < bytes.size() ? kBase64[(group >> 6) & 63] : '=');
        text.push_back(i + 2 < bytes.size() ? kBase64[group & 63] : '=');
    }
    return text;
}

// Accepts only complete groups of four, without line breaks or blanks, and an empty text gives no
// bytes. When it returns false, the output may hold the bytes decoded so far, so callers must test
// the result first.
bool Base64Decode(const std::string& text, std::string* bytes) {
    bytes->clear();
    if (text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t group = 0;
        int padding = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // strchr also finds the terminating zero of the alphabet, so a zero byte in the text
            // would otherwise pass as a character with the value 64.
            const char* found = c != '\0' ? std::strchr(kBase64, c) : nullptr;
            // Padding counts only as the third or fourth character of the last group; elsewhere
            // "=" is not in the alphabet and is refused below. A letter after a "=" is refused
            // there as well, by the test of the padding count.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++padding;
                group <<= 6;
                continue;
            }
            if (found == nullptr || padding != 0) return false;
            group = group << 6 | static_cast<uint32_t>(found - kBase64);
        }
        bytes->push_back(static_cast<char>(group >> 16));
        // One "=" means that the group holds two bytes, two mean that it holds one. The padded
        // places were shifted in as zeros, so the bytes that remain sit where they do in a full
        // group.
        if (padding < 2) bytes->push_back(static_cast<char>(group >> 8 & 0xFF));
        if (padding < 1) bytes->push_back(static_cast<char>(group & 0xFF));
    }
    return true;
}

}  // namespace pwk::tool
