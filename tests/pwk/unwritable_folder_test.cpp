// Commands whose side files go to a folder that is missing or may not be
// written: pwk build, whose sort keeps temporary files, fails naming that
// folder and what to set, the key pending and the file sound; pwk import with
// --rejects there refuses before it stores a row, since the refused rows would
// be lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pwk_processes.h"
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

TEST(PwkUnwritableFolder, ABuildThatCannotWriteItsTemporaryFilesSaysWhere) {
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

TEST(PwkUnwritableFolder, AnImportWhoseRejectsCannotBeWrittenStoresNothing) {
    TempDir dir;
    const std::string table = dir.File("data.pwk") + "\\!T";
    std::ofstream(dir.File("schema.json")) << kSchema;
    std::ofstream(dir.File("rows.csv")) << "ID,NAME\n1,Ann\nx,Bad\n2,Bob\n";
    ASSERT_EQ(RunPwk({"create", table, "--schema", dir.File("schema.json")}).exitCode, 0);
    const std::vector<std::string> listed = Listing(dir.path());

    const std::string nowhere = dir.File("missing") + "/rejects.csv";
    const ProgramResult refused = RunPwk({"import", table, dir.File("rows.csv"), "--rejects", nowhere});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(Contains(refused.errors, "rejects.csv: cannot be written: ")) << refused.errors;
    EXPECT_TRUE(Contains(refused.errors, "nothing is stored")) << refused.errors;
    EXPECT_EQ(RunPwk({"count", table}).output, "0\n");
    EXPECT_EQ(Listing(dir.path()), listed);

    // With a folder it may write the rows go in, the refused one to the file.
    const ProgramResult imported =
        RunPwk({"import", table, dir.File("rows.csv"), "--rejects", dir.File("rejects.csv")});
    EXPECT_EQ(imported.exitCode, 1) << imported.errors;
    EXPECT_EQ(RunPwk({"count", table}).output, "2\n");
    std::ifstream rejects(dir.File("rejects.csv"), std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(rejects)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(Contains(written, ",x,Bad")) << written;
}

}  // namespace
}  // namespace pwk::test
