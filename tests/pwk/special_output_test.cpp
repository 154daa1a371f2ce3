// Outputs named by a device (here a link to the null device, which a user
// gives as /dev/null): export and the rejects of import write into it, and
// neither they nor recover replace it with a file of their own, which for
// the device itself would take it away from every program on the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

#if !defined(_WIN32)
namespace fs = std::filesystem;

constexpr const char* kSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 8}],
  "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true}]
})";

TEST(PwkSpecialOutput, ADeviceIsWrittenIntoAndNeverReplaced) {
    TempDir dir;
    const std::string file = dir.File("data.pwk");
    const std::string table = file + "\\!T";
    const std::string device = dir.File("null.out");
    fs::create_symlink("/dev/null", device);
    std::ofstream(dir.File("schema.json")) << kSchema;
    std::ofstream(dir.File("rows.csv")) << "ID,NAME\n1,Ann\nx,Bad\n2,Bob\n";
    ASSERT_EQ(RunPwk({"create", table, "--schema", dir.File("schema.json")}).exitCode, 0);

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* inErrors;  // empty: nothing to say
    };
    const Case cases[] = {
        {{"import", table, dir.File("rows.csv"), "--rejects", device}, 1, "1 refused"},
        {{"export", table, "--output", device}, 0, ""},
        {{"export", table, "--format", "json", "--output", device}, 0, ""},
        {{"recover", file, device, "--replace"}, 2, "is not a regular file"},
    };
    const std::vector<std::string> listed = {"data.pwk", "null.out", "rows.csv", "schema.json"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 2]);
        const ProgramResult result = RunPwk(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.errors;
        EXPECT_TRUE(Contains(result.errors, c.inErrors)) << result.errors;
        EXPECT_TRUE(fs::is_symlink(device)) << "the link was replaced";
        EXPECT_TRUE(fs::is_character_file(device));
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, listed);
    }
    EXPECT_EQ(RunPwk({"count", table}).output, "2\n");
}
#endif

}  // namespace
}  // namespace pwk::test
