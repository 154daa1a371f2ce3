// pwk build run as a user runs it: keys and indexes built from the records,
// what it says about keys left pending, and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#endif

#include "blocks/control_blocks.h"
#include "hvrunx/program.h"
#include "support/temp_dir.h"
#include "tool_support.h"

#if defined(_WIN32)
#include "pwk_processes.h"
#endif

namespace pwk::test {
namespace {

// A unique key kept up to date, an index with duplicates and a unique index:
// records added one by one leave both indexes pending.
constexpr const char* kSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 10}],
  "keys": [
    {"name": "BY_ID", "components": ["ID"], "unique": true},
    {"name": "IX_NAME", "components": ["NAME", "ID"], "index": true},
    {"name": "UX_NAME", "components": ["NAME"], "index": true, "unique": true}
  ]
})";

// Row 4 repeats the name of row 2. The table takes number 1 of the file's
// counter, its records 2 on: row 4 is record 5.
constexpr const char* kRows = "ID,NAME\n1,ann\n2,bob\n3,cy\n4,bob\n5,dee\n";

// Standard error without the CR that a Windows console stream writes before
// each line end.
std::string ErrorsOf(const ProgramResult& result) {
    std::string text = result.errors;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class PwkBuild : public ::testing::Test {
protected:
    PwkBuild() : table_(dir_.File("b.pwk") + "\\!T") {
        WriteFile(dir_.File("schema.json"), kSchema);
        WriteFile(dir_.File("rows.csv"), kRows);
    }
    void SetUp() override {
        ASSERT_EQ(RunPwk({"create", table_, "--schema", dir_.File("schema.json")}).exitCode, 0);
        const ProgramResult imported = RunPwk({"import", table_, dir_.File("rows.csv")});
        ASSERT_EQ(imported.exitCode, 0) << imported.errors;
    }
    // The change counter that pwk check reads from the header.
    std::string ChangeCounter() {
        const ProgramResult checked = RunPwk({"check", dir_.File("b.pwk")});
        EXPECT_EQ(checked.exitCode, 0) << checked.output;
        const size_t at = checked.output.find("change counter ");
        return at == std::string::npos ? "" : checked.output.substr(at, checked.output.find(',', at) - at);
    }

    TempDir dir_;
    std::string table_;
};

TEST_F(PwkBuild, BuildsTheKeysAndNamesTheIndexesLeftPending) {
    const ProgramResult all = RunPwk({"build", table_});
    EXPECT_EQ(all.exitCode, 0) << all.errors;
    EXPECT_EQ(all.output,
              "BY_ID: built, 5 entries\n"
              "IX_NAME: pending from record 2; build it with --key IX_NAME\n"
              "UX_NAME: pending from record 2; build it with --key UX_NAME\n");

    const ProgramResult one = RunPwk({"build", table_, "--key", "ix_name"});
    EXPECT_EQ(one.exitCode, 0) << one.errors;
    EXPECT_EQ(one.output,
              "IX_NAME: built, 5 entries\n"
              "UX_NAME: pending from record 2; build it with --key UX_NAME\n");
    // The index's entries are the records in its order.
    const ProgramResult exported = RunPwk({"export", table_, "--key", "IX_NAME"});
    EXPECT_EQ(exported.exitCode, 0) << exported.errors;
    EXPECT_EQ(exported.output, "ID,NAME\n1,ann\n2,bob\n4,bob\n3,cy\n5,dee\n");
    EXPECT_EQ(RunPwk({"check", dir_.File("b.pwk")}).exitCode, 0);
}

// A unique index over records with equal values keeps the first record of
// each value and stays pending from the first left without an entry; the
// build says which and exits 1.
TEST_F(PwkBuild, DuplicatesInAUniqueIndexNameTheRecordItIsPendingFrom) {
    const ProgramResult built = RunPwk({"build", table_, "--key", "UX_NAME"});
    EXPECT_EQ(built.exitCode, 1);
    EXPECT_TRUE(Contains(ErrorsOf(built), "key UX_NAME: error 40 (duplicate key)")) << built.errors;
    EXPECT_TRUE(Contains(ErrorsOf(built), "pending from record 5\n")) << built.errors;
    EXPECT_EQ(built.output, "");
    EXPECT_EQ(RunPwk({"check", dir_.File("b.pwk")}).exitCode, 0);
}

// Building every key stops at a unique key whose records have equal values
// and names it: rows appended again repeat every ID of records 2 to 6, so
// BY_ID keeps those and is pending from record 7, the first repeat.
TEST_F(PwkBuild, DuplicatesInAUniqueKeyStopTheBuildAndNameTheKey) {
    ASSERT_EQ(RunPwk({"import", "--append", table_, dir_.File("rows.csv")}).exitCode, 0);
    const ProgramResult built = RunPwk({"build", table_});
    EXPECT_EQ(built.exitCode, 1);
    EXPECT_TRUE(Contains(ErrorsOf(built), "pwk build: " + table_ + ": key BY_ID: error 40 (duplicate key)"))
        << built.errors;
    EXPECT_TRUE(Contains(ErrorsOf(built), "pending from record 7\n")) << built.errors;
    EXPECT_EQ(built.output, "");
    EXPECT_EQ(RunPwk({"count", table_, "--key", "BY_ID"}).exitCode, 1);
}

// Building keys that are complete writes nothing; --full builds them again
// from the first record.
TEST_F(PwkBuild, FullRebuildsCompleteKeys) {
    ASSERT_EQ(RunPwk({"build", table_}).exitCode, 0);
    const std::string before = ChangeCounter();
    ASSERT_EQ(RunPwk({"build", table_}).exitCode, 0);
    EXPECT_EQ(ChangeCounter(), before);
    const ProgramResult full = RunPwk({"build", table_, "--full"});
    EXPECT_EQ(full.exitCode, 0) << full.errors;
    EXPECT_TRUE(Contains(full.output, "BY_ID: built, 5 entries\n")) << full.output;
    EXPECT_NE(ChangeCounter(), before);
    EXPECT_EQ(RunPwk({"count", table_, "--key", "BY_ID"}).output, "5\n");
}

// A table loaded with --append and then built holds, key by key, what a
// record-by-record import of the same rows gives.
TEST_F(PwkBuild, AppendThenBuildGivesWhatAPlainImportGives) {
    constexpr const char* kKeyed = R"({
      "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 10}],
      "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true},
               {"name": "BY_NAME", "components": ["-NAME"], "nocase": true}]
    })";
    WriteFile(dir_.File("keyed.json"), kKeyed);
    std::string rows = "ID,NAME\n";
    for (int i = 0; i < 400; ++i)
        rows += std::to_string((i * 7919) % 1000) + "," + std::string(1, static_cast<char>('a' + i % 26)) +
                std::to_string(i % 13) + "\n";
    WriteFile(dir_.File("many.csv"), rows);
    const std::string plain = dir_.File("plain.pwk") + "\\!K";
    const std::string appended = dir_.File("appended.pwk") + "\\!K";
    for (const std::string& table : {plain, appended})
        ASSERT_EQ(RunPwk({"create", table, "--schema", dir_.File("keyed.json")}).exitCode, 0);
    ASSERT_EQ(RunPwk({"import", plain, dir_.File("many.csv")}).exitCode, 0);

    const ProgramResult loaded = RunPwk({"import", "--append", appended, dir_.File("many.csv")});
    EXPECT_EQ(loaded.exitCode, 0) << loaded.errors;
    EXPECT_TRUE(Contains(ErrorsOf(loaded), "400 rows stored, 0 refused\n")) << loaded.errors;
    EXPECT_TRUE(Contains(ErrorsOf(loaded), "the keys are pending; run pwk build " + appended + "\n"))
        << loaded.errors;
    EXPECT_EQ(RunPwk({"export", appended}).output, RunPwk({"export", plain}).output);

    // One key built leaves the other pending.
    const ProgramResult one = RunPwk({"build", appended, "--key", "by_id"});
    EXPECT_EQ(one.exitCode, 0) << one.errors;
    EXPECT_EQ(one.output,
              "BY_ID: built, 400 entries\nBY_NAME: pending from record 2; build it with --key BY_NAME\n");
    const ProgramResult built = RunPwk({"build", appended});
    EXPECT_EQ(built.exitCode, 0) << built.errors;
    EXPECT_EQ(built.output, "BY_ID: built, 400 entries\nBY_NAME: built, 400 entries\n");
    for (const char* key : {"BY_ID", "BY_NAME"}) {
        const ProgramResult expected = RunPwk({"export", plain, "--key", key});
        ASSERT_EQ(expected.exitCode, 0) << expected.errors;
        EXPECT_EQ(RunPwk({"export", appended, "--key", key}).output, expected.output) << key;
    }
    EXPECT_EQ(RunPwk({"check", dir_.File("appended.pwk")}).exitCode, 0);
}

