// pwk export and count as someone who relies on them: every byte of a value
// written as it is (zero bytes too) and reals in their shortest exact form; an
// output file that appears whole or not at all and is never the table's own
// file; and reads of one consistent state, refused while another process
// writes unless --shared, and failed when the table changed under a shared
// export.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "hvrunx/program.h"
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

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::string_literals;

constexpr const char* kSchema = R"({
  "fields": [
    {"name": "ID", "type": "int32"},
    {"name": "NAME", "type": "string", "size": 8},
    {"name": "SCORE", "type": "real64"},
    {"name": "RATIO", "type": "real32"}
  ],
  "keys": [{"name": "BY_NAME", "components": ["NAME"], "exclude_null": true},
           {"name": "BY_ID", "components": ["ID"], "unique": true}],
  "memos": [{"name": "NOTES", "size": 100}]
})";

constexpr const char* kHeader = "ID,NAME,SCORE,RATIO,NOTES\n";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Rows of the schema: n records with plain values.
std::string PlainRows(int n) {
    std::string rows;
    for (int i = 1; i <= n; ++i)
        rows += std::to_string(i) + ",name" + std::to_string(i % 1000) + ",1.5,0.5,a note of some length\n";
    return rows;
}

class PwkExport : public ::testing::Test {
protected:
    PwkExport() { WriteFile(Path("schema.json"), kSchema); }

    std::string Path(const std::string& leaf) const { return dir_.File(leaf); }
    void CreateAndImport(const std::string& table, const std::string& rows) {
        ASSERT_EQ(RunPwk({"create", table, "--schema", Path("schema.json")}).exitCode, 0);
        WriteFile(Path("rows.csv"), kHeader + rows);
        const ProgramResult imported = RunPwk({"import", table, Path("rows.csv")});
        ASSERT_EQ(imported.exitCode, 0) << imported.errors;
    }

    // What export writes with these options, having checked that it succeeded.
    std::string Export(const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"export", table_};
        args.insert(args.end(), options.begin(), options.end());
        const ProgramResult exported = RunPwk(args);
        EXPECT_EQ(exported.exitCode, 0) << exported.errors;
        return exported.output;
    }

    TempDir dir_;
    std::string file_ = dir_.File("data.pwk");
    std::string table_ = file_ + "\\!T";
};

// A string padded with zero bytes and a memo with one inside: in CSV the bytes
// themselves, in a quoted field; in JSON the escape \u0000. Import reads the
// CSV back to the same bytes.
TEST_F(PwkExport, ZeroBytesAreWrittenAsTheyAreAndReadBack) {
    const std::string rows =
        "1,\"abc\0\0\0\0\0\",1,2,\"x\0y\"\n"s
        "2,\"\0\",0,0,\"\0\0\"\n"s
        "3,plain,0,0,\n"s;
    CreateAndImport(table_, rows);
    const std::string exported = Export();
    EXPECT_EQ(exported, kHeader + rows);

    const std::string asJson = Export({"--format", "json"});
    EXPECT_TRUE(Contains(asJson, R"("NOTES":"x\u0000y")")) << asJson;
    const json records = json::parse(asJson);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["NAME"], "abc\0\0\0\0\0"s);
    EXPECT_EQ(records[0]["NOTES"], "x\0y"s);
    EXPECT_EQ(records[1]["NOTES"], "\0\0"s);

    // The export is an import's input: the same records again.
    const std::string again = file_ + "\\!AGAIN";
    ASSERT_EQ(RunPwk({"create", again, "--schema", Path("schema.json")}).exitCode, 0);
    WriteFile(Path("exported.csv"), exported);
    ASSERT_EQ(RunPwk({"import", again, Path("exported.csv")}).exitCode, 0);
    EXPECT_EQ(RunPwk({"export", again}).output, kHeader + rows);
}

// Each real in the shortest text that reads back to the same value of its own
// width, in CSV and JSON alike.
TEST_F(PwkExport, RealsAreWrittenInTheirShortestExactForm) {
    struct Case {
        const char* score;  // real64, as export writes it
        const char* ratio;  // real32
    };
    const Case cases[] = {
        {"52.493", "0.1"},
        {"0.1", "52.493"},
        {"-2.0000000000000004", "3.4028235e+38"},
        {"1e-300", "1e-45"},
        {"1.7976931348623157e+308", "-1.5"},
        {"5e-324", "16777216"},
        {"123456789.125", "0"},
    };
    std::string rows;
    for (size_t i = 0; i < std::size(cases); ++i)
        rows += std::to_string(i + 1) + ",n," + cases[i].score + "," + cases[i].ratio + ",\n";
    CreateAndImport(table_, rows);
    EXPECT_EQ(Export(), kHeader + rows);

    const std::string asJson = Export({"--format", "json"});
    const json records = json::parse(asJson);
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(records[i]["SCORE"].get<double>(), std::strtod(cases[i].score, nullptr)) << cases[i].score;
        EXPECT_EQ(records[i]["RATIO"].get<double>(), std::strtod(cases[i].ratio, nullptr)) << cases[i].ratio;
        EXPECT_EQ(records[i]["SCORE"].dump(), json(std::strtod(cases[i].score, nullptr)).dump());
    }
    EXPECT_TRUE(Contains(asJson, R"("SCORE":52.493,"RATIO":0.1,)")) << asJson;
}

