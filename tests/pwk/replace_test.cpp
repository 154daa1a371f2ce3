// The commands that replace, move or remove tables: they hold the file
// exclusively (refused while another process has it open), replace an existing
// table only with --replace, and leave nothing behind when they fail or are
// interrupted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pwk_processes.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tool_support.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace pwk::test {
namespace {

constexpr const char* kSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 8}],
  "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true}]
})";
// A key longer than any key may be: the driver refuses the table.
constexpr const char* kRefusedSchema = R"({
  "fields": [{"name": "TEXT", "type": "string", "size": 8000}],
  "keys": [{"name": "BY_TEXT", "components": ["TEXT"]}]
})";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PwkReplace : public ::testing::Test {
protected:
    PwkReplace() {
        std::ofstream(Path("schema.json")) << kSchema;
        std::ofstream(Path("refused.json")) << kRefusedSchema;
    }
    void SetUp() override {
        Fill(table_, "ID,NAME\n1,Ann\n2,Bob\n3,Cy\n");
        Fill(source_, "ID,NAME\n7,Dee\n8,Eve\n");
    }

    std::string Path(const std::string& leaf) const { return dir_.File(leaf); }
    void Fill(const std::string& table, const std::string& rows) {
        ASSERT_EQ(RunPwk({"create", table, "--schema", Path("schema.json")}).exitCode, 0);
        std::ofstream(Path("rows.csv")) << rows;
        ASSERT_EQ(RunPwk({"import", table, Path("rows.csv")}).exitCode, 0);
    }
    std::string Count(const std::string& table) { return RunPwk({"count", table}).output; }

    TempDir dir_;
    std::string file_ = dir_.File("data.pwk");
    std::string table_ = file_ + "\\!T";
    std::string source_ = file_ + "\\!S";
};

TEST_F(PwkReplace, ReplacingCommandsRefuseWhileAnotherProcessHasTheFileOpen) {
    const std::string ready = Path("ready");
    const std::string release = Path("release");
    ChildProcess reader = StartChild(kHoldTableOpen, {table_, "64", ready, release});  // 0x40
    ASSERT_TRUE(WaitForPath(ready));
    const std::vector<std::vector<std::string>> cases = {
        {"empty", table_},
        {"remove", table_},
        {"rename", table_, file_ + "\\!U"},
        {"copy", source_, table_, "--replace"},
        {"create", table_, "--schema", Path("schema.json"), "--replace"},
    };
    for (const auto& args : cases) {
        const ProgramResult refused = RunPwk(args);
        EXPECT_EQ(refused.exitCode, 2) << args[0];
        EXPECT_TRUE(Contains(refused.errors, "another process has the file open")) << refused.errors;
    }
    // A new table beside the ones in use replaces nothing.
    EXPECT_EQ(RunPwk({"copy", source_, file_ + "\\!NEW"}).exitCode, 0);
    CreateSignal(release);
    EXPECT_EQ(reader.Wait(), 0);
    EXPECT_EQ(Count(table_), "3\n");
    EXPECT_EQ(RunPwk({"tables", file_}).output, "NEW\nS\nT\n");
}

TEST_F(PwkReplace, AnExistingTableIsReplacedOnlyWithReplace) {
    const std::string other = Path("other.pwk");
    ASSERT_EQ(RunPwk({"copy", source_, other + "\\!KEEP"}).exitCode, 0);
    const std::string otherBytes = ReadFile(other);
    struct Case {
        std::vector<std::string> args;  // without --replace
        std::string table;              // what it would replace
        const char* countAfterReplace;
    };
    const Case cases[] = {
        {{"create", table_, "--schema", Path("schema.json")}, table_, "0\n"},
        {{"copy", source_, table_}, table_, "2\n"},
        {{"copy", file_, other}, other + "\\!S", "2\n"},  // the whole file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " onto " + c.table);
        const std::string before = Count(c.table);
        const ProgramResult refused = RunPwk(c.args);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_TRUE(Contains(refused.errors, "--replace replaces it")) << refused.errors;
        EXPECT_EQ(Count(c.table), before);
        std::vector<std::string> args = c.args;
        args.push_back("--replace");
        const ProgramResult replaced = RunPwk(args);
        EXPECT_EQ(replaced.exitCode, 0) << replaced.errors;
        EXPECT_EQ(Count(c.table), c.countAfterReplace);
    }
    EXPECT_NE(ReadFile(other), otherBytes);
    for (const std::string& file : {file_, other}) EXPECT_EQ(RunPwk({"check", file}).exitCode, 0) << file;
    // A table without records is no loss: create goes on. One record is.
    const std::string empty = file_ + "\\!EMPTY";
    ASSERT_EQ(RunPwk({"create", empty, "--schema", Path("schema.json")}).exitCode, 0);
    EXPECT_EQ(RunPwk({"create", empty, "--schema", Path("schema.json")}).exitCode, 0);
    Fill(empty, "ID,NAME\n1,One\n");
    EXPECT_EQ(RunPwk({"create", empty, "--schema", Path("schema.json")}).exitCode, 1);
    EXPECT_EQ(Count(empty), "1\n");
}