// A read through a pending key would give part of the records as if they
// were all: count, export and get refuse it, write nothing, and say what to
// run; describe shows the key pending from its record.
TEST_F(PwkBuild, ReadsThroughAPendingKeyAreRefused) {
    const std::string refusal = "pwk %s: " + table_ +
                                ": key IX_NAME is not built (pending from record 2); run pwk build " +
                                table_ + " --key IX_NAME\n";
    const std::string counter = ChangeCounter();
    struct {
        std::vector<std::string> args;
    } const reads[] = {
        {{"count", table_, "--key", "ix_name"}},
        {{"export", table_, "--key", "IX_NAME", "--output", dir_.File("out.csv")}},
        {{"get", table_, "--key", "IX_NAME", "bob", "2"}},
    };
    for (const auto& read : reads) {
        const ProgramResult result = RunPwk(read.args);
        EXPECT_EQ(result.exitCode, 1) << read.args[0];
        std::string expected = refusal;
        expected.replace(expected.find("%s"), 2, read.args[0]);
        EXPECT_EQ(ErrorsOf(result), expected);
        EXPECT_EQ(result.output, "");
    }
    EXPECT_FALSE(std::ifstream(dir_.File("out.csv")).good());
    EXPECT_EQ(ChangeCounter(), counter);

    const ProgramResult described = RunPwk({"describe", table_});
    EXPECT_TRUE(Contains(described.output, "  BY_ID (ID) unique\n")) << described.output;
    EXPECT_TRUE(Contains(described.output, "  IX_NAME (NAME, ID) duplicates index, pending from record 2\n"))
        << described.output;
    const ProgramResult json = RunPwk({"describe", table_, "--json"});
    EXPECT_TRUE(Contains(json.output, "\"index\": true,\n      \"pending_from\": 2\n")) << json.output;
    EXPECT_EQ(ChangeCounter(), counter);

    // Built, the index reads; the unique index, still pending, does not.
    ASSERT_EQ(RunPwk({"build", table_, "--key", "IX_NAME"}).exitCode, 0);
    EXPECT_EQ(RunPwk({"count", table_, "--key", "IX_NAME"}).output, "5\n");
    EXPECT_EQ(RunPwk({"get", table_, "--key", "IX_NAME", "bob", "4"}).output, "ID,NAME\n4,bob\n");
    EXPECT_EQ(RunPwk({"count", table_, "--key", "UX_NAME"}).exitCode, 1);

    // Keys kept up to date are pending after an append until they are built.
    ASSERT_EQ(RunPwk({"import", "--append", table_, dir_.File("rows.csv")}).exitCode, 0);
    const ProgramResult appended = RunPwk({"count", table_, "--key", "BY_ID"});
    EXPECT_EQ(appended.exitCode, 1);
    EXPECT_TRUE(Contains(ErrorsOf(appended), "key BY_ID is not built (pending from record 7)"))
        << appended.errors;
}

