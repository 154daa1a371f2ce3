// pwk --trace: every command traces each call it makes to the driver, one
// line per operation with its result, and never the owner or any record data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

constexpr const char* kSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 20}],
  "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true}],
  "memos": [{"name": "NOTES", "size": 40}],
  "blobs": []
})";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The operation and result of each line ("OP_READ_NEXT(24) result=33"); a
// line that is no trace line fails the test.
std::vector<std::string> Calls(const std::string& trace) {
    static const std::regex line(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d\\dZ PINEWICK \"[^\"]+\" (OP_[A-Z_]+\\(\\d+\\))"
        "( key=\"[^\"]*\")? (result=-?\\d+) elapsed=\\d+\r");
    std::vector<std::string> calls;
    std::istringstream in(ReadFile(trace));
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (!std::regex_match(text, match, line)) {
            ADD_FAILURE() << "not a trace line: " << text;
            continue;
        }
        calls.push_back(match[1].str() + " " + match[3].str());
    }
    return calls;
}

size_t CountOf(const std::vector<std::string>& calls, const std::string& call) {
    size_t count = 0;
    for (const std::string& c : calls) count += c == call ? 1 : 0;
    return count;
}

TEST(PwkTrace, EveryCallOneLineWithoutOwnerOrData) {
    TempDir dir;
    const std::string table = dir.File("data.pwk") + "\\!PEOPLE";
    const std::string trace = dir.File("trace.log");
    const std::string owner = "PWK_OWNER=Owner-Secret-7";
    WriteFile(dir.File("schema.json"), kSchema);
    WriteFile(dir.File("rows.csv"), "ID,NAME,NOTES\n1,Name-Secret-1,Memo-Secret-1\n2,Name-Secret-2,\n");
    ASSERT_EQ(
        RunPwk({"create", table, "--schema", dir.File("schema.json"), "--trace", trace}, {owner}).exitCode,
        0);
    ASSERT_EQ(RunPwk({"import", "--trace=" + trace, table, dir.File("rows.csv")}, {owner}).exitCode, 0);
    const ProgramResult exported = RunPwk({"export", table, "--trace", trace}, {owner});
    ASSERT_EQ(exported.exitCode, 0) << exported.errors;
    ASSERT_TRUE(Contains(exported.output, "Name-Secret-2"));
    const ProgramResult got = RunPwk({"get", table, "--key", "BY_ID", "2", "--trace", trace}, {owner});
    ASSERT_EQ(got.exitCode, 0) << got.errors;

    const std::string text = ReadFile(trace);
    for (const char* secret : {"Owner-Secret", "Name-Secret", "Memo-Secret"})
        EXPECT_FALSE(Contains(text, secret)) << secret << " in\n" << text;
    const std::vector<std::string> calls = Calls(trace);
    // Each table is switched to the trace before its first call.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "OP_SET_PROPERTY(71) result=0");
    EXPECT_EQ(CountOf(calls, "OP_CREATE(10) result=0"), 1u);
    // The import appends both records and then builds the keys by one sort.
    EXPECT_EQ(CountOf(calls, "OP_ADD_WITHOUT_KEYS(4) result=0"), 2u);
    EXPECT_EQ(CountOf(calls, "OP_BUILD_ALL_KEYS(3) result=0"), 1u);
    // The export reads both records and then finds no third; the get starts
    // at the key value, reads its one record and then meets the end.
    EXPECT_EQ(CountOf(calls, "OP_READ_NEXT(24) result=0"), 3u);
    EXPECT_EQ(CountOf(calls, "OP_READ_NEXT(24) result=33"), 2u);
    EXPECT_EQ(CountOf(calls, "OP_ORDER_KEY_FROM_POSITION(64) result=0"), 1u);
    EXPECT_EQ(CountOf(calls, "OP_OPEN(25) result=0"), CountOf(calls, "OP_CLOSE(7) result=0"));
    EXPECT_NE(text.find(" OP_ORDER_KEY_FROM_POSITION(64) key=\"BY_ID\" "), std::string::npos) << text;
}

TEST(PwkTrace, OptionOnEveryCommand) {
    TempDir dir;
    const std::string trace = dir.File("trace.log");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* error;
    };
    const Case cases[] = {
        {{"count", dir.File("none.pwk") + "\\!T", "--trace"}, 2, "option --trace needs a value"},
        {{"count", dir.File("none.pwk") + "\\!T", "--trace="}, 2, "option --trace needs a file name"},
        {{"count", "--trace", trace, dir.File("none.pwk") + "\\!T", "--trace", trace}, 2, "given twice"},
        // Not found, traced: the open's answer is in the trace.
        {{"count", "--trace", trace, dir.File("none.pwk") + "\\!T"}, 2, "error 2"},
        // After "--" the word is an argument: here a second table name.
        {{"count", dir.File("none.pwk") + "\\!T", "--", "--trace"}, 2, "name"},
    };
    for (const Case& c : cases) {
        const ProgramResult r = RunPwk(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back() << r.errors;
        EXPECT_TRUE(Contains(r.errors, c.error)) << r.errors;
    }
    const std::vector<std::string> calls = Calls(trace);
    EXPECT_EQ(CountOf(calls, "OP_OPEN(25) result=2"), 1u) << ReadFile(trace);
}

