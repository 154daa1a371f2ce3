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

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "platform/file_names.h"
#include "terminal.h"

namespace pwk::tool {
namespace {

// Texts of the result codes a user meets; the driver posts numbers only.
struct ErrorText {
    int32_t code;
    const char* text;
};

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
    {90, "internal error"},
    // The system's codes for a write that found no room: the disk (or the
    // user's quota) is full, or the file would reach the part of the file
    // the locks take.
    {112, "disk full, or the file has reached its largest size"},
    {206, "file name too long"},
    {1117, "input/output error on the device"},
};

std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

bool MemoLayout::IsBlob() const { return (flags & MEMO_BLOB) != 0; }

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

std::string CannotOpen(const hv::Result& opened, intptr_t mode) {
    const std::string conflict = opened.error == ERR_TABLE_LOCKED ? SharingConflict(mode) : "";
    return "cannot open: " + (conflict.empty() ? DescribeError(opened) : conflict);
}

bool SameFile(const std::string& one, const std::string& other) {
    os::FileIdentity first;
    os::FileIdentity second;
    return os::IdentityOfName(one.c_str(), &first) == 0 && os::IdentityOfName(other.c_str(), &second) == 0 &&
           first == second;
}

UndeclaredTable::UndeclaredTable(Session& session, const std::string& name)
    : decl(none), file(session.Driver(), decl) {
    decl.SetName(name);
    decl.SetOwner(session.Owner());
    decl.SetRecordLength(0);
}

hv::Result OpenUndeclared(Session& session, const std::string& name, intptr_t mode,
                          std::unique_ptr<UndeclaredTable>* table) {
    for (;;) {
        *table = std::make_unique<UndeclaredTable>(session, name);
        const hv::Result opened = (*table)->file.Call(OP_OPEN, {mode});
        if (opened.error == 0 || !session.AskOwnerAfter(opened)) return opened;
    }
}

hv::Result ExclusiveHold::Take(Session& session, const std::string& name) {
    Release();
    const hv::Result opened = OpenUndeclared(session, name, kWriteExclusive, &table_);
    if (opened.error != 0) table_.reset();
    return opened;
}

int ExclusiveHold::TakeOrReport(Session& session, const std::string& name) {
    const hv::Result opened = Take(session, name);
    if (opened.error == 0) return 0;
    session.Report(name, CannotOpen(opened, kWriteExclusive));
    return 2;
}

hv::Result ExclusiveHold::Release() {
    hv::Result closed;
    if (table_ != nullptr) closed = table_->file.Call(OP_CLOSE);
    table_.reset();
    return closed;
}

int HoldForReplacing(Session& session, const std::string& name, bool replace, bool onlyWithRecords,
                     ExclusiveHold* hold) {
    std::unique_ptr<UndeclaredTable> probe;
    const hv::Result opened = OpenUndeclared(session, name, kReadShared, &probe);
    // Any other failure means no table to replace; the command itself then
    // reports what it meets.
    if (opened.error != 0 && opened.error != ERR_TABLE_LOCKED) return 0;
    intptr_t records = 1;
    if (opened.error == 0) {
        const hv::Result counted = probe->file.Call(OP_COUNT_RECORDS);
        if (counted.error == 0) records = counted.value;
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

bool FileExists(const std::string& name) {
    FILE* probe = fopen(name.c_str(), "rb");
    if (probe != nullptr) fclose(probe);
    return probe != nullptr;
}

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
    const size_t leaf = file.find_last_of("/\\:");
    if (file.find('.', leaf == std::string::npos ? 0 : leaf + 1) == std::string::npos) file += ".PWK";
    return file;
}

// ------------------------------------------------------------------ Session

Session::~Session() { WipeSecret(&owner_); }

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
    if (driver_.Load(hv::Driver::DefaultPath(), &error)) return true;
    fprintf(stderr, "pwk %s: cannot load the driver: %s\n", command_, error.c_str());
    return false;
}

bool Session::AskOwnerAfter(const hv::Result& failedOpen) {
    if (failedOpen.error != ERR_INVALID_FILE || ownerGiven_ || !InputIsTerminal()) return false;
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
    const uint32_t fieldCount = fields != nullptr ? block->fieldCount : 0;
    for (uint32_t i = 0; i < fieldCount; ++i) {
        FieldDesc desc;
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
        if (desc.type == FIELD_DECIMAL) field.digits = desc.extra.decimal.digits;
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
        field.level = static_cast<uint8_t>(std::min<size_t>(groups.size() + 1, 255));
        const bool inOverlaidGroup = !groups.empty() && groups.back().overlaid;
        if (field.overlaid && !inOverlaidGroup && field.firstAtOffset == 0) {
            for (size_t j = 0; j < i; ++j) {
                if (layout.fields[j].offset == field.offset) {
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
        if (field.elementCount > 1) {
            descriptor.dimensionCount = 1;
            descriptor.dimensions[0] = field.elementCount;
        }
        descriptor.digits = field.digits;
        descriptor.level = field.level;
        if (field.type == FIELD_GROUP) {
            uint32_t members = 0;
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
        def.flags = key.flags & (KEY_DUPLICATES | KEY_EXCLUDE_NULL | KEY_NOCASE | KEY_FLAG8 | KEY_FLAG10);
        if ((key.flags & (KEY_INDEX | KEY_DYNAMIC_INDEX)) != 0) def.flags |= HOSTKEY_INDEX;
        for (const KeyComponentLayout& component : key.components) {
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

int Table::Open(Session& session, const std::string& name, intptr_t mode) {
    hv::Result opened;
    for (;;) {
        UndeclaredTable undeclared(session, name);
        opened = undeclared.file.Call(OP_OPEN, {mode});
        if (opened.error == 0) {
            layout_ = ReadLayout(undeclared.file);
            undeclared.file.Call(OP_CLOSE);
            break;
        }
        if (!session.AskOwnerAfter(opened)) {
            session.Report(name, CannotOpen(opened, mode));
            return 2;
        }
    }
    for (const KeyLayout& key : layout_.keys) {
        for (const KeyComponentLayout& component : key.components) {
            if (component.field < 0) {
                session.Report(name,
                               "cannot open: key " + key.name + " names a field the table does not have");
                return 2;
            }
        }
    }
    type_ = std::make_unique<hv::RecordType>();
    decl_ = std::make_unique<hv::FileDecl>(*type_);
    decl_->SetName(name);
    decl_->SetOwner(session.Owner());
    Declare(layout_, type_.get(), decl_.get());
    file_ = std::make_unique<hv::File>(session.Driver(), *decl_);
    opened = file_->Call(OP_OPEN, {mode});
    if (opened.error == ERR_TABLE_LOCKED && !SharingConflict(mode).empty()) {
        session.Report(name, CannotOpen(opened, mode));
        return 2;
    }
    if (opened.error != 0) {
        session.Report(name, "cannot open with its stored layout: " + DescribeError(opened));
        return 2;
    }
    open_ = true;
    return 0;
}

void Table::Close() {
    if (open_) file_->Call(OP_CLOSE);
    open_ = false;
}

std::string FileOfOpenTable(hv::File& open) {
    const Drv_FCB* block = open.Block();
    const std::string named = block != nullptr && block->fileName != nullptr ? block->fileName : "";
    // The driver names an open table by its file's name, followed by "\!" and
    // the table's name unless it is the default table. A folder's name may
    // hold the separator too: the whole name is the file's when it names one.
    os::FileIdentity identity;
    if (os::IdentityOfName(named.c_str(), &identity) == 0) return named;
    const size_t separator = named.rfind("\\!");
    return separator == std::string::npos ? named : named.substr(0, separator);
}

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

std::vector<Column> Table::Columns() const {
    std::vector<Column> columns;
    for (size_t i = 0; i < layout_.fields.size(); ++i) {
        const FieldLayout& field = layout_.fields[i];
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

std::string Table::MemoText(int memo) {
    const MemoLayout& layout = layout_.memos[memo];
    const intptr_t number = memo + 1;
    if (layout.IsBlob()) {
        const intptr_t length = file_->Call(OP_BLOB_SIZE, {number}).value;
        if (length <= 0) return {};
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

bool Table::SetMemo(int memo, const std::string& bytes) {
    const MemoLayout& layout = layout_.memos[memo];
    const intptr_t number = memo + 1;
    if (layout.IsBlob()) {
        // The BLOB takes exactly these bytes: resized first, so nothing of a
        // longer earlier content stays behind.
        if (file_->Call(OP_SET_BLOB_PROPERTY, {number}, {"31929", std::to_string(bytes.size())}).error != 0)
            return false;
        if (bytes.empty()) return true;
        const intptr_t last = static_cast<intptr_t>(bytes.size()) - 1;
        return file_->Call(OP_BLOB_WRITE, {number, 0, last}, {bytes}).error == 0;
    }
    const HostMemo* host = decl_->Memo(memo);
    uint8_t* buffer = host->buffer;
    const uint32_t size = host->size;
    if (bytes.size() > size) return false;
    if (buffer == nullptr) return bytes.empty();
    std::memset(buffer, ' ', size);
    std::memcpy(buffer, bytes.data(), bytes.size());
    return true;
}

// ------------------------------------------------------------------ values

namespace {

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

bool ParseSigned(const std::string& text, int64_t low, int64_t high, int64_t* value) {
    if (text.empty()) {
        *value = 0;
        return true;
    }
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

bool ParseReal(const std::string& text, double* value) {
    if (text.empty()) {
        *value = 0;
        return true;
    }
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' && !std::isspace(static_cast<unsigned char>(text[0]));
}

// Packed decimal: the high nibble of the first byte is the sign (0 positive),
// then one digit per nibble, most significant first.
std::string DecimalText(const uint8_t* bytes, uint32_t size) {
    std::string digits;
    for (uint32_t nibble = 1; nibble < size * 2; ++nibble) {
        const uint8_t byte = bytes[nibble / 2];
        const int digit = nibble % 2 == 0 ? byte >> 4 : byte & 0x0F;
        digits.push_back(static_cast<char>('0' + std::min(digit, 9)));
    }
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    digits.erase(0, first);
    return (bytes[0] >> 4) != 0 ? "-" + digits : digits;
}

bool SetDecimal(const std::string& text, uint8_t* bytes, uint32_t size) {
    size_t start = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        start = 1;
    }
    std::string digits = text.substr(start);
    if (digits.empty() && start == 0) digits = "0";
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    const size_t capacity = size * 2 - 1;
    if (size == 0 || digits.size() > capacity) return false;
    std::memset(bytes, 0, size);
    if (negative && digits != "0") bytes[0] = 0xD0;
    for (size_t i = 0; i < digits.size(); ++i) {
        const size_t nibble = size * 2 - digits.size() + i;
        const uint8_t digit = static_cast<uint8_t>(digits[i] - '0');
        bytes[nibble / 2] = static_cast<uint8_t>(nibble % 2 == 0 ? (bytes[nibble / 2] | digit << 4)
                                                                 : (bytes[nibble / 2] | digit));
    }
    return true;
}

// The shortest text that reads back to the same value of the real's own
// width: a real32 holding 0.1 prints as 0.1, not as its double's 0.100000001.
template <class Real>
std::string RealText(Real value) {
    char text[64];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

}  // namespace

bool IsNumeric(const FieldLayout& field) { return field.type >= FIELD_BYTE && field.type <= FIELD_REAL8; }

std::string TypeNameOf(uint8_t type) {
    const char* name = hv::TypeName(static_cast<hv::FieldType>(type));
    return name[0] != '\0' ? std::string(name) : "type " + std::to_string(type);
}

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
        case FIELD_DATE:
        case FIELD_TIME:
            return std::to_string(Load<uint32_t>(at));
        case FIELD_LONG:
            return std::to_string(Load<int32_t>(at));
        case FIELD_REAL4:
            return RealText(Load<float>(at));
        case FIELD_REAL8:
            return RealText(Load<double>(at));
        case FIELD_DECIMAL:
            return DecimalText(at, size);
        case FIELD_STRING: {
            std::string text(reinterpret_cast<const char*>(at), size);
            text.erase(text.find_last_not_of(' ') + 1);
            return text;
        }
        case FIELD_CSTRING:
            return std::string(reinterpret_cast<const char*>(at),
                               strnlen(reinterpret_cast<const char*>(at), size));
        case FIELD_PSTRING: {
            if (size == 0) return {};
            const uint32_t length = std::min<uint32_t>(at[0], size - 1);
            return std::string(reinterpret_cast<const char*>(at + 1), length);
        }
        default:
            return {};
    }
}

bool SetFieldText(const FieldLayout& field, uint32_t element, const std::string& text, uint8_t* record,
                  std::string* problem) {
    const uint32_t size = field.ElementSize();
    uint8_t* at = record + field.offset + element * size;
    int64_t integer = 0;
    double real = 0;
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
        case FIELD_ULONG:
        case FIELD_DATE:
        case FIELD_TIME:
            if (!integerIn(0, std::numeric_limits<uint32_t>::max())) return false;
            Store(at, static_cast<uint32_t>(integer));
            return true;
        case FIELD_LONG:
            if (!integerIn(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()))
                return false;
            Store(at, static_cast<int32_t>(integer));
            return true;
        case FIELD_REAL4:
        case FIELD_REAL8:
            if (!ParseReal(text, &real)) return refuse("'" + text + "' is not a number");
            if (field.type == FIELD_REAL4) {
                Store(at, static_cast<float>(real));
            } else {
                Store(at, real);
            }
            return true;
        case FIELD_DECIMAL:
            if (SetDecimal(text, at, size)) return true;
            return refuse("'" + text + "' is not a whole number of at most " + std::to_string(size * 2 - 1) +
                          " digits");
        case FIELD_STRING:
            if (text.size() > size) return refuse("longer than " + std::to_string(size) + " bytes");
            std::memset(at, ' ', size);
            std::memcpy(at, text.data(), text.size());
            return true;
        case FIELD_CSTRING:
        case FIELD_PSTRING:
            if (size == 0 || text.size() > size - 1 || (field.type == FIELD_PSTRING && text.size() > 255))
                return refuse("longer than " + std::to_string(size == 0 ? 0 : size - 1) + " bytes");
            if (field.type == FIELD_CSTRING && text.find('\0') != std::string::npos)
                return refuse("holds a zero byte");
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

std::string Base64Encode(const std::string& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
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

bool Base64Decode(const std::string& text, std::string* bytes) {
    bytes->clear();
    if (text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t group = 0;
        int padding = 0;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            const char* found = c != '\0' ? std::strchr(kBase64, c) : nullptr;
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++padding;
                group <<= 6;
                continue;
            }
            if (found == nullptr || padding != 0) return false;
            group = group << 6 | static_cast<uint32_t>(found - kBase64);
        }
        bytes->push_back(static_cast<char>(group >> 16));
        if (padding < 2) bytes->push_back(static_cast<char>(group >> 8 & 0xFF));
        if (padding < 1) bytes->push_back(static_cast<char>(group & 0xFF));
    }
    return true;
}

}  // namespace pwk::tool
