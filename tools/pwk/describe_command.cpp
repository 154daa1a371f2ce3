// The describe command: the layout of a table, as the driver describes it
// to a host through its numbered properties.
//
// The tool declares the table with its stored layout and opens it, then asks
// the driver what a host asks: the counts of fields, keys, memos and BLOBs,
// each field's name, label, type, size, digits and elements, each key's name,
// label, kind and components, each memo's name, label, size and raw flag, the
// OEM flag, and the record length (operation 52 in record length mode). What
// no property tells (offsets, nesting, overlays, pictures, BLOB names, which
// index is dynamic, a pending key's progress) comes from the stored
// definition. A description that disagrees with the stored definition in its
// counts is reported as a problem: the driver would then describe a table
// other than the one in the file.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arguments.h"
#include "blocks/control_blocks.h"
#include "commands.h"
#include "key_state.h"
#include "table_access.h"

namespace pwk::tool {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kDescribeHelp =
    "Shows the layout of a table as the file stores it: the record length, every field (name, type,\n"
    "offset, size, dimensions, and whether it overlays another field), every key (its components with\n"
    "their direction, whether it is unique, case-insensitive, null-excluding or an index, and the\n"
    "record it is pending from when its entries are not built), the memos and BLOBs, and the number\n"
    "of records. It works on any table, whoever created it: it asks the driver the properties a\n"
    "program would ask (a field's label is the declaring program's and not kept in the file).\n"
    "\n"
    "With --json the layout is printed in the form that 'pwk create --schema' reads, with the offsets,\n"
    "the record length, the record count and a pending key's \"pending_from\" record added.\n";

// The driver's answers to the properties of one open table. A property that
// fails (posts an error) is remembered, so that the description is refused
// rather than shown with a hole.
class PropertyReader {
public:
    explicit PropertyReader(hv::File& file) : file_(file) {}

    // A file property (index 0), a field's (N > 0) or a memo's (-N).
    std::string Get(intptr_t index, const char* number) {
        return Answer(file_.Call(OP_GET_PROPERTY, {index}, {number}), number);
    }
    // A key's property (component 0) or one of its component's.
    std::string Key(int key, intptr_t component, const char* number) {
        return Answer(file_.CallKey(OP_GET_KEY_PROPERTY, key, {component}, {number}), number);
    }
    uint32_t Number(intptr_t index, const char* number) { return ToNumber(Get(index, number)); }
    uint32_t KeyNumber(int key, intptr_t component, const char* number) {
        return ToNumber(Key(key, component, number));
    }
    bool Flag(intptr_t index, const char* number) { return Get(index, number) == "1"; }
    bool KeyFlag(int key, intptr_t component, const char* number) {
        return Key(key, component, number) == "1";
    }
    const std::string& Failure() const { return failure_; }

private:
    std::string Answer(const hv::Result& result, const char* number) {
        if (result.error != 0 && failure_.empty())
            failure_ = std::string("property ") + number + ": " + DescribeError(result);
        return result.text.value_or("");
    }
    static uint32_t ToNumber(const std::string& text) {
        uint32_t value = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return 0;
            value = value * 10 + static_cast<uint32_t>(c - '0');
        }
        return value;
    }

    hv::File& file_;
    std::string failure_;
};

// The type code of a type name as the driver answers it; `otherwise` for a
// name that is no type.
uint8_t TypeOfName(const std::string& name, uint8_t otherwise) {
    hv::FieldType type;
    return hv::TypeFromName(name, &type) ? static_cast<uint8_t>(type) : otherwise;
}

void SetFlag(uint8_t* flags, uint8_t bit, bool on) { *flags = on ? *flags | bit : *flags & ~bit; }