// A trace file that is a file the command reads or writes, under whatever
// name, would take trace lines into a database or into the command's own
// input or output: refused before anything is opened, and nothing is written.
TEST(PwkTrace, RefusedOnAFileTheCommandReadsOrWrites) {
    namespace fs = std::filesystem;
    TempDir dir;
    const std::string data = dir.File("data.pwk");
    const std::string table = data + "\\!PEOPLE";
    WriteFile(dir.File("schema.json"), kSchema);
    WriteFile(dir.File("rows.csv"), "ID,NAME,NOTES\n1,Ann,\n");
    ASSERT_EQ(RunPwk({"create", table, "--schema", dir.File("schema.json")}).exitCode, 0);
    ASSERT_EQ(RunPwk({"create", dir.File("plain") + "\\!T", "--schema", dir.File("schema.json")}).exitCode,
              0);
    ASSERT_EQ(RunPwk({"import", table, dir.File("rows.csv")}).exitCode, 0);
    std::error_code failed;
    fs::create_hard_link(data, dir.File("hard.pwk"), failed);
    ASSERT_FALSE(failed) << failed.message();
    // Symbolic links need a privilege on Windows: those cases go where none can be made.
    fs::create_symlink(data, dir.File("soft.pwk"), failed);
    const bool symlinks = !failed;
    fs::create_symlink(dir.File("later.csv"), dir.File("later-link.csv"), failed);
    const std::string dataBefore = ReadFile(data);

    struct Case {
        std::vector<std::string> args;
        std::string trace;
        bool needsSymlinks;
    };
    const std::string sub = dir.File("sub");
    fs::create_directory(sub);
    const Case cases[] = {
        {{"export", table}, data, false},
        {{"count", table}, dir.File("hard.pwk"), false},
        {{"count", table}, dir.File("soft.pwk"), true},
        {{"describe", table}, sub + "/../data.pwk", false},
        // The driver's default extension is part of the table's file.
        {{"count", dir.File("plain") + "\\!T"}, dir.File("plain.PWK"), false},
        {{"tables", dir.File("plain")}, dir.File("plain.PWK"), false},
        {{"import", table, dir.File("rows.csv")}, dir.File("rows.csv"), false},
        {{"import", "--atomic", table + "=" + dir.File("rows.csv")}, dir.File("rows.csv"), false},
        {{"import", "--atomic", table + "=" + dir.File("rows.csv")}, data, false},
        {{"import", "--atomic", dir.File("plain") + "=" + dir.File("rows.csv")},
         dir.File("plain.PWK"),
         false},
        // The transaction control file beside the table's file.
        {{"import", table, dir.File("rows.csv")}, dir.File("pinewick.tcf"), false},
        // Files the command is going to make, named alike or through a link.
        {{"export", table, "--output", dir.File("out.csv")}, sub + "/../out.csv", false},
        {{"export", table, "--output=" + dir.File("later.csv")}, dir.File("later-link.csv"), true},
        {{"create", dir.File("new.pwk") + "\\!T", "--schema", dir.File("schema.json")},
         dir.File("new.pwk"),
         false},
        {{"recover", data, dir.File("saved.pwk")}, dir.File("saved.pwk"), false},
        {{"copy", table, dir.File("copy.pwk") + "\\!PEOPLE"}, dir.File("copy.pwk"), false},
    };
    for (const Case& c : cases) {
        if (c.needsSymlinks && !symlinks) continue;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--trace", c.trace});
        const ProgramResult r = RunPwk(args);
        EXPECT_EQ(r.exitCode, 2) << c.trace << r.errors;
        EXPECT_TRUE(Contains(r.errors, "which this command reads or writes")) << c.trace << r.errors;
    }
    EXPECT_EQ(ReadFile(data), dataBefore);
    EXPECT_EQ(ReadFile(dir.File("rows.csv")), "ID,NAME,NOTES\n1,Ann,\n");
    for (const char* made : {"out.csv", "later.csv", "new.pwk", "saved.pwk", "copy.pwk", "pinewick.tcf"})
        EXPECT_FALSE(fs::exists(dir.File(made))) << made;
    // A file of its own beside them takes the trace.
    const ProgramResult traced = RunPwk({"count", table, "--trace", dir.File("data.pwk.log")});
    EXPECT_EQ(traced.exitCode, 0) << traced.errors;
    EXPECT_FALSE(Calls(dir.File("data.pwk.log")).empty());
}

// check and stat read the file through the storage engine, not the driver:
// they have no driver calls to trace and refuse the option, as their help says.
TEST(PwkTrace, CheckAndStatRefuseTheOption) {
    TempDir dir;
    const std::string data = dir.File("data.pwk");
    WriteFile(dir.File("schema.json"), kSchema);
    ASSERT_EQ(RunPwk({"create", data + "\\!PEOPLE", "--schema", dir.File("schema.json")}).exitCode, 0);
    for (const char* command : {"check", "stat"}) {
        const ProgramResult r = RunPwk({command, data, "--trace", dir.File("trace.log")});
        EXPECT_EQ(r.exitCode, 2) << command << r.errors;
        EXPECT_TRUE(Contains(r.errors, "no calls to trace")) << command << r.errors;
        EXPECT_TRUE(Contains(RunPwk({"help", command}).output, "--trace is refused")) << command;
        EXPECT_EQ(RunPwk({command, data}).exitCode, 0) << command;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("trace.log")));
    EXPECT_TRUE(Contains(RunPwk({"help"}).output, "Every command but check and stat takes --trace"));
}

}  // namespace
}  // namespace pwk::test
