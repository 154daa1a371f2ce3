// The forms of data pwk import reads, run as a user runs it: JSON as export
// writes it (an array of objects, or one object a line), with its encodings
// of memos, BLOBs and zero bytes, and standard input named "-".
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool_support.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "pwk_processes.h"
#endif

namespace pwk::test {
namespace {

using namespace std::string_literals;

constexpr const char* kSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 20},
             {"name": "PRICE", "type": "real64"}, {"name": "DAY", "type": "date"},
             {"name": "AMOUNT", "type": "decimal", "digits": 9}, {"name": "AGE", "type": "int16"},
             {"name": "MARKS", "type": "byte", "dimensions": [2]}],
  "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true}],
  "memos": [{"name": "NOTES", "size": 200}],
  "blobs": [{"name": "PHOTO"}]
})";

// Accented text, a zero byte in a string and in a memo, a memo of two lines,
// a BLOB of every kind of byte, reals that print short, negative decimals.
const std::string kCsv =
    "ID,NAME,PRICE,DAY,AMOUNT,AGE,MARKS[1],MARKS[2],NOTES,PHOTO\n"
    "1,\"Jos\xC3\xA9 \0x\",52.493,0220-01-13,-12345,-7,1,255,\"two\nlines \0 here\",AAEC/w==\n"
    "2,plain,0.1,,0,32767,0,0,,\n"
    "3,\"quote \"\" and, comma\",-1e+300,0200-11-13,999999999,0,9,9,caf\xC3\xA9,\n"s;

[[maybe_unused]] std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class PwkImportForms : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kCsv.back(), '\n');
        WriteFile(Path("schema.json"), kSchema);
        WriteFile(Path("rows.csv"), kCsv);
        source_ = Table("source");
        const ProgramResult imported = RunPwk({"import", source_, Path("rows.csv")});
        ASSERT_EQ(imported.exitCode, 0) << imported.errors;
    }
    std::string Path(const std::string& leaf) const { return dir_.File(leaf); }
    // A new table of the schema in a file of its own.
    std::string Table(const std::string& leaf) const {
        const std::string table = Path(leaf + ".pwk") + "\\!T";
        EXPECT_EQ(RunPwk({"create", table, "--schema", Path("schema.json")}).exitCode, 0);
        return table;
    }
    std::string Export(const std::string& table, const char* format) const {
        return RunPwk({"export", table, "--format", format}).output;
    }

    TempDir dir_;
    std::string source_;
};

// Export as JSON, import that into a new table: the same records, byte for
// byte in both forms; the same for one object a line.
TEST_F(PwkImportForms, JsonExportImportsBackTheSameRecords) {
    const std::string json = Export(source_, "json");
    ASSERT_EQ(Export(source_, "csv"), kCsv);
    ASSERT_NE(json.find("\\u0000"), std::string::npos) << json;
    WriteFile(Path("rows.json"), json);
    // The objects of the array, one a line, without the array around them.
    std::string lines;
    for (size_t at = json.find('{'); at != std::string::npos; at = json.find("\n  {", at + 1)) {
        const size_t begin = json.find('{', at);
        size_t end = json.find('\n', begin);
        if (json[end - 1] == ',') --end;
        lines += json.substr(begin, end - begin) + "\n";
    }
    WriteFile(Path("lines.json"), lines);
    for (const char* file : {"rows.json", "lines.json"}) {
        SCOPED_TRACE(file);
        const std::string table = Table(file);
        const ProgramResult imported = RunPwk({"import", "--format", "json", table, Path(file)});
        EXPECT_EQ(imported.exitCode, 0) << imported.errors;
        EXPECT_TRUE(Contains(imported.errors, "3 rows stored, 0 refused")) << imported.errors;
        EXPECT_EQ(Export(table, "json"), json);
        EXPECT_EQ(Export(table, "csv"), kCsv);
    }
}