// An enciphered table: the keys' state is read with the owner the commands
// were given, so a built index reads and a pending one is refused.
TEST(PwkBuildEnciphered, KeysStateReadWithTheOwner) {
    TempDir dir;
    WriteFile(dir.File("schema.json"), kSchema);
    WriteFile(dir.File("rows.csv"), kRows);
    const std::string table = dir.File("e.pwk") + "\\!T";
    const std::vector<std::string> owner = {"PWK_OWNER=s3cret-owner"};
    ASSERT_EQ(RunPwk({"create", table, "--schema", dir.File("schema.json")}, owner).exitCode, 0);
    ASSERT_EQ(RunPwk({"import", table, dir.File("rows.csv")}, owner).exitCode, 0);
    const ProgramResult built = RunPwk({"build", table, "--key", "IX_NAME"}, owner);
    EXPECT_EQ(built.exitCode, 0) << built.errors;
    EXPECT_EQ(built.output,
              "IX_NAME: built, 5 entries\nUX_NAME: pending from record 2; build it with --key UX_NAME\n");
    EXPECT_EQ(RunPwk({"count", table, "--key", "IX_NAME"}, owner).output, "5\n");
    const ProgramResult pending = RunPwk({"count", table, "--key", "UX_NAME"}, owner);
    EXPECT_EQ(pending.exitCode, 1);
    EXPECT_TRUE(Contains(ErrorsOf(pending), "key UX_NAME is not built (pending from record 2)"))
        << pending.errors;
}

