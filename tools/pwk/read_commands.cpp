// The commands that read a table's records: export, count and get.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arguments.h"
#include "blocks/control_blocks.h"
#include "commands.h"
#include "csv.h"
#include "key_state.h"
#include "output_file.h"
#include "table_access.h"

namespace pwk::tool {
namespace {

using json = nlohmann::ordered_json;

// ------------------------------------------------------------------ record output

// Writes records in CSV (a header row, then one line per record) or JSON (an
// array of objects, one a line).
class RecordOutput {
public:
    RecordOutput(FILE* out, bool json, Table& table) : out_(out), json_(json), table_(table) {
        columns_ = table.Columns();
    }

    void Begin() {
        if (json_) {
            Write("[");
            return;
        }
        std::vector<std::string> header;
        for (const Column& column : columns_) header.push_back(column.name);
        Write(CsvRecord(header));
    }

    void Record() {
        const TableLayout& layout = table_.Layout();
        const uint8_t* record = table_.Record();
        if (!json_) {
            std::vector<std::string> values;
            for (const Column& column : columns_) {
                if (column.field >= 0) {
                    values.push_back(FieldText(layout.fields[column.field], column.element, record));
                } else {
                    const std::string content = table_.MemoText(column.memo);
                    values.push_back(layout.memos[column.memo].IsBlob() ? Base64Encode(content) : content);
                }
            }
            Write(CsvRecord(values));
            return;
        }
        json object = json::object();
        for (const Column& column : columns_) {
            if (column.field >= 0) {
                const FieldLayout& field = layout.fields[column.field];
                const std::string text = FieldText(field, column.element, record);
                if (field.type == FIELD_REAL4 || field.type == FIELD_REAL8) {
                    object[column.name] = std::strtod(text.c_str(), nullptr);
                } else if (IsNumeric(field)) {
                    object[column.name] = std::stoll(text);
                } else {
                    object[column.name] = text;
                }
            } else {
                const std::string content = table_.MemoText(column.memo);
                object[column.name] = layout.memos[column.memo].IsBlob() ? Base64Encode(content) : content;
            }
        }
        Write(count_ == 0 ? "\n  " : ",\n  ");
        Write(object.dump(-1, ' ', false, json::error_handler_t::replace));
        ++count_;
    }

    void End() {
        if (json_) Write(count_ == 0 ? "]\n" : "\n]\n");
    }

private:
    // Every byte as it is: a value may hold zero bytes.
    void Write(const std::string& bytes) { fwrite(bytes.data(), 1, bytes.size(), out_); }

