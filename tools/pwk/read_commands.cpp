// The commands that read a table's records: export, count and get.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "blocks/control_blocks.h"
#include "commands.h"
#include "csv.h"
#include "dynamic_order.h"
#include "key_range.h"
#include "key_state.h"
#include "output_file.h"
#include "table_access.h"
#include "text_encoding.h"

namespace pwk::tool {
namespace {

using json = nlohmann::ordered_json;

// ------------------------------------------------------------------ record output

// Writes records in CSV (a header row, then one line per record) or JSON (an
// array of objects, one a line).
class RecordOutput {
public:
    // The columns are fetched once here, so the table must already be open when the object is
    // made. The stream and the table are only borrowed: both must outlive this object, and
    // flushing or committing the stream is left to the command.
    RecordOutput(FILE* out, bool json, Table& table) : out_(out), json_(json), table_(table) {
        columns_ = table.Columns();
    }

    // Begin, then Record for each record read, then End make one document; End is needed on a
    // failed read too, or a JSON array stays open. The CSV header goes out even when no record
    // follows. The bracket is written without a line break, so that an empty JSON result reads
    // "[]".
    void Begin() {
        if (json_) {
            Write("[");
            return;
        }
        std::vector<std::string> header;
        // Column names pass through the same conversion as the text values, so that the header and
        // the rows share one encoding.
        for (const Column& column : columns_) header.push_back(TextToOutside(column.name));
        Write(CsvRecord(header));
    }

    // Writes the record the table holds at this moment, so it must follow a successful read and
    // come before the next one. Both formats start from the text that Value gives, which keeps
    // them in agreement; JSON then turns the text of numeric fields back into numbers.
    void Record() {
        const TableLayout& layout = table_.Layout();
        const uint8_t* record = table_.Record();
        if (!json_) {
            std::vector<std::string> values;
            for (const Column& column : columns_) values.push_back(Value(column, record));
            Write(CsvRecord(values));
            return;
        }
        // An ordered_json object keeps its members in the order they were added, so each object
        // lists the columns in the order of the CSV header.
        json object = json::object();
        for (const Column& column : columns_) {
            const std::string text = Value(column, record);
            // A negative column.field marks a memo or BLOB column, which has no FieldLayout. The
            // null pointer sends it past both numeric branches, and it is written as a string.
            const FieldLayout* field = column.field >= 0 ? &layout.fields[column.field] : nullptr;
            if (field != nullptr && (field->type == FIELD_REAL4 || field->type == FIELD_REAL8)) {
                // JSON has no NaN or infinity (the library would write null):
                // a program's such value keeps the text CSV gives it.
                const double real = std::strtod(text.c_str(), nullptr);
                // The number is parsed from the CSV text, not taken from the stored bytes: a field
                // that CSV shows as 0.1 is 0.1 in JSON too. The text "inf" parses to infinity,
                // fails this test and is written as the string "inf".
                if (std::isfinite(real))
                    object[TextToOutside(column.name)] = real;
                else
                    object[TextToOutside(column.name)] = text;
            } else if (field != nullptr && IsNumeric(*field)) {
                // stoll reads the leading whole number and throws when there is none or it does
                // not fit 64 bits, so IsNumeric may hold only for fields whose text is a plain
                // integer. A text of 123.45 would come out as 123 here; in the string branch it
                // keeps its places.
                object[TextToOutside(column.name)] = std::stoll(text);
            } else {
                object[TextToOutside(column.name)] = text;
            }
        }
        // The separator goes in front of a record because nobody knows yet whether another will
        // follow. Two records give "[", line break, first object, comma, line break, second
        // object, and End adds the last line break and the bracket.
        Write(count_ == 0 ? "\n  " : ",\n  ");
        // Text is UTF-8 by now (JSON takes no other encoding), so nothing is
        // replaced: a byte that is not would stop the export.
        Write(object.dump(-1, ' ', false, json::error_handler_t::strict));
        // Counts the records of the JSON form only, since the CSV branch has returned by now. What
        // matters to the separator above and to End is whether it is still zero.
        ++count_;
    }