// The table's file under its own name, another spelling, a hard link or a
// symbolic link: refused before anything is written, the file as it was.
TEST_F(PwkExport, AnOutputThatIsTheTablesFileIsRefused) {
    CreateAndImport(table_, PlainRows(3));
    std::vector<std::string> outputs = {file_, (fs::path(dir_.path()) / "." / "data.pwk").string(),
                                        Path("hard.pwk")};
    fs::create_hard_link(file_, Path("hard.pwk"));
#if !defined(_WIN32)
    fs::create_symlink(file_, Path("link.pwk"));
    outputs.push_back(Path("link.pwk"));
#endif
    const std::string before = ReadFile(file_);
    const std::vector<std::string> listed = Listing(dir_.path());
    for (const std::string& output : outputs) {
        const ProgramResult exported = RunPwk({"export", table_, "--output", output});
        EXPECT_EQ(exported.exitCode, 2) << output;
        EXPECT_TRUE(Contains(exported.errors, "is the file of the table")) << exported.errors;
    }
    EXPECT_EQ(ReadFile(file_), before);
    EXPECT_EQ(Listing(dir_.path()), listed);
    EXPECT_EQ(RunPwk({"count", table_}).output, "3\n");

    // A folder that does not exist cannot take the output.
    const ProgramResult nowhere = RunPwk({"export", table_, "--output", Path("missing") + "/out.csv"});
    EXPECT_EQ(nowhere.exitCode, 2);
    EXPECT_TRUE(Contains(nowhere.errors, "cannot create a file in its folder")) << nowhere.errors;

    // Nor can a folder be replaced by it: the export fails and leaves nothing.
    fs::create_directory(Path("folder.csv"));
    const std::vector<std::string> withFolder = Listing(dir_.path());
    const ProgramResult ontoFolder = RunPwk({"export", table_, "--output", Path("folder.csv")});
    EXPECT_EQ(ontoFolder.exitCode, 1);
    EXPECT_TRUE(Contains(ontoFolder.errors, "cannot replace it")) << ontoFolder.errors;
    EXPECT_EQ(Listing(dir_.path()), withFolder);

    // Another file is written and replaces an earlier one.
    WriteFile(Path("out.csv"), "old\n");
    ASSERT_EQ(RunPwk({"export", table_, "--output", Path("out.csv")}).exitCode, 0);
    EXPECT_EQ(ReadFile(Path("out.csv")), kHeader + PlainRows(3));
}

// In the order of a key that leaves out blank names the export has as many
// records as the key has entries, not as the table has records.
TEST_F(PwkExport, AnExportInKeyOrderHasTheKeysEntries) {
    CreateAndImport(table_, "1,Bo,0,0,\n2,,0,0,\n3,Al,0,0,\n");
    EXPECT_EQ(Export({"--key", "BY_NAME"}), kHeader + "3,Al,0,0,\n1,Bo,0,0,\n"s);
    EXPECT_EQ(Export({"--key", "BY_ID", "--reverse"}), kHeader + "3,Al,0,0,\n2,,0,0,\n1,Bo,0,0,\n"s);
}

// Another process with the file open for writing keeps export and count out,
// with a message that says so and what to do; --shared reads all the same.
TEST_F(PwkExport, ReadsRefuseWhileAnotherProcessHasTheFileOpenForWriting) {
    CreateAndImport(table_, PlainRows(3));
    const std::string ready = Path("ready");
    const std::string release = Path("release");
    ChildProcess writer = StartChild(kHoldTableOpen, {table_, "66", ready, release});  // 0x42
    ASSERT_TRUE(WaitForPath(ready));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"export", table_}, std::vector<std::string>{"count", table_}}) {
        const ProgramResult refused = RunPwk(args);
        EXPECT_EQ(refused.exitCode, 2) << args[0];
        EXPECT_TRUE(Contains(refused.errors, "another process has the file open for writing"))
            << refused.errors;
        EXPECT_TRUE(Contains(refused.errors, "--shared")) << refused.errors;
        EXPECT_TRUE(refused.output.empty()) << refused.output;
    }
    EXPECT_EQ(Export({"--shared"}), kHeader + PlainRows(3));
    EXPECT_EQ(RunPwk({"count", table_, "--shared"}).output, "3\n");
    CreateSignal(release);
    EXPECT_EQ(writer.Wait(), 0);
    EXPECT_EQ(RunPwk({"count", table_}).output, "3\n");
}