// A dynamic index (declared without components) takes its order only when a
// program builds it, and its entries live in that program's memory: the tool
// neither builds it nor reads through it.
TEST(PwkBuildDynamic, ADynamicIndexIsNeitherBuiltNorRead) {
    TempDir dir;
    const std::string name = dir.File("dynamic.pwk") + "\\!T";
    {
        hv::Driver driver;
        ASSERT_TRUE(driver.Load(hv::Driver::DefaultPath()));
        hv::RecordType type;
        const int id = type.Field("ID", hv::FieldType::Int32);
        hv::FileDecl decl(type);
        decl.SetName(name);
        decl.SetFlags(HOSTFILE_CREATE);
        decl.AddKey({"BY_ID", "", {id}, 0});
        decl.AddKey({"DYN", "", {}, HOSTKEY_INDEX});
        hv::File file(driver, decl);
        ASSERT_EQ(file.Call(OP_CREATE).error, 0);
        ASSERT_EQ(file.Call(OP_OPEN, {0x42}).error, 0);
        const int32_t number = 7;
        std::memcpy(file.Record(), &number, 4);
        ASSERT_EQ(file.Call(OP_ADD_RECORD).error, 0);
        ASSERT_EQ(file.Call(OP_CLOSE).error, 0);
    }
    const ProgramResult built = RunPwk({"build", name, "--key", "DYN"});
    EXPECT_EQ(built.exitCode, 2);
    EXPECT_TRUE(Contains(ErrorsOf(built), "key DYN is a dynamic index")) << built.errors;
    for (const char* command : {"count", "export"}) {
        const ProgramResult read = RunPwk({command, name, "--key", "DYN"});
        EXPECT_EQ(read.exitCode, 1) << command;
        EXPECT_TRUE(Contains(ErrorsOf(read), "key DYN is a dynamic index")) << read.errors;
        EXPECT_EQ(read.output, "");
    }
    EXPECT_EQ(RunPwk({"build", name}).output, "BY_ID: built, 1 entry\n");
    EXPECT_EQ(RunPwk({"count", name, "--key", "BY_ID"}).output, "1\n");
}

TEST_F(PwkBuild, BadCommandLines) {
    struct {
        std::vector<std::string> args;
        int exitCode;
        const char* inErrors;
    } const cases[] = {
        {{"build"}, 2, "name one table"},
        {{"build", table_, "--key", "NOPE"}, 2, "no key named 'NOPE'; its keys: BY_ID, IX_NAME, UX_NAME"},
        {{"build", table_, "--fast"}, 2, "usage: pwk build"},
        {{"build", dir_.File("missing.pwk") + "\\!T"}, 2, "cannot open"},
    };
    for (const auto& c : cases) {
        const ProgramResult result = RunPwk(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args.back();
        EXPECT_TRUE(Contains(ErrorsOf(result), c.inErrors)) << result.errors;
        EXPECT_EQ(result.output, "");
    }
    const ProgramResult help = RunPwk({"help", "build"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(Contains(help.output, "usage: pwk build FILE\\!TABLE [--key NAME] [--full]")) << help.output;
}

// ------------------------------------------------------------------ progress and Ctrl-C

// ID unique, NAME descending without regard to case.
constexpr const char* kKeyedSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 10}],
  "keys": [{"name": "BY_ID", "components": ["ID"], "unique": true},
           {"name": "BY_NAME", "components": ["-NAME"], "nocase": true}]
})";