// Objects that cannot be rows are refused with their line; the others stored.
TEST_F(PwkImportForms, JsonRowsThatDoNotFitAreRefusedWithTheirLine) {
    const std::string table = Table("target");
    WriteFile(Path("rows.json"),
              "[\n"
              "  {\"ID\": 10, \"name\": \"first\", \"AGE\": 1},\n"  // line 2: stored (names in any case)
              "  {\"AGE\": 2, \"ID\": 11},\n"                       // line 3: stored, its name empty
              "  {\"ID\": 12, \"NAME\": true},\n"                   // line 4: a boolean
              "  {\"ID\": 13, \"COLOUR\": \"red\"},\n"            // line 5: not a column of the first object
              "  {\"ID\": 14, \"AGE\": 70000},\n"                 // line 6: the field cannot hold it
              "  {\"ID\": 15, \"NAME\": [1]},\n"                  // line 7: an array
              "  {\"ID\": 16, \"NAME\": \"x\" \"y\"},\n"          // line 8: not JSON
              "  {\"ID\": 17,\n   \"NAME\": \"last \\u00e9\"}\n"  // lines 9-10: stored
              "]\n");
    const ProgramResult imported =
        RunPwk({"import", "--format", "json", table, Path("rows.json"), "--max-errors", "10"});
    EXPECT_EQ(imported.exitCode, 1);
    for (const char* told :
         {"line 4: NAME: boolean is not a value of a field",
          "line 5: 'COLOUR' is not a column of the first object",
          "line 6: AGE: '70000' is not a whole number", "line 7: NAME: array is not a value of a field",
          "line 8: not JSON", "3 rows stored, 5 refused"})
        EXPECT_TRUE(Contains(imported.errors, told)) << told << "\n" << imported.errors;
    const std::string csv = Export(table, "csv");
    EXPECT_TRUE(
        Contains(csv, "\n10,first,0,,0,1,0,0,,\n11,,0,,0,2,0,0,,\n17,last \xC3\xA9,0,,0,0,0,0,,\n"))
        << csv;
}