    void End() {
        if (json_) Write(count_ == 0 ? "]\n" : "\n]\n");
    }

private:
    // A column's value as text in the outside encoding.
    std::string Value(const Column& column, const uint8_t* record) {
        const TableLayout& layout = table_.Layout();
        if (column.field >= 0) {
            const std::string text = FieldText(layout.fields[column.field], column.element, record);
            // Only text columns hold characters of the program's character set and need
            // converting; the text FieldText makes for the other types is used unchanged.
            return IsTextColumn(layout, column) ? TextToOutside(text) : text;
        }
        // No record pointer is passed here: the memo comes from the table itself, so the table
        // must still stand on the record whose fields are being written.
        const std::string content = table_.MemoText(column.memo);
        // A BLOB's bytes are not characters, so a character set conversion would alter them;
        // base64 carries them through both formats and either encoding.
        return layout.memos[column.memo].IsBlob() ? Base64Encode(content) : TextToOutside(content);
    }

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
    // This test must come before the index is used: further down it selects an element of both
    // pendingFrom and the layout's keys, and a negative one would reach outside them.
    if (*key < 0) {
        session.Report(name,
                       "no key named '" + parsed.Value("key") + "'; its keys: " + KeyList(table.Layout()));
        return kExitUsage;
    }
    // One element per key, in the order of the layout's keys: the first record whose entries the
    // key may lack, or 0 when the key is complete. Record 0 therefore cannot stand for a real
    // record here.
    std::vector<uint32_t> pendingFrom;
    std::string problem;
    // When the pending state cannot be read the key is refused, not taken as complete, since a
    // read through it could then leave out records without a word.
    if (!ReadPendingFrom(table, session.Owner(), &pendingFrom, &problem)) {
        session.Report(name, problem);
        return kExitProblem;
    }
    const KeyLayout& chosen = table.Layout().keys[*key];
    // A key without components is turned away before its pending state is looked at, so that the
    // user is not told to run a build for an index that only a program can build.
    if (chosen.components.empty()) {
        // A dynamic index takes its order when a program builds it, and its
        // entries live in that program's memory only.
        session.Report(name, "key " + chosen.name +
                                 " is a dynamic index: it has entries only in a program that builds it");
        return kExitProblem;
    }
    // The 0 returned here is what the callers' "if (int exit = ...)" takes as success; other
    // values end the command with that code.
    if (pendingFrom[*key] == 0) return 0;
    session.Report(name, "key " + chosen.name + " is not built (pending from record " +
                             std::to_string(pendingFrom[*key]) + "); run pwk build " + name + " --key " +
                             chosen.name);
    return kExitProblem;
}

// The format and the encoding of the output; JSON is UTF-8 only.
bool ParseFormat(const Arguments& parsed, bool* json, std::string* problem) {
    // Without --format the output is CSV. The parameter named json hides the type alias of that
    // name inside this function.
    const std::string format = parsed.Value("format", "csv");
    if (format != "csv" && format != "json") {
        *problem = "the format is csv or json";
        return false;
    }
    *json = format == "json";
    OutsideEncoding encoding;
    // The encoding is parsed before it is held against the format, so a misspelt encoding is
    // reported as such even with JSON.
    if (!ParseEncoding(parsed, &encoding, problem)) return false;
    if (*json && encoding != OutsideEncoding::kUtf8) {
        *problem = "JSON is UTF-8: --encoding cp1252 is for CSV";
        return false;
    }
    // Set last, so that a refused command line changes nothing. TextToOutside takes no encoding
    // argument and relies on this setting, so ParseFormat has to run before the first text is
    // converted.
    SetOutsideEncoding(encoding);
    return true;
}

// ------------------------------------------------------------------ export

constexpr const char* kExportHelp =
    "Writes every record of a table, in record order or, with --key, in the order of that key\n"
    "(--reverse: backwards). With --key, --from A and --to B write only the records whose first key\n"
    "component lies from A to B (both included, in the key's order); --limit N writes at most N\n"
    "records.\n"
    "\n"
    "--order \"COMPONENTS\" and --filter \"EXPR\" choose an order and the records at run time, for any\n"
    "table (without --key): COMPONENTS are field names separated by commas, \"-\" in front for\n"
    "descending order (\"-DAY,CUSTOMER\"); EXPR keeps the records for which it is true: numbers, quoted\n"
    "strings, the fields by name, comparisons (= <> < <= > >=), + - * /, AND, OR, NOT and parentheses\n"
    "(\"CUSTOMER = 9000 AND DAY >= 738886\"; dates and times are their numbers there). Either may come\n"
    "alone: --filter alone keeps record order. The order is built in a temporary folder of its own,\n"
    "removed when the export ends. A wrong text is refused naming the position.\n"
    "\n"
    "CSV has a header row with the field names (array elements as NAME[1], NAME[2], ...)\n"
    "followed by the memos and BLOBs; JSON is an array with one object per record.\n"
    "Strings come without their padding, memos without trailing spaces, BLOBs as base64, reals in the\n"
    "shortest form that reads back to the same value, decimals with their places (123.45), dates as\n"
    "YYYY-MM-DD and times as HH:MM:SS.hh. A date is stored as a day number, day 1 being 0001-01-01 of\n"
    "the Gregorian calendar and 0 no date (written empty); a time as hundredths of a second since\n"
    "midnight. A date after 9999-12-31 or a time of 24 hours or more is written as its number, a\n"
    "real that is no number or infinite as nan, inf or -inf (strings in JSON), and a decimal whose\n"
    "bytes hold a digit above 9 as 0x and its bytes in hexadecimal; import refuses these.\n"
    "Every other byte is written as it is: a zero byte in a string or memo is a zero byte in CSV (the\n"
    "field is quoted) and \\u0000 in JSON; import reads it back. Fields that overlay other fields and\n"
    "groups are not written: their bytes are in the fields they cover.\n"
    "\n"
    "CSV and JSON are UTF-8: strings and memos are converted from the program's character set (code\n"
    "page 1252), every byte to its character, so that import gives back the same bytes. With\n"
    "--encoding cp1252 CSV carries the bytes as they are; JSON is UTF-8 only.\n"
    "\n"
    "The output goes to standard output (also with --output -), or with --output to the file named.\n"
    "That file is written under a new name in its folder and takes the name only when the export is\n"
    "complete: an export that fails or is interrupted leaves no partial file and an earlier file of\n"
    "that name untouched. A device or a named pipe (such as /dev/null) is written into as it is.\n"
    "An output that is the table's own file (under any name) is refused.\n"
    "\n"
    "The export reads one consistent state: it opens the file so that no other process may write it\n"
    "meanwhile, and refuses to start while one has it open for writing. With --shared it reads while\n"
    "others write; an export that then does not read as many records as the table had when it began\n"
    "fails (exit code 1) and keeps no output file.\n"
    "\n"
    "--cache-mb N lets the driver keep up to N MiB of the file's pages decoded (default 16).\n";

// Which records a read gives: every record, in record order or in the order
// of a key (backwards with reverse), a stretch of the key's order, or the
// records and order of a dynamic order; at most `limit` of them.
struct Selection {
    // Index into the layout's keys; -1 stands for no key, which means record order unless a
    // dynamic order is set.
    int key = -1;
    bool reverse = false;
    std::optional<KeyRange> range;
    // Owned by the selection, so it lives until the command returns. When it is set, ReadSelection
    // uses it ahead of the range and the key.
    std::unique_ptr<DynamicOrder> order;
    // UINT64_MAX means no limit. ParseSelection takes at most 18 digits, so --limit cannot produce
    // this value by accident.
    uint64_t limit = UINT64_MAX;