class PwkBuildLarge : public ::testing::Test {
protected:
    static constexpr int kRows = 2000;
    void SetUp() override {
        WriteFile(dir_.File("keyed.json"), kKeyedSchema);
        std::string rows = "ID,NAME\n";
        for (int i = 0; i < kRows; ++i)
            rows += std::to_string((i * 7919) % 10007) + "," +
                    std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i % 13) + "\n";
        WriteFile(dir_.File("many.csv"), rows);
        for (const std::string* table : {&plain_, &appended_})
            ASSERT_EQ(RunPwk({"create", *table, "--schema", dir_.File("keyed.json")}).exitCode, 0);
        ASSERT_EQ(RunPwk({"import", plain_, dir_.File("many.csv")}).exitCode, 0);
        ASSERT_EQ(RunPwk({"import", "--append", appended_, dir_.File("many.csv")}).exitCode, 0);
    }
    // The appended table, built, holds key by key what the plain import made.
    void ExpectBuiltAsThePlainImport() {
        for (const char* key : {"BY_ID", "BY_NAME"}) {
            const ProgramResult expected = RunPwk({"export", plain_, "--key", key});
            ASSERT_EQ(expected.exitCode, 0) << expected.errors;
            const ProgramResult got = RunPwk({"export", appended_, "--key", key});
            EXPECT_EQ(got.exitCode, 0) << got.errors;
            EXPECT_EQ(got.output, expected.output) << key;
        }
        const ProgramResult checked = RunPwk({"check", dir_.File("appended.pwk")});
        EXPECT_EQ(checked.exitCode, 0) << checked.output;
    }

    TempDir dir_;
    std::string plain_ = dir_.File("plain.pwk") + "\\!K";
    std::string appended_ = dir_.File("appended.pwk") + "\\!K";
};

// Standard error is no terminal here: the progress comes as plain lines, the
// first after the first 128 records read; standard output is as ever.
TEST_F(PwkBuildLarge, ProgressLinesWhenNotATerminal) {
    const ProgramResult built = RunPwk({"build", appended_});
    EXPECT_EQ(built.exitCode, 0) << built.errors;
    EXPECT_EQ(built.output, "BY_ID: built, 2000 entries\nBY_NAME: built, 2000 entries\n");
    const std::string errors = ErrorsOf(built);
    EXPECT_EQ(errors.rfind("build: 128 of 4000 records read (3%), ", 0), 0u) << errors;
    EXPECT_TRUE(Contains(errors, " records/s, ")) << errors;
    EXPECT_TRUE(Contains(errors, "\nbuild: 4000 of 4000 records read (100%), ")) << errors;
    EXPECT_TRUE(Contains(errors, " left\n")) << errors;
    EXPECT_EQ(errors.find('\r'), std::string::npos);
    ExpectBuiltAsThePlainImport();
}

#if !defined(_WIN32)
// Starts pwk with standard input the null device, standard output the file
// outPath and standard error the descriptor errorFd; its process id.
pid_t StartPwk(const std::vector<std::string>& args, const std::string& outPath, int errorFd) {
    const std::string program = ProgramBesideThis("pwk");
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(errorFd, 2);
        unsetenv("PWK_OWNER");
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return child;
}