// remove holds the file while it works, and still removes the file with its
// last table, as the driver does.
TEST_F(PwkReplace, RemovingTheLastTableRemovesTheFile) {
    EXPECT_EQ(RunPwk({"remove", table_}).exitCode, 0);
    EXPECT_EQ(RunPwk({"tables", file_}).output, "S\n");
    EXPECT_EQ(RunPwk({"check", file_}).exitCode, 0);
    EXPECT_EQ(RunPwk({"remove", source_}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(PwkReplace, AFailedCommandLeavesNoFileBehind) {
    const std::string ready = Path("ready");
    const std::string release = Path("release");
    const std::string held = Path("held.pwk") + "\\!H";
    Fill(held, "ID\n1\n");
    ChildProcess holder = StartChild(kHoldTableOpen, {held, "18", ready, release});  // 0x12: exclusive
    ASSERT_TRUE(WaitForPath(ready));
    const std::vector<std::string> listed = Listing(dir_.path());
    const std::vector<std::vector<std::string>> cases = {
        {"copy", file_ + "\\!MISSING", Path("new.pwk") + "\\!X"},
        {"rename", file_ + "\\!MISSING", Path("new.pwk") + "\\!X"},
        {"copy", held, Path("new.pwk") + "\\!X"},  // its source refused
        {"create", Path("new.pwk") + "\\!X", "--schema", Path("refused.json")},
    };
    for (const auto& args : cases) {
        const ProgramResult failed = RunPwk(args);
        EXPECT_NE(failed.exitCode, 0) << args[0] << " " << args[1];
        EXPECT_EQ(Listing(dir_.path()), listed) << args[0] << " " << args[1];
    }
    CreateSignal(release);
    EXPECT_EQ(holder.Wait(), 0);
}

#if !defined(_WIN32)
// A copy into a new file (named without its extension, which the driver adds)
// that cannot be written whole fails and removes the file it had begun, whether the write past the file size
// limit only fails or ends the process with its signal.
TEST_F(PwkReplace, ACopyIntoANewFileThatStopsLeavesNoFile) {
    std::string rows = "ID,NAME\n";
    for (int id = 1; id <= 5000; ++id) rows += std::to_string(id) + ",name\n";
    const std::string large = file_ + "\\!LARGE";
    Fill(large, rows);
    const std::vector<std::string> listed = Listing(dir_.path());
    for (const bool signalled : {false, true}) {
        SCOPED_TRACE(signalled ? "ended by SIGXFSZ" : "the write fails");
        TempDir logs;
        const int devNull = open("/dev/null", O_WRONLY);
        const pid_t child =
            StartPwk({"copy", large, Path("new") + "\\!T"}, devNull, logs.File("err"), [signalled] {
                const struct rlimit limit = {16384, 16384};
                signal(SIGXFSZ, signalled ? SIG_DFL : SIG_IGN);
                setrlimit(RLIMIT_FSIZE, &limit);
            });
        close(devNull);
        EXPECT_EQ(ExitCodeOf(child), signalled ? 128 + SIGXFSZ : 1) << ReadFile(logs.File("err"));
        EXPECT_EQ(Listing(dir_.path()), listed);
    }
}
#endif

}  // namespace
}  // namespace pwk::test