// The layout that the properties of the open table give, over the stored
// definition for what no property tells. False with *problem when a property
// fails or the counts differ from the stored definition.
bool DescribedLayout(Table& table, TableLayout* described, std::string* problem) {
    TableLayout layout = table.Layout();
    PropertyReader read(table.File());
    size_t storedMemos = 0;
    for (const MemoLayout& memo : layout.memos) storedMemos += memo.IsBlob() ? 0 : 1;
    const size_t counts[][2] = {
        {read.Number(0, "29458"), layout.fields.size()},
        {read.Number(0, "29455"), layout.keys.size()},
        {read.Number(0, "29457"), storedMemos},
        {read.Number(0, "29456"), layout.memos.size() - storedMemos},
    };
    for (const auto& count : counts) {
        if (count[0] != count[1]) {
            *problem = "the driver describes " + std::to_string(count[0]) + " where the file defines " +
                       std::to_string(count[1]) + " (fields, keys, memos, BLOBs)";
            return false;
        }
    }
    layout.oem = read.Flag(0, "29464");
    for (size_t i = 0; i < layout.fields.size(); ++i) {
        FieldLayout& field = layout.fields[i];
        const intptr_t n = static_cast<intptr_t>(i + 1);
        field.label = read.Get(n, "29463");
        const std::string name = read.Get(n, "29462");  // empty when it equals the label
        field.name = name.empty() ? field.label : name;
        field.type = TypeOfName(read.Get(n, "31745"), field.type);
        field.size = read.Number(n, "31929");
        const uint32_t elements = read.Number(n, "29475");  // 0 for a field that is no array
        field.elementCount = elements != 0 ? elements : 1;
        // A decimal's stored digit count carries its places (see SplitDecimalDigits).
        if (field.type == FIELD_DECIMAL)
            SplitDecimalDigits(static_cast<uint8_t>(read.Number(n, "29474")), field.ElementSize(),
                               &field.digits, &field.places);
    }
    for (size_t k = 0; k < layout.keys.size(); ++k) {
        KeyLayout& key = layout.keys[k];
        const int number = static_cast<int>(k);
        key.name = read.Key(number, 0, "29462");
        key.label = read.Key(number, 0, "29463");
        const bool index = read.Key(number, 0, "31745") == "INDEX";
        SetFlag(&key.flags, KEY_INDEX, index && (key.flags & KEY_DYNAMIC_INDEX) == 0);
        // For an index the property tells only that it is one.
        if (!index) SetFlag(&key.flags, KEY_DUPLICATES, read.KeyFlag(number, 0, "29467"));
        SetFlag(&key.flags, KEY_NOCASE, read.KeyFlag(number, 0, "29469"));
        SetFlag(&key.flags, KEY_EXCLUDE_NULL, read.KeyFlag(number, 0, "29468"));
        key.components.resize(read.KeyNumber(number, 0, "29466"));
        for (size_t c = 0; c < key.components.size(); ++c) {
            const intptr_t component = static_cast<intptr_t>(c + 1);
            key.components[c].field = static_cast<int>(read.KeyNumber(number, component, "29471")) - 1;
            key.components[c].descending = !read.KeyFlag(number, component, "29472");
        }
    }
    intptr_t memo = 0;
    for (MemoLayout& stored : layout.memos) {
        if (stored.IsBlob()) continue;  // no property names a BLOB
        --memo;
        stored.name = read.Get(memo, "29462");
        stored.label = read.Get(memo, "29463");
        stored.size = read.Number(memo, "31929");
        SetFlag(&stored.flags, MEMO_RAW, read.Flag(memo, "29473"));
    }
    // Operation 52 answers the record length in record length mode.
    table.File().SetRecordLengthMode(true);
    const hv::Result length = table.File().Call(OP_SIZE);
    table.File().SetRecordLengthMode(false);
    if (length.error != 0) {
        *problem = "cannot read the record length: " + DescribeError(length);
        return false;
    }
    layout.recordLength = static_cast<uint32_t>(length.value);
    if (!read.Failure().empty()) {
        *problem = read.Failure();
        return false;
    }
    *described = layout;
    return true;
}

