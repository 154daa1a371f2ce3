// pwk create refuses a schema it cannot honour with the reason and the limit,
// exit 2, and leaves no file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

namespace fs = std::filesystem;

// Stands for a schema built in the test: a field name of 100 bytes.
const char* const LONG_FIELD = "long field";

// Each case puts its schema at the same path in a folder of its own, runs create on it and checks
// three things: the exit code, the text in the errors, and whether the table's file exists. The
// accepted cases sit next to refused ones, so that a limit is tested from both sides: a memo of
// 64000 bytes passes and one of 64001 does not, a decimal of 31 digits passes and one of 32 does
// not.
TEST(PwkSchemaErrors, RefusedWithTheReason) {
    struct Case {
        const char* what;
        const char* schema;  // null: the schema named is a folder
        int exitCode;
        // Looked for as a part of the error text, so a case may give just the words that matter.
        const char* says;
    };
    // Names clash whatever their letter case, so the clashing pairs differ in case. A decimal of n
    // bytes holds 2n - 1 digits: a size of 20 gives 39, and 9 digits need 5 bytes, while 2 bytes
    // hold only 3. The size 4294967297 is 2^32 + 1, which would become 1 if it were cut to 32
    // bits. The array has 22 dimensions of 1, thus a single element, so that only the number of
    // dimensions can be the reason for the refusal.
    const Case cases[] = {
        {"two keys of one name",
         R"({"fields": [{"name": "ID", "type": "int32"}],
             "keys": [{"name": "BY_ID", "components": ["ID"]}, {"name": "by_id", "components": ["-ID"]}]})",
         2, "key by_id is declared twice"},
        {"a memo named like a field",
         R"({"fields": [{"name": "NOTES", "type": "int32"}], "memos": [{"name": "notes", "size": 10}]})", 2,
         "memo notes has the name of a field"},
        {"a BLOB named like a memo",
         R"({"fields": [{"name": "ID", "type": "int32"}], "memos": [{"name": "NOTES", "size": 10}],
             "blobs": [{"name": "Notes"}]})",
         2, "BLOB Notes has the name of another memo or BLOB"},
        {"a memo above the limit",
         R"({"fields": [{"name": "ID", "type": "int32"}], "memos": [{"name": "NOTES", "size": 64001}]})", 2,
         "memo NOTES: a size of 64001 bytes is above the limit of 64000"},
        {"a memo at the limit",
         R"({"fields": [{"name": "ID", "type": "int32"}], "memos": [{"name": "NOTES", "size": 64000}]})", 0,
         ""},
        {"a folder as the schema", nullptr, 2, "is a folder, not a schema file"},
        {"a misspelt key attribute",
         R"({"fields": [{"name": "ID", "type": "int32"}],
             "keys": [{"name": "BY_ID", "components": ["ID"], "uniqe": true}]})",
         2, "key BY_ID: unknown attribute \"uniqe\""},
        {"a misspelt field attribute", R"({"fields": [{"name": "S", "type": "string", "szie": 4}]})", 2,
         "field S: unknown attribute \"szie\""},
        {"a misspelt schema attribute", R"({"fields": [{"name": "ID", "type": "int32"}], "key": []})", 2,
         "the schema: unknown attribute \"key\""},
        {"a field name longer than a field's", LONG_FIELD, 2,
         "its name is 100 bytes long, longer than the 99 bytes it may have"},
        {"a group", R"({"fields": [{"name": "G", "type": "group", "size": 4}]})", 2,
         "field G: a group cannot be declared in a schema"},
        // A digit count the stored byte cannot hold, or one that stands for
        // places, would come back from describe as another definition.
        {"a decimal of 300 digits", R"({"fields": [{"name": "D", "type": "decimal", "digits": 300}]})", 2,
         "field D: a decimal has at most 31 \"digits\" (300 declared)"},
        {"a decimal of 32 digits", R"({"fields": [{"name": "D", "type": "decimal", "digits": 32}]})", 2,
         "at most 31 \"digits\" (32 declared)"},
        {"a decimal of 31 digits", R"({"fields": [{"name": "D", "type": "decimal", "digits": 31}]})", 0, ""},
        {"a decimal whose size gives 39 digits",
         R"({"fields": [{"name": "D", "type": "decimal", "size": 20}]})", 2,
         "at most 31 \"digits\" (39 declared)"},
        {"a digit count that stands for places",
         R"({"fields": [{"name": "D", "type": "decimal", "digits": 73, "size": 5}]})", 2,
         "at most 31 \"digits\" (73 declared)"},
        {"digits a size cannot hold",
         R"({"fields": [{"name": "D", "type": "decimal", "digits": 9, "size": 2}]})", 2,
         "field D: 9 digits need a \"size\" of 5 bytes, not 2"},
        {"a size beyond 32 bits", R"({"fields": [{"name": "S", "type": "string", "size": 4294967297}]})", 2,
         "\"size\" must be a whole number up to 4294967295"},
        {"too many dimensions",
         R"({"fields": [{"name": "A", "type": "byte",
                         "dimensions": [1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}]})",
         2, "field A: 22 dimensions, more than the 21 an array may have"},
    };
    // 100 bytes, one more than a field name may have. It is built here because the table of cases
    // holds plain pointers to constant text.
    const std::string longField =
        R"({"fields": [{"name": ")" + std::string(100, 'F') + R"(", "type": "int32"}]})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case: a file left by an accepted schema would make the existence
        // check of the next refused one fail.
        TempDir dir;
        std::string schema = dir.File("schema.json");
        // This compares pointers, not text: the case holds the very pointer LONG_FIELD, whose own
        // text is never written as a schema.
        if (c.schema == LONG_FIELD) {
            std::ofstream(schema, std::ios::binary) << longField;
        } else if (c.schema != nullptr) {
            std::ofstream(schema, std::ios::binary) << c.schema;
        } else {
            // The folder takes the path where the schema file would be, so the command line is the
            // same as in the other cases.
            fs::create_directory(schema);
        }
        const std::string file = dir.File("t.pwk");
        const ProgramResult result = RunPwk({"create", file + "\\!T", "--schema", schema});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.errors;
        EXPECT_TRUE(Contains(result.errors, c.says)) << result.errors;
        // The file must exist exactly when the case expects success. The path checked is the one
        // without the table part.
        EXPECT_EQ(fs::exists(file), c.exitCode == 0);
    }
}