    // True when the read should give as many records as were counted beforehand. The key and the
    // direction are left out on purpose: reversing changes only the order, and with a key the
    // export counts that key's entries.
    bool All() const { return !range && !order && limit == UINT64_MAX; }
};

// The dynamic order that --order and --filter ask for, built into the
// selection; none without them. Returns the exit code, having reported why not.
int BuildDynamicOrder(Session& session, const std::string& name, Table& table, const Arguments& parsed,
                      Selection* selection) {
    // Either option alone is enough: --filter without --order keeps record order, and --order
    // without --filter keeps every record. With neither, the selection's order stays null and the
    // other ways of reading apply.
    if (!parsed.Has("order") && !parsed.Has("filter")) return kExitSuccess;
    if (parsed.Has("key")) {
        session.Report(name, "--order and --filter choose their own order: leave out --key");
        return kExitUsage;
    }
    // The order is stored in the selection before it is built, so it is set even when Build fails;
    // callers must stop on a nonzero result and not read with it.
    selection->order = std::make_unique<DynamicOrder>();
    return selection->order->Build(session, name, table, parsed.Value("order"), parsed.Value("filter"));
}

// The selection that --reverse, --limit, --from and --to give on the key
// (-1 for none) with the leading component values `prefix`; false with the
// reason when they are not a selection of this table.
bool ParseSelection(const Arguments& parsed, Table& table, int key, const std::vector<std::string>& prefix,
                    bool ranged, Selection* selection, std::string* problem) {
    // Key and direction are recorded first because they hold without a range too: an export with
    // --key and --reverse alone leaves through the early return below with both in place.
    selection->key = key;
    selection->reverse = parsed.Has("reverse");
    if (parsed.Has("limit")) {
        const std::string limit = parsed.Value("limit");
        // Eighteen digits give at most 999999999999999999, well inside 64 bits, so stoull cannot
        // overflow. The digits-only test also refuses a sign or a space, which stoull would
        // accept: "-1" would otherwise become a huge limit.
        if (limit.empty() || limit.size() > 18 ||
            limit.find_first_not_of("0123456789") != std::string::npos) {
            *problem = "--limit takes a whole number";
            return false;
        }
        selection->limit = std::stoull(limit);
    }
    // An optional keeps "not given" apart from "given as an empty text"; the range has to know
    // which of its ends are open.
    const std::optional<std::string> from =
        parsed.Has("from") ? std::optional<std::string>(parsed.Value("from")) : std::nullopt;
    const std::optional<std::string> to =
        parsed.Has("to") ? std::optional<std::string>(parsed.Value("to")) : std::nullopt;
    // `ranged` asks for a range even without --from and --to. That is how get finds exact values:
    // for "BY_CUSTOMER 9000" the prefix is {"9000"}, both ends are open, and the range holds all
    // of that customer's records. Export passes false and an empty prefix, so it gets a range only
    // when one of the two options is given.
    if (!ranged && !from && !to) return true;
    if (key < 0) {
        *problem = "--from and --to read a stretch of a key: name it with --key";
        return false;
    }
    selection->range.emplace();
    return selection->range->Build(table, key, prefix, from, to, problem);
}

// Writes the selected records; *read counts them. Returns the exit code,
// having reported a failure.
int ReadSelection(Session& session, const std::string& name, Table& table, const Selection& selection,
                  RecordOutput& output, uint32_t* read) {
    // *read must be 0 on entry: it is compared with the limit and only ever counted up. It stays
    // valid when the read fails.
    hv::File& file = table.File();
    // Sets the order and the starting place before anything is written, so a failure here leaves
    // the output empty. The most specific choice wins: dynamic order, then range, then key, then
    // record order. A range needs the direction already now, since a backward read has to start at
    // its far end.
    const hv::Result ordered = selection.order      ? selection.order->Start()
                               : selection.range    ? selection.range->Position(table, selection.reverse)
                               : selection.key >= 0 ? file.CallKey(OP_ORDER_KEY, selection.key)
                                                    : file.Call(OP_ORDER_RECORDS);
    if (ordered.error != 0) {
        session.Report(name, DescribeError(ordered));
        return kExitProblem;
    }
    output.Begin();
    // With a limit of 0 the loop body does not run, and the output is a CSV header alone or an
    // empty JSON array.
    while (*read < selection.limit) {
        // A key, a range and record order share the same two read calls, because the call above
        // has already told the file which order to follow. A dynamic order keeps its own place and
        // brings the records into the table itself.
        const hv::Result next = selection.order
                                    ? selection.order->Next(table, selection.reverse)
                                    : file.Call(selection.reverse ? OP_READ_PREVIOUS : OP_READ_NEXT);
        // Running out of records is the normal end, so it is told apart from real errors before
        // those are reported.
        if (next.error == ERR_NO_RECORD) break;
        if (next.error != 0) {
            // The array is closed even after an error, so what reached standard output is still
            // well-formed; the exit code tells that it is incomplete.
            output.End();
            session.Report(name, "cannot read: " + DescribeError(next));
            return kExitProblem;
        }
        // The key's order holds the range together: the first record outside
        // it ends the read.
        if (selection.range && !selection.range->Holds(table)) break;
        // Reached only after the range test, so the record that ended a range is neither written
        // nor counted.
        output.Record();
        ++*read;
    }
    output.End();
    return kExitSuccess;
}

// Opens the table to be read as one state: denying writes to others, or
// shared when --shared asks for it.
int OpenForReading(Session& session, const std::string& name, const Arguments& parsed, Table* table) {
    // Export and count open this way; get opens shared regardless, because it does not compare
    // what it read with a count.
    return table->Open(session, name, parsed.Has("shared") ? kReadShared : kReadDenyWrite);
}

int RunExport(const std::vector<std::string>& args) {
    const Arguments parsed = ParseArguments(
        args, {"key", "format", "output", "cache-mb", "encoding", "from", "to", "limit", "order", "filter"},
        {"reverse", "shared"});
    if (!parsed.problem.empty()) return UsageError(kExportCommand, parsed.problem.c_str());
    if (parsed.positional.size() != 1) return UsageError(kExportCommand, "name one table");
    bool asJson = false;
    std::string problem;
    // The format is settled before the session is loaded, so a mistake in the options is reported
    // without any file being touched.
    if (!ParseFormat(parsed, &asJson, &problem)) return UsageError(kExportCommand, problem.c_str());
    const std::string& name = parsed.positional[0];
    // "-" names standard output, as for a file read by import.
    const std::string outputName = parsed.Value("output") == "-" ? "" : parsed.Value("output");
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
    // From here on an early return drops the temporary output through OutputFile's destructor, so
    // the branches need no cleanup of their own.
    if (int exit = OpenForReading(session, name, parsed, &table)) return exit;
    if (int exit = ApplySettings(session, name, table, parsed)) return exit;
    // This can be asked only now, because the table's file name is known once it is open. The
    // earlier Create wrote beside the target and not into it, so the table's file is still as it
    // was when the export is refused.
    if (!outputName.empty() && SameFile(outputName, table.FileName())) {
        session.Report(outputName, "is the file of the table " + name + "; name another output");
        return kExitUsage;
    }
    int key = -1;
    if (parsed.Has("key")) {
        if (int exit = FindKeyOption(session, name, table, parsed, &key)) return exit;
    }
    Selection selection;
    // Needs the key found above: --from and --to are read as values of its first component. With
    // -1 they are refused, which also rules them out together with --order or --filter.
    if (!ParseSelection(parsed, table, key, {}, false, &selection, &problem)) {
        session.Report(name, problem);
        return kExitUsage;
    }
    if (int exit = BuildDynamicOrder(session, name, table, parsed, &selection)) return exit;
    // Counted before the first record is read, as the figure the read is checked against. For a
    // dynamic order only the value is filled in, so the error test below relies on a fresh Result
    // holding no error.
    hv::Result counted;
    if (selection.order) {
        counted.value = selection.order->Count();
    } else {
        // With a key its entries are counted and not the records, because a key that leaves out
        // null values has fewer; comparing with the record count would report damage where there
        // is none.
        counted =
            key >= 0 ? table.File().CallKey(OP_COUNT_KEY_ENTRIES, key) : table.File().Call(OP_COUNT_RECORDS);
    }
    if (counted.error != 0) {
        session.Report(name, "cannot count the records: " + DescribeError(counted));
        return kExitProblem;
    }
    FILE* out = outputName.empty() ? stdout : outputFile.Stream();
    RecordOutput output(out, asJson, table);
    uint32_t read = 0;
    if (int exit = ReadSelection(session, name, table, selection, output, &read)) return exit;
    // Every record (or every one the filter kept) was read unless only some
    // were asked for.
    const uint32_t expected = static_cast<uint32_t>(counted.value);
    // A range or a limit makes a smaller number normal: 10 records read of 500 with --limit 10 is
    // no failure. A dynamic order is not covered by All, so it is named separately; its count
    // already leaves out what the filter dropped.
    if ((selection.All() || (selection.order && selection.limit == UINT64_MAX)) && read != expected) {
        // Held against writers, the file cannot have changed: its count or
        // its tree is damaged.
        const std::string why = parsed.Has("shared")
                                    ? "another process changed it, or the file is damaged"
                                    : "the file is damaged (no other process could write it meanwhile); "
                                      "'pwk check' lists the damage";
        session.Report(name, "read " + std::to_string(read) + " of the " + std::to_string(expected) +
                                 " records it had when the export began: " + why +
                                 (outputName.empty() ? std::string() : "; no output is kept"));
        return kExitProblem;
    }
    if (outputName.empty()) {
        // Standard output is buffered, so a full disk may show only when it is flushed; ferror
        // also catches a write that failed earlier in the run.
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
    "(fewer than the records when the key leaves out null values), or with --filter \"EXPR\" the\n"
    "number of records for which EXPR is true (as 'pwk help export' describes it). A key that is\n"
    "pending (an index not built since its records changed, a key whose records were added without\n"
    "keys, a build that stopped) is refused with exit code 1, as export and get refuse it: 'pwk build' "
    "builds it.\n"
    "\n"
    "Like export it opens the file so that no other process may write it meanwhile, and refuses while\n"
    "one has it open for writing; --shared counts while others write.\n"
    "\n"
    "--cache-mb N lets the driver keep up to N MiB of the file's pages decoded (default 16).\n";

int RunCount(const std::vector<std::string>& args) {
    const Arguments parsed = ParseArguments(args, {"key", "cache-mb", "order", "filter"}, {"shared"});
    if (!parsed.problem.empty()) return UsageError(kCountCommand, parsed.problem.c_str());
    if (parsed.positional.size() != 1) return UsageError(kCountCommand, "name one table");
    const std::string& name = parsed.positional[0];
    Session session("count");
    if (!session.Load()) return kExitUsage;
    Table table;
    if (int exit = OpenForReading(session, name, parsed, &table)) return exit;
    if (int exit = ApplySettings(session, name, table, parsed)) return exit;
    Selection selection;
    if (int exit = BuildDynamicOrder(session, name, table, parsed, &selection)) return exit;
    hv::Result counted;
    // The order in which these cases are tested hides nothing: BuildDynamicOrder has already
    // refused --key together with --order or --filter.
    if (selection.order) {
        counted.value = selection.order->Count();
    } else if (parsed.Has("key")) {
        int key = -1;
        if (int exit = FindKeyOption(session, name, table, parsed, &key)) return exit;
        // FindKeyOption has refused a pending key by now, so the number of entries is not that of
        // a half-built key.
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
    "and writes them in key order as export does (CSV with a header row, or JSON with --format json).\n"
    "Values for the first components only give every record that has them: with a key BY_CUSTOMER\n"
    "on CUSTOMER and DATE, 'pwk get T --key BY_CUSTOMER 9000' gives all of customer 9000's records.\n"
    "\n"
    "--from A and --to B read the records whose next component (the first, without values) lies from\n"
    "A to B, both included, in the key's order (for a descending component A is the larger); either\n"
    "may be left out. --reverse reads backwards, --limit N gives at most N records.\n"
    "\n"
    "Exit code 1 when no record has the value.\n\n"
    "--cache-mb N lets the driver keep up to N MiB of the file's pages decoded (default 16).\n";

int RunGet(const std::vector<std::string>& args) {
    const Arguments parsed =
        ParseArguments(args, {"key", "format", "cache-mb", "encoding", "from", "to", "limit"}, {"reverse"});
    if (!parsed.problem.empty()) return UsageError(kGetCommand, parsed.problem.c_str());
    if (!parsed.Has("key")) return UsageError(kGetCommand, "name the key with --key");
    const bool ranged = parsed.Has("from") || parsed.Has("to");
    // The table's name is itself a positional argument: with a range it may stand alone, without
    // one at least one value must follow. "get T --key K" has one argument and is refused, while
    // "get T --key K --from 5" is accepted.
    if (parsed.positional.size() < (ranged ? 1u : 2u))
        return UsageError(kGetCommand, "name one table and give the key's values or a range");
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
    // What follows the table's name are the key values, in the order of the key's components; they
    // become the prefix of the range.
    const std::vector<std::string> values(parsed.positional.begin() + 1, parsed.positional.end());
    Selection selection;
    if (!ParseSelection(parsed, table, key, values, true, &selection, &problem)) {
        session.Report(name, problem);
        return kExitUsage;
    }
    RecordOutput output(stdout, asJson, table);
    uint32_t read = 0;
    if (int exit = ReadSelection(session, name, table, selection, output, &read)) return exit;
    // Finding nothing is exit code 1, so that a script can test for a record. The header or the
    // empty array is on standard output by then, and the message is reported apart from it.
    if (read == 0) {
        session.Report(name, "no record with " +
                                 std::string(ranged ? "a value in that range" : "that value") + " in key " +
                                 table.Layout().keys[key].name);
        return kExitProblem;
    }
    return kExitSuccess;
}

}  // namespace

// The Run functions above name these constants in their usage errors, so commands.h has to declare
// them before this point; that declaration also makes a const object visible outside this file.
const Command kExportCommand = {
    "export",
    "export FILE\\!TABLE [--key NAME] [--reverse] [--format csv|json] [--output "
    "FILE|-] [--from A] [--to B] [--limit N] [--order COMPONENTS] [--filter EXPR] [--encoding "
    "utf8|cp1252] [--shared] [--cache-mb N]",
    "write the records of a table as CSV or JSON", kExportHelp, RunExport};
const Command kCountCommand = {
    "count", "count FILE\\!TABLE [--key NAME | --order COMPONENTS --filter EXPR] [--shared] [--cache-mb N]",
    "count the records or key entries", kCountHelp, RunCount};
const Command kGetCommand = {"get",
                             "get FILE\\!TABLE --key NAME [--from A] [--to B] [--reverse] [--limit N] "
                             "[--format csv|json] [--encoding utf8|cp1252] [--cache-mb N] [VALUE...]",
                             "read records by key value", kGetHelp, RunGet};

}  // namespace pwk::tool