std::string KeyComponentName(const TableLayout& layout, const KeyComponentLayout& component) {
    const std::string name = component.field >= 0 ? layout.fields[component.field].name : "?";
    return component.descending ? "-" + name : name;
}

json DescribeJson(const std::string& name, const TableLayout& layout, uint32_t records,
                  const std::vector<uint32_t>& pendingFrom) {
    json fields = json::array();
    for (const FieldLayout& field : layout.fields) {
        json item = {{"name", field.name}, {"type", TypeNameOf(field.type)}};
        const bool sized = field.type == FIELD_STRING || field.type == FIELD_CSTRING ||
                           field.type == FIELD_PSTRING || field.type == FIELD_DECIMAL ||
                           field.type == FIELD_GROUP;
        if (sized) item["size"] = field.ElementSize();
        if (field.type == FIELD_DECIMAL) item["digits"] = field.digits;
        if (field.places != 0) item["places"] = field.places;
        if (field.elementCount > 1) item["dimensions"] = json::array({field.elementCount});
        if (!field.label.empty() && field.label != field.name) item["label"] = field.label;
        if (!field.picture.empty()) item["picture"] = field.picture;
        if (field.overlaid) {
            item["overlaid"] = true;
            if (field.firstAtOffset >= 1 && field.firstAtOffset <= layout.fields.size())
                item["over"] = layout.fields[field.firstAtOffset - 1].name;
        }
        item["offset"] = field.offset;
        fields.push_back(item);
    }
    json keys = json::array();
    for (const KeyLayout& key : layout.keys) {
        json components = json::array();
        for (const KeyComponentLayout& component : key.components)
            components.push_back(KeyComponentName(layout, component));
        json item = {{"name", key.name}, {"components", components}};
        if (!key.label.empty() && key.label != key.name) item["label"] = key.label;
        item["unique"] = (key.flags & KEY_DUPLICATES) == 0;
        item["nocase"] = (key.flags & KEY_NOCASE) != 0;
        item["exclude_null"] = (key.flags & KEY_EXCLUDE_NULL) != 0;
        item["index"] = (key.flags & (KEY_INDEX | KEY_DYNAMIC_INDEX)) != 0;
        const uint32_t pending = pendingFrom[keys.size()];
        if (pending != 0) item["pending_from"] = pending;
        keys.push_back(item);
    }
    json memos = json::array();
    json blobs = json::array();
    for (const MemoLayout& memo : layout.memos) {
        json item = {{"name", memo.name}};
        if (!memo.label.empty() && memo.label != memo.name) item["label"] = memo.label;
        if ((memo.flags & MEMO_RAW) != 0) item["raw"] = true;
        if (memo.IsBlob()) {
            blobs.push_back(item);
        } else {
            item["size"] = memo.size;
            memos.push_back(item);
        }
    }
    return {{"table", name},      {"record_length", layout.recordLength},
            {"records", records}, {"oem", layout.oem},
            {"fields", fields},   {"keys", keys},
            {"memos", memos},     {"blobs", blobs}};
}