// Everything readable from fd until its end (or, for a terminal, until the
// other side is closed), then the program's exit code and its output file.
ProgramResult Collect(pid_t child, int fd, const std::string& outPath) {
    ProgramResult result;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        result.errors.append(buffer, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    std::ifstream out(outPath, std::ios::binary);
    std::ostringstream output;
    output << out.rdbuf();
    result.output = output.str();
    return result;
}

// pwk with standard error a pipe that is full when it starts, so that its
// first write there (the first progress line) waits. The interrupt is sent
// while it waits, as a user's Ctrl-C comes in the middle of a build; then the
// pipe is drained and the program runs on.
ProgramResult RunPwkInterruptedAtFirstProgress(const std::vector<std::string>& args,
                                               const std::string& outPath) {
    int errors[2];
    if (pipe(errors) != 0) return {};
    fcntl(errors[1], F_SETPIPE_SZ, 4096);
    const int flags = fcntl(errors[1], F_GETFL);
    fcntl(errors[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, '-');
    size_t prefilled = 0;
    for (ssize_t n; (n = write(errors[1], filler.data(), filler.size())) > 0;)
        prefilled += static_cast<size_t>(n);
    fcntl(errors[1], F_SETFL, flags);
    fcntl(errors[0], F_SETFD, FD_CLOEXEC);
    const pid_t child = StartPwk(args, outPath, errors[1]);
    close(errors[1]);
    // Waiting in write(2) on its standard error (x86_64: write 1, writev 20).
    bool waiting = false;
    const std::string syscallPath = "/proc/" + std::to_string(child) + "/syscall";
    for (int i = 0; i < 12000 && !waiting; ++i) {
        std::ifstream in(syscallPath);
        std::string call, fd;
        in >> call >> fd;
        waiting = (call == "1" || call == "20") && fd == "0x2";
        if (!waiting) usleep(5000);
    }
    EXPECT_TRUE(waiting) << "pwk never wrote its progress";
    kill(child, waiting ? SIGINT : SIGKILL);
    ProgramResult result = Collect(child, errors[0], outPath);
    result.errors.erase(0, std::min(prefilled, result.errors.size()));
    return result;
}

// On a terminal the progress is one bar redrawn in place, and the line is
// ended before anything else is printed.
TEST_F(PwkBuildLarge, ProgressBarOnATerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    const pid_t child = StartPwk({"build", appended_}, dir_.File("out.txt"), terminal);
    close(terminal);
    const ProgramResult built = Collect(child, master, dir_.File("out.txt"));
    EXPECT_EQ(built.exitCode, 0) << built.errors;
    EXPECT_EQ(built.output, "BY_ID: built, 2000 entries\nBY_NAME: built, 2000 entries\n");
    // The terminal turns each line end into CR LF.
    const std::string& bar = built.errors;
    EXPECT_EQ(bar.rfind("\r[                              ]   3%  128 of 4000 records  ", 0), 0u) << bar;
    EXPECT_TRUE(Contains(bar, "\r[##############################] 100%  4000 of 4000 records  ")) << bar;
    EXPECT_TRUE(Contains(bar, "/s  ")) << bar;
    EXPECT_TRUE(Contains(bar, " left ")) << bar;
    EXPECT_FALSE(Contains(bar, "build: ")) << bar;
    EXPECT_EQ(bar.substr(bar.size() - 3), " \r\n") << bar;
    EXPECT_EQ(std::count(bar.begin(), bar.end(), '\n'), 1) << bar;
}

#endif

// Ctrl-C during a build stops it (SIGINT on Linux, the console's Ctrl-C event
// on Windows): the key keeps the entries it had and stays pending, the tool says so and exits 1, the file is
// sound; the next build takes it up and ends with the entries a fresh load has.
TEST_F(PwkBuildLarge, InterruptedBuildStaysPendingAndResumes) {
#if defined(_WIN32)
    const ProgramResult stopped = RunPwkWithCtrlC({"build", appended_}, CtrlCAt::FirstProgress);
#else
    const ProgramResult stopped =
        RunPwkInterruptedAtFirstProgress({"build", appended_}, dir_.File("out.txt"));
#endif
    EXPECT_EQ(stopped.exitCode, 1) << stopped.errors;
    EXPECT_EQ(stopped.output, "");
    EXPECT_TRUE(Contains(ErrorsOf(stopped), "build: 128 of 4000 records read")) << stopped.errors;
    EXPECT_TRUE(
        Contains(ErrorsOf(stopped), "pwk build: " + appended_ +
                                        ": interrupted: the build stopped; left BY_ID pending from record 2, "
                                        "BY_NAME pending from record 2, with the entries they had. The next "
                                        "pwk build takes it up from there.\n"))
        << stopped.errors;
    const ProgramResult checked = RunPwk({"check", dir_.File("appended.pwk")});
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    const ProgramResult described = RunPwk({"describe", appended_});
    EXPECT_TRUE(Contains(described.output, "pending from record 2")) << described.output;

    const ProgramResult resumed = RunPwk({"build", appended_});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.errors;
    EXPECT_EQ(resumed.output, "BY_ID: built, 2000 entries\nBY_NAME: built, 2000 entries\n");
    ExpectBuiltAsThePlainImport();
}

}  // namespace
}  // namespace pwk::test