    FILE* out_;
    bool json_;
    Table& table_;
    std::vector<Column> columns_;
    size_t count_ = 0;
};

// The key that --key names. Returns an exit code, having reported why the
// key cannot be read: 2 when the table has no key of that name, 1 when the
// key is pending (its entries may be missing, so a read through it would give
// part of the records as if they were all; a reading command writes nothing,
// so it does not build the key itself).
int FindKeyOption(const Session& session, const std::string& name, Table& table, const Arguments& parsed,
                  int* key) {
    *key = table.FindKey(parsed.Value("key"));
    if (*key < 0) {
        session.Report(name, "no key named '" + parsed.Value("key") + "'");
        return kExitUsage;
    }
    std::vector<uint32_t> pendingFrom;
    std::string problem;
    if (!ReadPendingFrom(table, session.Owner(), &pendingFrom, &problem)) {
        session.Report(name, problem);
        return kExitProblem;
    }
    const KeyLayout& chosen = table.Layout().keys[*key];
    if (chosen.components.empty()) {
        // A dynamic index takes its order when a program builds it, and its
        // entries live in that program's memory only.
        session.Report(name, "key " + chosen.name +
                                 " is a dynamic index: it has entries only in a program that builds it");
        return kExitProblem;
    }
    if (pendingFrom[*key] == 0) return 0;
    session.Report(name, "key " + chosen.name + " is not built (pending from record " +
                             std::to_string(pendingFrom[*key]) + "); run pwk build " + name + " --key " +
                             chosen.name);
    return kExitProblem;
}

bool ParseFormat(const Arguments& parsed, bool* json, std::string* problem) {
    const std::string format = parsed.Value("format", "csv");
    if (format != "csv" && format != "json") {
        *problem = "the format is csv or json";
        return false;
    }
    *json = format == "json";
    return true;
}

// ------------------------------------------------------------------ export

constexpr const char* kExportHelp =
    "Writes every record of a table, in record order or, with --key, in the order of that key\n"
    "(--reverse: backwards). CSV has a header row with the field names (array elements as NAME[1],\n"
    "NAME[2], ...) followed by the memos and BLOBs; JSON is an array with one object per record.\n"
    "Strings come without their padding, memos without trailing spaces, BLOBs as base64, reals in the\n"
    "shortest form that reads back to the same value. Every other byte is written as it is: a zero\n"
    "byte in a string or memo is a zero byte in CSV (the field is quoted) and \\u0000 in JSON; import\n"
    "reads it back. Fields that overlay other fields and groups are not written: their bytes are in\n"
    "the fields they cover.\n"
    "\n"
    "The output goes to standard output, or with --output to the file named. That file is written\n"
    "under a new name in its folder and takes the name only when the export is complete: an export\n"
    "that fails or is interrupted leaves no partial file and an earlier file of that name untouched.\n"
    "An output that is the table's own file (under any name) is refused.\n"
    "\n"
    "The export reads one consistent state: it opens the file so that no other process may write it\n"
    "meanwhile, and refuses to start while one has it open for writing. With --shared it reads while\n"
    "others write; an export that then does not read as many records as the table had when it began\n"
    "fails (exit code 1) and keeps no output file.\n"
    "\n"
    "--cache-mb N lets the driver keep up to N MiB of the file's pages decoded (default 16).\n";

// Writes the records in order; *read counts them. Returns the exit code,
// having reported a failure.
int ReadAll(Session& session, const std::string& name, Table& table, int key, bool reverse,
            RecordOutput& output, uint32_t* read) {
    hv::File& file = table.File();
    const hv::Result ordered = key >= 0 ? file.CallKey(OP_ORDER_KEY, key) : file.Call(OP_ORDER_RECORDS);
    if (ordered.error != 0) {
        session.Report(name, DescribeError(ordered));
        return kExitProblem;
    }
    output.Begin();
    for (;;) {
        const hv::Result next = file.Call(reverse ? OP_READ_PREVIOUS : OP_READ_NEXT);
        if (next.error == ERR_NO_RECORD) break;
        if (next.error != 0) {
            output.End();
            session.Report(name, "cannot read: " + DescribeError(next));
            return kExitProblem;
        }
        output.Record();
        ++*read;
    }
    output.End();
    return kExitSuccess;
}

// Opens the table to be read as one state: denying writes to others, or
// shared when --shared asks for it.
int OpenForReading(Session& session, const std::string& name, const Arguments& parsed, Table* table) {
    return table->Open(session, name, parsed.Has("shared") ? kReadShared : kReadDenyWrite);
}

int RunExport(const std::vector<std::string>& args) {
    const Arguments parsed =
        ParseArguments(args, {"key", "format", "output", "cache-mb"}, {"reverse", "shared"});
    if (!parsed.problem.empty()) return UsageError(kExportCommand, parsed.problem.c_str());
    if (parsed.positional.size() != 1) return UsageError(kExportCommand, "name one table");
    bool asJson = false;
    std::string problem;
    if (!ParseFormat(parsed, &asJson, &problem)) return UsageError(kExportCommand, problem.c_str());
    const std::string& name = parsed.positional[0];
    const std::string outputName = parsed.Value("output");
    Session session("export");
    if (!session.Load()) return kExitUsage;
    // The output file comes first, so that nothing is read for an output that
    // cannot be written; it keeps its name until the export is complete.
    OutputFile outputFile;
    if (!outputName.empty() && !outputFile.Create(outputName, &problem)) {
        session.Report(outputName, problem);
        return kExitUsage;
    }
    Table table;
    if (int exit = OpenForReading(session, name, parsed, &table)) return exit;
    if (int exit = ApplySettings(session, name, table, parsed)) return exit;
    if (!outputName.empty() && SameFile(outputName, table.FileName())) {
        session.Report(outputName, "is the file of the table " + name + "; name another output");
        return kExitUsage;
    }
    int key = -1;
    if (parsed.Has("key")) {
        if (int exit = FindKeyOption(session, name, table, parsed, &key)) return exit;
    }
    const hv::Result counted =
        key >= 0 ? table.File().CallKey(OP_COUNT_KEY_ENTRIES, key) : table.File().Call(OP_COUNT_RECORDS);
    if (counted.error != 0) {
        session.Report(name, "cannot count the records: " + DescribeError(counted));
        return kExitProblem;
    }
    FILE* out = outputName.empty() ? stdout : outputFile.Stream();
    RecordOutput output(out, asJson, table);
    uint32_t read = 0;
    if (int exit = ReadAll(session, name, table, key, parsed.Has("reverse"), output, &read)) return exit;
    const uint32_t expected = static_cast<uint32_t>(counted.value);
    if (read != expected) {
        session.Report(name, "read " + std::to_string(read) + " of the " + std::to_string(expected) +
                                 " records it had when the export began: another process changed it" +
                                 (outputName.empty() ? std::string() : "; no output is kept"));
        return kExitProblem;
    }
    if (outputName.empty()) {
        if (fflush(stdout) != 0 || ferror(stdout)) {
            session.Report("standard output", "write failed");
            return kExitProblem;
        }
    } else if (!outputFile.Commit(&problem)) {
        session.Report(outputName, problem);
        return kExitProblem;
    }
    return kExitSuccess;
}

// ------------------------------------------------------------------ count

constexpr const char* kCountHelp =
    "Prints the number of records of a table or, with --key, the number of entries of that key\n"
    "(fewer than the records when the key leaves out null values). A key that is pending (an index\n"
    "not built since its records changed, a key whose records were added without keys, a build that\n"
    "stopped) is refused with exit code 1, as export and get refuse it: 'pwk build' builds it.\n"
    "\n"
    "Like export it opens the file so that no other process may write it meanwhile, and refuses while\n"
    "one has it open for writing; --shared counts while others write.\n"
    "\n"
    "--cache-mb N lets the driver keep up to N MiB of the file's pages decoded (default 16).\n";

int RunCount(const std::vector<std::string>& args) {
    const Arguments parsed = ParseArguments(args, {"key", "cache-mb"}, {"shared"});
    if (!parsed.problem.empty()) return UsageError(kCountCommand, parsed.problem.c_str());
    if (parsed.positional.size() != 1) return UsageError(kCountCommand, "name one table");
    const std::string& name = parsed.positional[0];
    Session session("count");
    if (!session.Load()) return kExitUsage;
    Table table;
    if (int exit = OpenForReading(session, name, parsed, &table)) return exit;
    if (int exit = ApplySettings(session, name, table, parsed)) return exit;
    hv::Result counted;
    if (parsed.Has("key")) {
        int key = -1;
        if (int exit = FindKeyOption(session, name, table, parsed, &key)) return exit;
        counted = table.File().CallKey(OP_COUNT_KEY_ENTRIES, key);
    } else {
        counted = table.File().Call(OP_COUNT_RECORDS);
    }
    if (counted.error != 0) {
        session.Report(name, DescribeError(counted));
        return kExitProblem;
    }
    printf("%u\n", static_cast<uint32_t>(counted.value));
    return kExitSuccess;
}

// ------------------------------------------------------------------ get

constexpr const char* kGetHelp =
    "Reads the records whose key value is VALUE..., one value per component of the key in its order,\n"
    "and writes them as export does (CSV with a header row, or JSON with --format json). A unique key\n"
    "gives at most one record, a key with duplicates every record with that value.\n"
    "\n"
    "Exit code 1 when no record has the value.\n\n"
    "--cache-mb N lets the driver keep up to N MiB of the file's pages decoded (default 16).\n";

// The encoded key of the current record: its key position without the
// record number in front.
std::string KeyValueOfCurrent(hv::File& file, int key) {
    const hv::Result position = file.CallKey(OP_GET_KEY_POSITION, key);
    const std::string text = position.text.value_or(std::string());
    return text.size() > 4 ? text.substr(4) : std::string();
}

int RunGet(const std::vector<std::string>& args) {
    const Arguments parsed = ParseArguments(args, {"key", "format", "cache-mb"}, {});
    if (!parsed.problem.empty()) return UsageError(kGetCommand, parsed.problem.c_str());
    if (!parsed.Has("key")) return UsageError(kGetCommand, "name the key with --key");
    if (parsed.positional.size() < 2)
        return UsageError(kGetCommand, "name one table and give the key's values");
    bool asJson = false;
    std::string problem;
    if (!ParseFormat(parsed, &asJson, &problem)) return UsageError(kGetCommand, problem.c_str());
    const std::string& name = parsed.positional[0];
    Session session("get");
    if (!session.Load()) return kExitUsage;
    Table table;
    if (int exit = table.Open(session, name, kReadShared)) return exit;
    if (int exit = ApplySettings(session, name, table, parsed)) return exit;
    int key = -1;
    if (int exit = FindKeyOption(session, name, table, parsed, &key)) return exit;
    const TableLayout& layout = table.Layout();
    const KeyLayout& keyLayout = layout.keys[key];
    const std::vector<std::string> values(parsed.positional.begin() + 1, parsed.positional.end());
    if (values.size() != keyLayout.components.size()) {
        session.Report(name, "key " + keyLayout.name + " has " + std::to_string(keyLayout.components.size()) +
                                 " components; " + std::to_string(values.size()) + " values given");
        return kExitUsage;
    }
    hv::File& file = table.File();
    file.Call(OP_CLEAR_BUFFER, {0});
    for (size_t c = 0; c < values.size(); ++c) {
        if (!SetFieldText(layout.fields[keyLayout.components[c].field], 0, values[c], table.Record(),
                          &problem)) {
            session.Report(name, problem);
            return kExitUsage;
        }
    }
    const hv::Result first = file.CallKey(OP_READ_BY_KEY, key);
    if (first.error == ERR_RECORD_NOT_FOUND) {
        session.Report(name, "no record with that value in key " + keyLayout.name);
        return kExitProblem;
    }
    if (first.error != 0) {
        session.Report(name, DescribeError(first));
        return kExitProblem;
    }
    RecordOutput output(stdout, asJson, table);
    output.Begin();
    output.Record();
    if ((keyLayout.flags & KEY_DUPLICATES) != 0) {
        // The others with the value follow the first in key order, which
        // compares values as the key encodes them.
        const std::string value = KeyValueOfCurrent(file, key);
        const uint32_t firstRecord = static_cast<uint32_t>(file.Call(OP_CURRENT_NUMBER).value);
        const hv::Result located =
            file.CallKey(OP_ORDER_KEY_AT_RECORD, key, {static_cast<intptr_t>(firstRecord)});
        if (located.error == 0) {
            for (;;) {
                const hv::Result read = file.Call(OP_READ_NEXT);
                if (read.error != 0) break;
                if (static_cast<uint32_t>(file.Call(OP_CURRENT_NUMBER).value) == firstRecord) continue;
                if (KeyValueOfCurrent(file, key) != value) break;
                output.Record();
            }
        }
    }
    output.End();
    return kExitSuccess;
}

}  // namespace

const Command kExportCommand = {"export",
                                "export FILE\\!TABLE [--key NAME] [--reverse] [--format csv|json] [--output "
                                "FILE] [--shared] [--cache-mb N]",
                                "write the records of a table as CSV or JSON", kExportHelp, RunExport};
const Command kCountCommand = {"count", "count FILE\\!TABLE [--key NAME] [--shared] [--cache-mb N]",
                               "count the records or key entries", kCountHelp, RunCount};
const Command kGetCommand = {"get", "get FILE\\!TABLE --key NAME [--cache-mb N] VALUE...",
                             "read records by key value", kGetHelp, RunGet};

}  // namespace pwk::tool