void DescribeText(const std::string& name, const TableLayout& layout, uint32_t records,
                  const std::vector<uint32_t>& pendingFrom) {
    printf("table: %s\n", name.c_str());
    printf("record length: %u\n", layout.recordLength);
    printf("records: %u\n", records);
    if (layout.oem) printf("strings: stored in the OEM character set\n");
    printf("fields: %zu\n", layout.fields.size());
    for (size_t i = 0; i < layout.fields.size(); ++i) {
        const FieldLayout& field = layout.fields[i];
        std::string line = std::string(2 * field.level, ' ') + field.name + " " + TypeNameOf(field.type);
        line += " offset " + std::to_string(field.offset) + " size " + std::to_string(field.size);
        if (field.elementCount > 1) line += " dimensions " + std::to_string(field.elementCount);
        if (field.type == FIELD_DECIMAL) line += " digits " + std::to_string(field.digits);
        if (field.places != 0) line += " places " + std::to_string(field.places);
        if (field.overlaid) {
            line += " overlaid";
            if (field.firstAtOffset >= 1 && field.firstAtOffset <= layout.fields.size())
                line += " over " + layout.fields[field.firstAtOffset - 1].name;
        }
        printf("%s\n", line.c_str());
    }
    printf("keys: %zu\n", layout.keys.size());
    for (size_t k = 0; k < layout.keys.size(); ++k) {
        const KeyLayout& key = layout.keys[k];
        std::string line = "  " + key.name + " (";
        for (size_t c = 0; c < key.components.size(); ++c)
            line += (c == 0 ? "" : ", ") + KeyComponentName(layout, key.components[c]);
        line += ")";
        line += (key.flags & KEY_DUPLICATES) != 0 ? " duplicates" : " unique";
        if ((key.flags & KEY_NOCASE) != 0) line += " case-insensitive";
        if ((key.flags & KEY_EXCLUDE_NULL) != 0) line += " null-excluding";
        if ((key.flags & KEY_DYNAMIC_INDEX) != 0) {
            line += " dynamic index";
        } else if ((key.flags & KEY_INDEX) != 0) {
            line += " index";
        }
        if (pendingFrom[k] != 0) line += ", pending from record " + std::to_string(pendingFrom[k]);
        printf("%s\n", line.c_str());
    }
    size_t memoCount = 0;
    for (const MemoLayout& memo : layout.memos) memoCount += memo.IsBlob() ? 0 : 1;
    printf("memos: %zu\n", memoCount);
    for (const MemoLayout& memo : layout.memos) {
        if (!memo.IsBlob())
            printf("  %s size %u%s\n", memo.name.c_str(), memo.size,
                   (memo.flags & MEMO_RAW) != 0 ? " raw" : "");
    }
    printf("blobs: %zu\n", layout.memos.size() - memoCount);
    for (const MemoLayout& memo : layout.memos) {
        if (memo.IsBlob()) printf("  %s\n", memo.name.c_str());
    }
}

int RunDescribe(const std::vector<std::string>& args) {
    const Arguments parsed = ParseArguments(args, {}, {"json"});
    if (!parsed.problem.empty()) return UsageError(kDescribeCommand, parsed.problem.c_str());
    if (parsed.positional.size() != 1) return UsageError(kDescribeCommand, "name one table");
    const std::string& name = parsed.positional[0];
    Session session("describe");
    if (!session.Load()) return kExitUsage;
    Table table;
    if (int exit = table.Open(session, name, kReadShared)) return exit;
    const hv::Result count = table.File().Call(OP_COUNT_RECORDS);
    if (count.error != 0) {
        session.Report(name, "cannot count the records: " + DescribeError(count));
        return kExitProblem;
    }
    const uint32_t records = static_cast<uint32_t>(count.value);
    std::vector<uint32_t> pendingFrom;
    std::string problem;
    if (!ReadPendingFrom(table, session.Owner(), &pendingFrom, &problem)) {
        session.Report(name, problem);
        return kExitProblem;
    }
    TableLayout layout;
    if (!DescribedLayout(table, &layout, &problem)) {
        session.Report(name, problem);
        return kExitProblem;
    }
    if (parsed.Has("json")) {
        printf("%s\n", DescribeJson(name, layout, records, pendingFrom)
                           .dump(2, ' ', false, json::error_handler_t::replace)
                           .c_str());
    } else {
        DescribeText(name, layout, records, pendingFrom);
    }
    return kExitSuccess;
}

}  // namespace

const Command kDescribeCommand = {"describe", "describe FILE\\!TABLE [--json]", "show the layout of a table",
                                  kDescribeHelp, RunDescribe};

}  // namespace pwk::tool