// A schema that 'describe --json' wrote is taken back as it stands, with the
// attributes describe adds.
TEST(PwkSchemaErrors, DescribeOutputIsASchema) {
    TempDir dir;
    // The schema uses a label, an overlaid field, an array, an index, a raw memo and the oem flag
    // together, so that describe has all of these to write. Since create refuses attributes it
    // does not know, a name that only describe used would show up here as a failed create.
    std::ofstream(dir.File("schema.json"), std::ios::binary) << R"({
      "fields": [{"name": "ID", "type": "int32", "label": "Number"}, {"name": "S", "type": "string", "size": 4},
                 {"name": "O", "type": "int32", "over": "S"}, {"name": "D", "type": "decimal", "digits": 5},
                 {"name": "A", "type": "byte", "dimensions": [3]}],
      "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true}, {"name": "IX", "components": ["S"],
                "index": true}],
      "memos": [{"name": "M", "size": 10, "raw": true}], "blobs": [{"name": "B"}], "oem": true})";
    const std::string first = dir.File("a.pwk") + "\\!T";
    ASSERT_EQ(RunPwk({"create", first, "--schema", dir.File("schema.json")}).exitCode, 0);
    const ProgramResult described = RunPwk({"describe", first, "--json"});
    ASSERT_EQ(described.exitCode, 0);
    // The output is saved unchanged, as a user would redirect it to a file.
    std::ofstream(dir.File("described.json"), std::ios::binary) << described.output;
    // The target is a second file, so the first table cannot be in the way. What is tested is that
    // create accepts the text; the two definitions are not compared.
    const ProgramResult created =
        RunPwk({"create", dir.File("b.pwk") + "\\!T", "--schema", dir.File("described.json")});
    EXPECT_EQ(created.exitCode, 0) << created.errors;
}

