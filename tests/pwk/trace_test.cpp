// pwk --trace: every command traces each call it makes to the driver, one
// line per operation with its result, and never the owner or any record data.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pwk::test
