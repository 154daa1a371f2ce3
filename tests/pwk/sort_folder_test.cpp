// pwk build when the folder for the sort's temporary files is missing or may
// not be written: the build fails naming that folder and what to set, the key
// stays pending and the file sound, and a build with a folder it may write
// then builds the key.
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

// A key of long strings: a few thousand entries are more than the sort keeps
// in memory, so that it writes temporary files.
constexpr const char* kSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 250}],
  "keys": [{"name": "BY_NAME", "components": ["NAME"]}]
})";

std::vector<std::string> TemporaryFolderIs(const std::string& folder) {
    return {"TMPDIR=" + folder, "TMP=" + folder, "TEMP=" + folder};
}

TEST(PwkSortFolder, ABuildThatCannotWriteItsTemporaryFilesSaysWhere) {
    TempDir dir;
    const std::string table = dir.File("data.pwk") + "\\!T";
    std::ofstream(dir.File("schema.json")) << kSchema;
    {
        std::ofstream rows(dir.File("rows.csv"));
        rows << "ID,NAME\n";
        for (int id = 0; id < 6000; ++id)
            rows << id << ",n" << std::string(200, 'x') << (id * 7919) % 6000 << "\n";
    }
    ASSERT_EQ(RunPwk({"create", table, "--schema", dir.File("schema.json")}).exitCode, 0);
    ASSERT_EQ(RunPwk({"import", "--append", table, dir.File("rows.csv")}).exitCode, 0);

    const std::string missing = dir.File("missing");
    const ProgramResult failed = RunPwk({"build", table}, TemporaryFolderIs(missing));
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_TRUE(Contains(failed.errors, "key BY_NAME: ")) << failed.errors;
    EXPECT_TRUE(Contains(failed.errors, "the sort keeps its temporary files in " + missing)) << failed.errors;
    EXPECT_TRUE(Contains(failed.errors, "name a folder that can be written in")) << failed.errors;
    EXPECT_TRUE(Contains(RunPwk({"describe", table}).output, "pending")) << "the key stays pending";
    EXPECT_EQ(RunPwk({"check", dir.File("data.pwk")}).exitCode, 0);

    const std::string scratch = dir.File("scratch");
    fs::create_directory(scratch);
    const ProgramResult built = RunPwk({"build", table}, TemporaryFolderIs(scratch));
    EXPECT_EQ(built.exitCode, 0) << built.errors;
    EXPECT_TRUE(Contains(built.output, "BY_NAME: built, 6000 entries")) << built.output;
    EXPECT_FALSE(Contains(built.errors, "temporary files")) << built.errors;
    EXPECT_TRUE(fs::is_empty(scratch)) << "the sort's files and the trial file are gone";
    EXPECT_EQ(RunPwk({"count", table, "--key", "BY_NAME"}).output, "6000\n");
}

}  // namespace
}  // namespace pwk::test