// The commands name the cause of a refusal: the tables a file has, the keys a
// table has, a table a rename would replace.
TEST(PwkErrorTexts, NameTheCause) {
    TempDir dir;
    const std::string file = dir.File("data.pwk");
    std::ofstream(dir.File("schema.json"), std::ios::binary)
        << R"({"fields": [{"name": "ID", "type": "int32"}], "keys": [{"name": "BY_ID", "components": ["ID"]},
              {"name": "ALSO", "components": ["-ID"]}], "blobs": [{"name": "PHOTO"}]})";
    // One byte more than a BLOB may hold, as base64: 16 MiB + 1 bytes.
    std::string blob((16u * 1024 * 1024 + 1 + 2) / 3 * 4, 'x');
    // Base64 turns 3 bytes into 4 characters. 16777217 bytes round up to 5592406 groups, or
    // 22369624 characters. The last group, with one padding character, stands for 2 bytes instead
    // of 3: 5592405 * 3 + 2 = 16777217.
    blob.replace(blob.size() - 4, 4, "eHg=");
    std::ofstream(dir.File("big.csv"), std::ios::binary) << "ID,PHOTO\n1," << blob << "\n";
    // PEOPLE is created before OTHER, yet the messages below must list OTHER first: tables are
    // listed by name. Keys are expected in the order declared, BY_ID before ALSO.
    for (const char* table : {"PEOPLE", "OTHER"})
        ASSERT_EQ(RunPwk({"create", file + "\\!" + table, "--schema", dir.File("schema.json")}).exitCode, 0);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    // The cases run in turn on the one file, and each must be refused, so none may change what a
    // later one relies on. The rename's target is spelled "other" to show that it meets the table
    // OTHER whatever the letter case. The table name of 256 characters is one above the limit.
    const Case cases[] = {
        {"a name without a table",
         {"count", file},
         2,
         "the name has no table part and the file has no default table (name one as"},
        {"a name without a table lists them", {"export", file}, 2, "its tables: OTHER, PEOPLE"},
        {"a table the file lacks",
         {"describe", file + "\\!NOPE"},
         2,
         "error 2 (table or file not found): the file has no table NOPE; its tables: OTHER, PEOPLE"},
        {"a missing file", {"count", dir.File("none.pwk") + "\\!T"}, 2, ": no such file"},
        {"an unknown key",
         {"count", file + "\\!PEOPLE", "--key", "NOPE"},
         2,
         "no key named 'NOPE'; its keys: BY_ID, ALSO"},
        {"an unknown key to get",
         {"get", file + "\\!PEOPLE", "--key", "NOPE", "1"},
         2,
         "its keys: BY_ID, ALSO"},
        {"a BLOB above its limit",
         {"import", file + "\\!PEOPLE", dir.File("big.csv")},
         1,
         "PHOTO: a BLOB of 16777217 bytes, above the limit of 16777216 bytes"},
        {"a table name longer than 255",
         {"create", file + "\\!" + std::string(256, 'T'), "--schema", dir.File("schema.json")},
         1,
         "error 206 (name too long: a table name takes at most 255 characters"},
        {"a rename onto a table",
         {"rename", file + "\\!PEOPLE", file + "\\!other"},
         1,
         "the table exists, and a rename replaces no table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramResult result = RunPwk(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.errors;
        EXPECT_TRUE(Contains(result.errors, c.says)) << result.errors;
    }
    // Both tables are still there under their names and no third has appeared, so neither the
    // refused create nor the refused rename left a trace in the list. This has to come before the
    // create below, which adds a table.
    const ProgramResult tables = RunPwk({"tables", file});
    EXPECT_EQ(tables.output, "OTHER\nPEOPLE\n");
    // At the limit the name is taken.
    EXPECT_EQ(RunPwk({"create", file + "\\!" + std::string(255, 'T'), "--schema", dir.File("schema.json")})
                  .exitCode,
              0);
}

}  // namespace
}  // namespace pwk::test
