// copy and rename whose target is the source under a second name (another
// spelling, a hard link, a symbolic link): refused as the same file or table,
// naming the cause, with the file as it was; a second name for another table
// of the same file still works.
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

constexpr const char* kSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 8}],
  "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true}]
})";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PwkSecondName, ACopyOrRenameOntoItselfIsRefusedAsTheSame) {
    TempDir dir;
    const std::string file = dir.File("data.pwk");
    std::ofstream(dir.File("schema.json")) << kSchema;
    std::ofstream(dir.File("rows.csv")) << "ID,NAME\n1,Ann\n2,Bob\n";
    ASSERT_EQ(RunPwk({"create", file + "\\!T", "--schema", dir.File("schema.json")}).exitCode, 0);
    ASSERT_EQ(RunPwk({"import", file + "\\!T", dir.File("rows.csv")}).exitCode, 0);
    std::vector<std::string> names = {(fs::path(dir.path()) / "." / "data.pwk").string(),
                                      dir.File("hard.pwk")};
    fs::create_hard_link(file, dir.File("hard.pwk"));
#if !defined(_WIN32)
    fs::create_symlink(file, dir.File("link.pwk"));
    names.push_back(dir.File("link.pwk"));
#endif
    const std::string before = ReadFile(file);
    const std::vector<std::string> listed = Listing(dir.path());

    struct Transfer {
        std::vector<std::string> args;  // {S} the file, {N} its second name
        const char* refusal;
    };
    const Transfer transfers[] = {
        {{"copy", "{S}", "{N}"}, "is the same file as"},
        {{"copy", "{S}", "{N}", "--replace"}, "is the same file as"},
        {{"copy", "{S}\\!T", "{N}\\!t", "--replace"}, "is the same table as"},
        {{"rename", "{S}", "{N}"}, "is the same file as"},
        {{"rename", "{S}\\!T", "{N}\\!T"}, "is the same table as"},
    };
    for (const std::string& name : names) {
        for (const Transfer& transfer : transfers) {
            std::vector<std::string> args;
            for (std::string arg : transfer.args) {
                if (arg.rfind("{S}", 0) == 0) arg = file + arg.substr(3);
                if (arg.rfind("{N}", 0) == 0) arg = name + arg.substr(3);
                args.push_back(arg);
            }
            SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
            const ProgramResult refused = RunPwk(args);
            EXPECT_EQ(refused.exitCode, 2);
            EXPECT_TRUE(Contains(refused.errors, transfer.refusal)) << refused.errors;
        }
    }
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_EQ(Listing(dir.path()), listed);

    // Another table of the file, named through the second name, is a copy
    // within the file.
    ASSERT_EQ(RunPwk({"copy", file + "\\!T", dir.File("hard.pwk") + "\\!U"}).exitCode, 0);
    EXPECT_EQ(RunPwk({"tables", file}).output, "T\nU\n");
    EXPECT_EQ(RunPwk({"count", file + "\\!U"}).output, "2\n");
    EXPECT_EQ(RunPwk({"check", file}).exitCode, 0);
}

}  // namespace
}  // namespace pwk::test
