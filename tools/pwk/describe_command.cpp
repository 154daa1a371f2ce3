// The describe command: the layout of a table.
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
    "of records. It works on any table, whoever created it.\n"
    "\n"
    "With --json the layout is printed in the form that 'pwk create --schema' reads, with the offsets,\n"
    "the record length, the record count and a pending key's \"pending_from\" record added.\n";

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
    if (parsed.Has("json")) {
        printf("%s\n", DescribeJson(name, table.Layout(), records, pendingFrom)
                           .dump(2, ' ', false, json::error_handler_t::replace)
                           .c_str());
    } else {
        DescribeText(name, table.Layout(), records, pendingFrom);
    }
    return kExitSuccess;
}

}  // namespace

const Command kDescribeCommand = {"describe", "describe FILE\\!TABLE [--json]", "show the layout of a table",
                                  kDescribeHelp, RunDescribe};

}  // namespace pwk::tool