#if !defined(_WIN32)
// An export whose output cannot be written whole fails and leaves the earlier
// file of that name untouched and no file of its own.
TEST_F(PwkExport, AFailedExportLeavesNoPartialFile) {
    CreateAndImport(table_, PlainRows(300));
    WriteFile(Path("out.csv"), "old\n");
    const std::vector<std::string> listed = Listing(dir_.path());
    TempDir logs;
    const int devNull = open("/dev/null", O_WRONLY);
    const pid_t child =
        StartPwk({"export", table_, "--output", Path("out.csv")}, devNull, logs.File("err"), [] {
            // Files may grow to 4 KB; a longer write fails (and is not a signal).
            const struct rlimit limit = {4096, 4096};
            signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &limit);
        });
    close(devNull);
    EXPECT_EQ(ExitCodeOf(child), 1);
    EXPECT_TRUE(Contains(ReadFile(logs.File("err")), "write failed")) << ReadFile(logs.File("err"));
    EXPECT_EQ(ReadFile(Path("out.csv")), "old\n");
    EXPECT_EQ(Listing(dir_.path()), listed);

    // Standard output on a full disk: the export says so and fails.
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const pid_t toFull = StartPwk({"export", table_}, full, logs.File("err"));
    close(full);
    EXPECT_EQ(ExitCodeOf(toFull), 1);
    EXPECT_TRUE(Contains(ReadFile(logs.File("err")), "standard output: write failed"))
        << ReadFile(logs.File("err"));
}

// An export ended by SIGTERM while it waits leaves no file behind.
TEST_F(PwkExport, AnInterruptedExportLeavesNoFile) {
    CreateAndImport(table_, PlainRows(3));
    WriteFile(Path("out.csv"), "old\n");
    const std::vector<std::string> listed = Listing(dir_.path());
    TempDir logs;
    AllReaderSlots slots(file_);
    ASSERT_TRUE(slots.locked());
    const int devNull = open("/dev/null", O_WRONLY);
    const pid_t child = StartPwk({"export", table_, "--shared", "--output", Path("out.csv")}, devNull,
                                 logs.File("err"), [] {});
    close(devNull);
    const bool started = WaitForNameStarting(dir_.path(), ".out.csv.");
    kill(child, SIGTERM);
    EXPECT_EQ(ExitCodeOf(child), 128 + SIGTERM);
    EXPECT_TRUE(started) << "the export's own file never appeared";
    EXPECT_EQ(ReadFile(Path("out.csv")), "old\n");
    EXPECT_EQ(Listing(dir_.path()), listed);
}

// A shared export that another process empties the table under (while the
// export waits for its reader to take more output) reads fewer records than
// it counted: it says so and fails.
TEST_F(PwkExport, ASharedExportOfATableThatChangedFails) {
    CreateAndImport(table_, PlainRows(3000));
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    TempDir logs;
    const pid_t child =
        StartPwk({"export", table_, "--shared"}, pipeEnds[1], logs.File("err"), [&] { close(pipeEnds[0]); });
    close(pipeEnds[1]);
    // The first bytes: the export runs and, its output not read, soon waits.
    std::string output(64, '\0');
    ASSERT_EQ(read(pipeEnds[0], output.data(), output.size()), static_cast<ssize_t>(output.size()));
    {
        hv::Driver driver;
        ASSERT_TRUE(driver.Load(hv::Driver::DefaultPath()));
        hv::RecordType none;
        hv::FileDecl decl(none);
        decl.SetName(table_);
        decl.SetRecordLength(0);
        hv::File file(driver, decl);
        ASSERT_EQ(file.Call(OP_OPEN, {0x42}).error, 0);
        EXPECT_EQ(file.Call(OP_EMPTY_TABLE).error, 0);
        EXPECT_EQ(file.Call(OP_CLOSE).error, 0);
    }
    char buffer[65536];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
    close(pipeEnds[0]);
    EXPECT_EQ(ExitCodeOf(child), 1);
    const std::string errors = ReadFile(logs.File("err"));
    EXPECT_TRUE(Contains(errors, "of the 3000 records it had when the export began")) << errors;
    EXPECT_LT(output.size(), (kHeader + PlainRows(3000)).size());
}
#endif

}  // namespace
}  // namespace pwk::test
