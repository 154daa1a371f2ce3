// pwk on a file that the user may only read (its permission bits forbid
// writing, or it is another user's): the commands that read answer as on any
// file and write nothing to it, and the ones that write refuse with access
// denied; none waits.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "tool_support.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace pwk::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 8}],
  "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true}]
})";
constexpr const char* kRows = "ID,NAME\n1,Ann\n2,Bob\n";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#if !defined(_WIN32)
// args: standard output file, standard error file, then pwk's arguments.
// Becomes the unprivileged user (when run as root), then pwk itself, under a
// time limit that survives the exec: a pwk that waits for ever is ended with
// kRunTimeExceeded.
PWK_CHILD(PwkAsReader) {
    const int out = open(args[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(args[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) return 100;
    if (!BecomeUnprivileged()) return 101;
    unsetenv("PWK_OWNER");
    LimitRunTime(30);
    const std::string program = ProgramBesideThis("pwk");
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (size_t i = 2; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    return 102;
}
#endif

class PwkReadOnly : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(Path("schema.json")) << kSchema;
        std::ofstream(Path("rows.csv")) << kRows;
        ASSERT_EQ(RunPwk({"create", table_, "--schema", Path("schema.json")}).exitCode, 0);
        ASSERT_EQ(RunPwk({"import", table_, Path("rows.csv")}).exitCode, 0);
        OpenToEveryone(dir_.path());
        fs::permissions(file_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    void TearDown() override { fs::permissions(file_, fs::perms::owner_write, fs::perm_options::add); }

    std::string Path(const std::string& leaf) const { return dir_.File(leaf); }

    // pwk as a user who may only read the file.
    ProgramResult RunAsReader(const std::vector<std::string>& args) {
#if defined(_WIN32)
        return RunPwk(args);
#else
        TempDir output;
        std::vector<std::string> childArgs = {output.File("out"), output.File("err")};
        childArgs.insert(childArgs.end(), args.begin(), args.end());
        ProgramResult result;
        result.exitCode = RunChild("PwkAsReader", childArgs);
        result.output = ReadFile(output.File("out"));
        result.errors = ReadFile(output.File("err"));
        return result;
#endif
    }

    TempDir dir_;
    std::string file_ = dir_.File("data.pwk");
    std::string table_ = file_ + "\\!PEOPLE";
};

TEST_F(PwkReadOnly, ReadingCommandsAnswer) {
    struct Case {
        std::vector<std::string> args;
        const char* output;  // a part of what it prints
    };
    const Case cases[] = {
        {{"check", file_}, "entries"},
        {{"tables", file_}, "PEOPLE\n"},
        {{"count", table_}, "2\n"},
        {{"count", table_, "--key", "BY_ID"}, "2\n"},
        {{"count", table_, "--shared"}, "2\n"},
        {{"export", table_}, kRows},
        {{"export", table_, "--format", "json", "--shared"}, "\"Bob\""},
        {{"get", table_, "--key", "BY_ID", "2"}, "2,Bob\n"},
        {{"describe", table_}, "BY_ID"},
    };
    const std::string before = ReadFile(file_);
    for (const Case& c : cases) {
        const ProgramResult result = RunAsReader(c.args);
        EXPECT_EQ(result.exitCode, 0) << c.args[0] << ": " << result.errors;
        EXPECT_TRUE(Contains(result.output, c.output)) << c.args[0] << ": " << result.output;
    }
    // Not a byte written, the change counter included.
    EXPECT_EQ(ReadFile(file_), before);
}

// A user who may write the file changes nothing by reading it either.
TEST_F(PwkReadOnly, ReadingCommandsWriteNothing) {
    fs::permissions(file_, fs::perms::owner_write, fs::perm_options::add);
    const std::vector<std::vector<std::string>> cases = {
        {"check", file_},  {"tables", file_},  {"describe", table_},
        {"count", table_}, {"export", table_}, {"get", table_, "--key", "BY_ID", "1"},
    };
    const std::string before = ReadFile(file_);
    for (const auto& args : cases) {
        EXPECT_EQ(RunPwk(args).exitCode, 0) << args[0];
        EXPECT_EQ(ReadFile(file_), before) << args[0];
    }
}

TEST_F(PwkReadOnly, WritingCommandsAreRefused) {
#if defined(_WIN32)
    // Under wine a user whom permission bits do not bind (root) may write the
    // file all the same.
    if (FILE* probe = fopen(file_.c_str(), "r+b")) {
        fclose(probe);
        GTEST_SKIP() << "this user may write a read-only file";
    }
#endif
    const std::vector<std::vector<std::string>> cases = {
        {"import", table_, Path("rows.csv")},
        {"empty", table_},
    };
    const std::string before = ReadFile(file_);
    for (const auto& args : cases) {
        const ProgramResult result = RunAsReader(args);
        EXPECT_NE(result.exitCode, 0) << args[0];
        EXPECT_NE(result.exitCode, kRunTimeExceeded) << args[0];
        EXPECT_TRUE(Contains(result.errors, "error 5")) << args[0] << ": " << result.errors;
    }
    EXPECT_EQ(ReadFile(file_), before);
}

}  // namespace
}  // namespace pwk::test
