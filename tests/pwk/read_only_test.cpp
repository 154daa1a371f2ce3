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

constexpr fs::perms kReadOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kSearch = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

class PwkReadOnly : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(Path("schema.json")) << kSchema;
        std::ofstream(Path("rows.csv")) << kRows;
        ASSERT_EQ(RunPwk({"create", table_, "--schema", Path("schema.json")}).exitCode, 0);
        ASSERT_EQ(RunPwk({"import", table_, Path("rows.csv")}).exitCode, 0);
        OpenToEveryone(dir_.path());
        // Where the reader writes what a command makes.
        OpenToEveryone(out_.path(), true);
        fs::permissions(file_, kReadOnly);
    }
    void TearDown() override {
        fs::permissions(dir_.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::permissions(file_, fs::perms::owner_write, fs::perm_options::add);
        // A whole-file copy may keep the source's read-only attribute.
        std::error_code ignored;
        for (const auto& made : fs::directory_iterator(out_.path(), ignored))
            fs::permissions(made.path(), fs::perms::owner_write, fs::perm_options::add, ignored);
    }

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
    TempDir out_;
    std::string file_ = dir_.File("data.pwk");
    std::string table_ = file_ + "\\!PEOPLE";
};

// Every command that only reads the file, as a user who may only read it (and,
// on native, in a folder that user may not write): each answers, what it makes
// elsewhere holds the table's records, and the file keeps every byte.
TEST_F(PwkReadOnly, ReadingCommandsAnswer) {
#if !defined(_WIN32)
    fs::permissions(dir_.path(), kReadOnly | kSearch);
#endif
    const std::string copied = out_.File("copy.pwk");
    struct Case {
        std::vector<std::string> args;
        const char* output;  // a part of what it prints
        std::string made;    // a table the command makes, holding the rows (or empty)
    };
    const Case cases[] = {
        {{"check", file_}, "entries", ""},
        {{"tables", file_}, "PEOPLE\n", ""},
        {{"count", table_}, "2\n", ""},
        {{"count", table_, "--key", "BY_ID"}, "2\n", ""},
        {{"count", table_, "--shared"}, "2\n", ""},
        {{"export", table_}, kRows, ""},
        {{"export", table_, "--format", "json", "--shared"}, "\"Bob\"", ""},
        {{"export", table_, "--order", "-ID"}, "2,Bob\n1,Ann\n", ""},
        {{"get", table_, "--key", "BY_ID", "2"}, "2,Bob\n", ""},
        {{"describe", table_}, "BY_ID", ""},
        {{"describe", table_, "--json"}, "\"BY_ID\"", ""},
        {{"stat", file_}, "PEOPLE", ""},
        {{"stat", file_, "--json"}, "\"PEOPLE\"", ""},
        {{"copy", table_, copied + "\\!COPIED"}, "", copied + "\\!COPIED"},
        {{"copy", table_, copied + "\\!SECOND"}, "", copied + "\\!SECOND"},
        {{"copy", file_, out_.File("whole.pwk")}, "", out_.File("whole.pwk") + "\\!PEOPLE"},
        {{"recover", file_, out_.File("recovered.pwk")},
         "everything was recovered",
         out_.File("recovered.pwk") + "\\!PEOPLE"},
    };
    const std::string before = ReadFile(file_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const ProgramResult result = RunAsReader(c.args);
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_TRUE(Contains(result.output, c.output)) << result.output;
        if (!c.made.empty()) {
            EXPECT_EQ(RunPwk({"export", c.made}).output, kRows);
        }
        // Not a byte written, the change counter included.
        EXPECT_EQ(ReadFile(file_), before);
    }
}

// A user who may write the file changes nothing by reading it either.
TEST_F(PwkReadOnly, ReadingCommandsWriteNothing) {
    fs::permissions(file_, fs::perms::owner_write, fs::perm_options::add);
    const std::vector<std::vector<std::string>> cases = {
        {"check", file_},
        {"tables", file_},
        {"describe", table_},
        {"count", table_},
        {"export", table_},
        {"get", table_, "--key", "BY_ID", "1"},
        {"stat", file_},
        {"copy", table_, out_.File("copy.pwk") + "\\!COPIED"},
        {"recover", file_, out_.File("recovered.pwk")},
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
        // A copy into the file itself writes it.
        {"copy", table_, file_ + "\\!COPIED"},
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
