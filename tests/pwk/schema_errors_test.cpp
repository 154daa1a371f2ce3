// pwk create refuses a schema it cannot honour with the reason and the limit,
// exit 2, and leaves no file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

namespace fs = std::filesystem;

TEST(PwkSchemaErrors, RefusedWithTheReason) {
    struct Case {
        const char* what;
        const char* schema;  // null: the schema named is a folder
        int exitCode;
        const char* says;
    };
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string schema = dir.File("schema.json");
        if (c.schema != nullptr) {
            std::ofstream(schema, std::ios::binary) << c.schema;
        } else {
            fs::create_directory(schema);
        }
        const std::string file = dir.File("t.pwk");
        const ProgramResult result = RunPwk({"create", file + "\\!T", "--schema", schema});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.errors;
        EXPECT_TRUE(Contains(result.errors, c.says)) << result.errors;
        EXPECT_EQ(fs::exists(file), c.exitCode == 0);
    }
}

}  // namespace
}  // namespace pwk::test