// Input that cannot be read on ends the import; what came before it is
// refused or stored as the options say, and the message names the line.
TEST_F(PwkImportForms, JsonThatCannotBeReadOnStopsTheImport) {
    struct {
        const char* what;
        std::string json;
        int exitCode;
        const char* told;
        const char* count;
    } const cases[] = {
        {"an empty array", "[]\n", 2, "holds no object", "0\n"},
        {"nothing at all", "", 2, "holds no object", "0\n"},
        {"a number, not an object", "[1, 2]\n", 2, "line 1: not JSON: expected an object as the element",
         "0\n"},
        {"an object never closed", "[{\"ID\": 1},\n{\"ID\": 2\n", 1, "line 3: not JSON", "1\n"},
        {"a missing comma", "[{\"ID\": 1}\n {\"ID\": 2}]\n", 1, "line 2: not JSON: expected a ',' or ']'",
         "1\n"},
        {"text after the array", "[{\"ID\": 1}] x\n", 1, "text after the end of the array", "1\n"},
        {"a header named twice", "{\"ID\": 1, \"id\": 2}\n", 2, "line 1: 'id' is named twice", "0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string table = Table(std::string("t") + std::to_string(&c - cases));
        WriteFile(Path("rows.json"), c.json);
        const ProgramResult imported =
            RunPwk({"import", "--format", "json", table, Path("rows.json"), "--max-errors", "1"});
        EXPECT_EQ(imported.exitCode, c.exitCode) << imported.errors;
        EXPECT_TRUE(Contains(imported.errors, c.told)) << imported.errors;
        EXPECT_EQ(RunPwk({"count", table}).output, c.count);
    }
    const ProgramResult format = RunPwk({"import", "--format", "xml", source_, Path("rows.json")});
    EXPECT_EQ(format.exitCode, 2);
    EXPECT_TRUE(Contains(format.errors, "the format is csv or json")) << format.errors;
}

// A blank line is no row, in CSV of one column too; a row whose first value
// is empty is a row. JSON may begin with a byte-order mark, as CSV may.
TEST_F(PwkImportForms, BlankLinesAndByteOrderMarks) {
    struct {
        const char* what;
        const char* format;
        std::string data;
        const char* count;
    } const cases[] = {
        {"one column", "csv", "ID\n\n5\n\n\n7\n\n", "2\n"},
        {"empty first values", "csv", "NAME,ID\n,1\n\n,2\n", "2\n"},
        {"JSON after a byte-order mark", "json", "\xEF\xBB\xBF[{\"ID\": 1}, {\"ID\": 2}]", "2\n"},
        {"objects after a byte-order mark", "json", "\xEF\xBB\xBF{\"ID\": 1}\n{\"ID\": 2}\n{\"ID\": 3}",
         "3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string table = Table(std::string("t") + std::to_string(&c - cases));
        WriteFile(Path("rows"), c.data);
        const ProgramResult imported = RunPwk({"import", "--format", c.format, table, Path("rows")});
        EXPECT_EQ(imported.exitCode, 0) << imported.errors;
        EXPECT_EQ(RunPwk({"count", table}).output, c.count);
    }
}

#if !defined(_WIN32)
// "-" reads standard input, in either form, and names it so in messages.
TEST_F(PwkImportForms, DashReadsStandardInput) {
    WriteFile(Path("rows.json"), Export(source_, "json"));
    for (const auto& [file, format] :
         {std::pair<std::string, std::string>{"rows.csv", "csv"}, {"rows.json", "json"}}) {
        SCOPED_TRACE(format);
        const std::string table = Table(format);
        const std::string input = Path(file);
        const int devNull = open("/dev/null", O_WRONLY);
        const pid_t child =
            StartPwk({"import", "--format", format, table, "-"}, devNull, Path("err"), [input] {
                const int in = open(input.c_str(), O_RDONLY);
                dup2(in, 0);
                close(in);
            });
        close(devNull);
        EXPECT_EQ(ExitCodeOf(child), 0) << ReadFile(Path("err"));
        EXPECT_EQ(Export(table, "csv"), kCsv);
    }
    // A refused row of standard input is named so, and stops the import.
    WriteFile(Path("bad.csv"), "ID,AGE\n100,1\n101,x\n");
    const std::string table = Table("bad");
    const std::string input = Path("bad.csv");
    const int devNull = open("/dev/null", O_WRONLY);
    const pid_t child = StartPwk({"import", table, "-"}, devNull, Path("err"), [input] {
        const int in = open(input.c_str(), O_RDONLY);
        dup2(in, 0);
        close(in);
    });
    close(devNull);
    EXPECT_EQ(ExitCodeOf(child), 1);
    const std::string told = ReadFile(Path("err"));
    EXPECT_TRUE(Contains(told, "standard input: line 3: AGE: 'x' is not a whole number")) << told;
    EXPECT_TRUE(Contains(told, "nothing of standard input is stored")) << told;
    EXPECT_EQ(RunPwk({"count", table}).output, "0\n");
}
#endif

#if !defined(_WIN32)
// With a terminal for its messages the import shows its progress, and reads
// on from the row after the header (the size of the input is found without
// losing its place).
TEST_F(PwkImportForms, ProgressOnATerminalReadsEveryRowOnce) {
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string side = ptsname(terminal);
    // Held open here too, so that the terminal stays open between the runs.
    const int held = open(side.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    for (const char* format : {"csv", "json"}) {
        SCOPED_TRACE(format);
        WriteFile(Path("rows"), std::string(format) == "csv" ? kCsv : Export(source_, "json"));
        const std::string table = Table(format);
        const int devNull = open("/dev/null", O_WRONLY);
        const pid_t child =
            StartPwk({"import", "--format", format, table, Path("rows")}, devNull, Path("err"), [side] {
                const int messages = open(side.c_str(), O_RDWR | O_NOCTTY);
                dup2(messages, 2);
                close(messages);
            });
        close(devNull);
        std::string shown;
        char buffer[4096];
        // Until the last message, or a minute without any (a guard against
        // a pwk that died, never a timing).
        pollfd waiting = {terminal, POLLIN, 0};
        while (!Contains(shown, "refused") && poll(&waiting, 1, 60000) == 1) {
            const ssize_t got = read(terminal, buffer, sizeof buffer);
            if (got <= 0) break;
            shown.append(buffer, static_cast<size_t>(got));
        }
        EXPECT_EQ(ExitCodeOf(child), 0) << shown;
        EXPECT_TRUE(Contains(shown, "100%")) << shown;
        EXPECT_TRUE(Contains(shown, "3 rows stored, 0 refused")) << shown;
        EXPECT_EQ(Export(table, "csv"), kCsv);
    }
    close(held);
    close(terminal);
}
#endif

TEST_F(PwkImportForms, StandardInputIsReadOnceInAnAtomicImport) {
    const ProgramResult twice = RunPwk({"import", "--atomic", source_ + "=-", Table("other") + "=-"});
    EXPECT_EQ(twice.exitCode, 2);
    EXPECT_TRUE(Contains(twice.errors, "standard input (-) can be read once only")) << twice.errors;
}

}  // namespace
}  // namespace pwk::test
