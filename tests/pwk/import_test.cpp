// pwk import inside transactions, run as a user runs it: an atomic import of
// CSV files into tables of two files in two directories stores every row or
// none, also when the process is killed in the middle; a plain import that
// fails part way keeps the transactions it committed and says how many rows
// they hold.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pwk_processes.h"
#include "running_program.h"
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

constexpr const char* kSchema = R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 40},
             {"name": "AGE", "type": "int16"}],
  "keys": [{"name": "BY_NAME", "components": ["NAME"], "unique": true},
           {"name": "BY_ID", "components": ["ID"], "unique": true}]
})";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The size of a file, or 0 while it cannot be looked at: on Windows a file
// that an import holds exclusively gives no size to others.
uintmax_t SizeOrZero(const std::string& path) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// The header and `count` rows with the ids first, first + 1, ...
std::string Rows(int first, int count, const std::string& tag) {
    std::string csv = "ID,NAME,AGE\n";
    for (int id = first; id < first + count; ++id)
        csv += std::to_string(id) + "," + tag + " number " + std::to_string(id) + "," +
               std::to_string(id % 90) + "\n";
    return csv;
}

// Two tables, ORDERS in one directory and STOCK in another, whose name holds
// an "=" as a table's name may, each created with a few committed rows.
class PwkImport : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir_.File("other=2"));
        WriteFile(Path("schema.json"), kSchema);
        first_ = Path("orders.pwk");
        second_ = dir_.File("other=2") + "/stock.pwk";
        orders_ = first_ + "\\!ORDERS";
        stock_ = second_ + "\\!STOCK";
        for (const std::string& table : {orders_, stock_}) {
            ASSERT_EQ(RunPwk({"create", table, "--schema", Path("schema.json")}).exitCode, 0);
            WriteFile(Path("old.csv"), Rows(1, 5, "old"));
            const ProgramResult imported = RunPwk({"import", table, Path("old.csv")});
            ASSERT_EQ(imported.exitCode, 0) << imported.errors;
        }
    }
    std::string Path(const std::string& leaf) const { return dir_.File(leaf); }
    std::string Count(const std::string& table) const { return RunPwk({"count", table}).output; }
    std::vector<std::string> OnDisk() const { return {ReadFile(first_), ReadFile(second_)}; }

    // What an interrupted import of `rows` rows from `source` told: it stored a
    // whole number of transactions, neither none nor all, and the table holds
    // them; the file is sound; the run the message names stores the rest.
    void ExpectToGoOnAsTold(const std::string& told, const std::string& source, int rows) {
        const std::string prefix = "pwk import: interrupted: stored rows 1 to ";
        const size_t at = told.find(prefix);
        ASSERT_NE(at, std::string::npos) << told;
        const int stored = std::stoi(told.substr(at + prefix.size()));
        EXPECT_TRUE(stored > 0 && stored < rows && stored % 20000 == 0) << told;
        EXPECT_TRUE(Contains(told, " of " + source + "; run again with --skip " + std::to_string(stored)))
            << told;
        EXPECT_EQ(Count(orders_), std::to_string(5 + stored) + "\n");
        EXPECT_EQ(RunPwk({"check", first_}).exitCode, 0);
        const ProgramResult rest =
            RunPwk({"import", orders_, Path("rows.csv"), "--skip", std::to_string(stored)});
        EXPECT_EQ(rest.exitCode, 0) << rest.errors;
        EXPECT_EQ(Count(orders_), std::to_string(5 + rows) + "\n");
        EXPECT_EQ(RunPwk({"count", orders_, "--key", "BY_ID"}).output, std::to_string(5 + rows) + "\n");
    }

    TempDir dir_;
    std::string first_, second_, orders_, stock_;
};

TEST_F(PwkImport, AtomicImportStoresEveryRowOfEveryFile) {
    WriteFile(Path("orders.csv"), Rows(100, 300, "order"));
    WriteFile(Path("stock.csv"), Rows(100, 200, "stock"));
    const ProgramResult imported =
        RunPwk({"import", "--atomic", orders_ + "=" + Path("orders.csv"), stock_ + "=" + Path("stock.csv")});
    ASSERT_EQ(imported.exitCode, 0) << imported.errors;
    EXPECT_TRUE(Contains(imported.errors, "500 rows stored as one transaction")) << imported.errors;
    EXPECT_EQ(Count(orders_), "305\n");
    EXPECT_EQ(Count(stock_), "205\n");
    const ProgramResult row = RunPwk({"get", stock_, "--key", "BY_ID", "299"});
    EXPECT_EQ(row.output, "ID,NAME,AGE\n299,stock number 299,29\n");
    for (const std::string& file : {first_, second_}) EXPECT_EQ(RunPwk({"check", file}).exitCode, 0) << file;
}

// The first refusal, wherever it is, names its file, line, row and field, and
// nothing of any file is stored: the files stay byte for byte as they were.
TEST_F(PwkImport, ARefusedRowStoresNothingInAnyTable) {
    const std::string header = "ID,NAME,AGE\n";
    struct {
        const char* what;
        std::string orders, stock;
        const char* message;
    } const cases[] = {
        {"a value of the wrong type in the second file", Rows(100, 50, "order"),
         header + "200,first,1\n201,second,2\n202,bad,x\n203,fourth,3\n",
         "stock.csv: line 4 (row 3): AGE: 'x' is not a whole number"},
        {"a duplicate of a stored row in the second file", Rows(100, 50, "order"),
         header + "200,fine,1\n3,taken,2\n",
         "stock.csv: line 3 (row 2): ID: the unique key BY_ID already holds"},
        {"a duplicate in the other unique key", Rows(100, 50, "order"),
         header + "200,fine,1\n201,old number 3,2\n",
         "stock.csv: line 3 (row 2): NAME: the unique key BY_NAME already holds"},
        {"a duplicate within the second file", Rows(100, 50, "order"), header + "200,fine,1\n200,again,2\n",
         "stock.csv: line 3 (row 2): ID: the unique key BY_ID"},
        {"too few values in the first file", header + "100,fine,1\n\n101,short\n", Rows(100, 50, "stock"),
         "orders.csv: line 4 (row 2): 2 values for 3 columns"},
        {"a string too long", Rows(100, 50, "order"), header + "200," + std::string(41, 'n') + ",1\n",
         "stock.csv: line 2 (row 1): NAME: longer than 40 bytes"},
        {"a quote never closed", Rows(100, 50, "order"), header + "200,\"open,1\n", "stock.csv: "},
    };
    const std::vector<std::string> before = OnDisk();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(Path("orders.csv"), c.orders);
        WriteFile(Path("stock.csv"), c.stock);
        const ProgramResult imported = RunPwk(
            {"import", "--atomic", orders_ + "=" + Path("orders.csv"), stock_ + "=" + Path("stock.csv")});
        EXPECT_EQ(imported.exitCode, 1);
        EXPECT_TRUE(Contains(imported.errors, c.message)) << imported.errors;
        EXPECT_TRUE(Contains(imported.errors, "nothing is stored in any table")) << imported.errors;
        EXPECT_EQ(OnDisk(), before);
    }
    EXPECT_EQ(Count(orders_), "5\n");
    EXPECT_EQ(Count(stock_), "5\n");
}

// A commit that cannot list itself in a control file (here one that is not a
// Pinewick file) fails before any data file changes.
TEST_F(PwkImport, AnAtomicImportWhoseCommitFailsStoresNothing) {
    WriteFile(dir_.File("other=2") + "/pinewick.tcf", "not a control file");
    WriteFile(Path("orders.csv"), Rows(100, 30, "order"));
    WriteFile(Path("stock.csv"), Rows(100, 30, "stock"));
    const std::vector<std::string> before = OnDisk();
    const ProgramResult imported =
        RunPwk({"import", "--atomic", orders_ + "=" + Path("orders.csv"), stock_ + "=" + Path("stock.csv")});
    EXPECT_EQ(imported.exitCode, 1);
    EXPECT_TRUE(Contains(imported.errors, "the transaction: the commit failed: error 36")) << imported.errors;
    EXPECT_TRUE(Contains(imported.errors, "nothing is stored in any table")) << imported.errors;
    EXPECT_EQ(OnDisk(), before);
    EXPECT_EQ(Count(orders_), "5\n");
}

TEST_F(PwkImport, AtomicImportArgumentsThatCannotBeUsedChangeNothing) {
    WriteFile(Path("orders.csv"), Rows(100, 10, "order"));
    const std::string good = orders_ + "=" + Path("orders.csv");
    struct {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    } const cases[] = {
        {{"import", "--atomic"}, 2, "name at least one"},
        {{"import", "--atomically", good}, 2, "unknown option"},
        {{"import", "--atomic", good, stock_}, 2, "is not FILE\\!TABLE=DATA.csv"},
        {{"import", "--atomic", good, stock_ + "="}, 2, "is not FILE\\!TABLE=DATA.csv"},
        {{"import", "--atomic", good, stock_ + "=" + Path("missing.csv")}, 2, "cannot be read"},
        {{"import", "--atomic", good, second_ + "\\!NONE=" + Path("orders.csv")}, 2, "cannot open"},
    };
    const std::vector<std::string> before = OnDisk();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ProgramResult result = RunPwk(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_TRUE(Contains(result.errors, c.message)) << result.errors;
        EXPECT_EQ(OnDisk(), before);
    }
    // Both tables of one file take part as one file.
    ASSERT_EQ(RunPwk({"create", first_ + "\\!MORE", "--schema", Path("schema.json")}).exitCode, 0);
    const ProgramResult same = RunPwk({"import", "--atomic", good, first_ + "\\!MORE=" + Path("orders.csv"),
                                       stock_ + "=" + Path("orders.csv")});
    EXPECT_EQ(same.exitCode, 0) << same.errors;
    EXPECT_EQ(Count(first_ + "\\!MORE"), "10\n");
    EXPECT_EQ(Count(orders_), "15\n");
    EXPECT_EQ(Count(stock_), "15\n");
}

// Killed at moments chosen by what the import has done on disk, and at a few
// delays: afterwards both tables hold their old rows, or both all the new
// rows, and both files check sound.
TEST_F(PwkImport, AKilledAtomicImportLeavesAllOldRowsOrAllNew) {
    const int rows = 4000;
    WriteFile(Path("orders.csv"), Rows(100, rows, "order"));
    WriteFile(Path("stock.csv"), Rows(100, rows, "stock"));
    const std::string oldCount = "5\n";
    const std::string newCount = std::to_string(5 + rows) + "\n";
    const std::string base1 = Path("base1.pwk"), base2 = Path("base2.pwk");
    CopyFile(first_, base1);
    CopyFile(second_, base2);
    const std::string tcf1 = Path("pinewick.tcf"), tcf2 = dir_.File("other=2") + "/pinewick.tcf";
    [[maybe_unused]] const uintmax_t size1 = fs::file_size(first_);
    const uintmax_t size2 = fs::file_size(second_);

    // A moment: the time after the start, or the first sight of a change.
    struct Moment {
        const char* what;
        int milliseconds;  // kill after this long, unless a change comes first
        std::string watched;
        uintmax_t grownPast;  // the change: the watched file exists and is longer than this
    };
#if defined(_WIN32)
    // Each start of a program costs seconds under wine: two moments inside the commit.
    const std::vector<Moment> moments = {{"a control file appears", 60000, tcf1, 0},
                                         {"the second data file grows", 60000, second_, size2}};
#else
    const std::vector<Moment> moments = {
        {"at once", 0, "", 0},
        {"a control file appears", 60000, tcf1, 0},
        {"the other control file appears", 60000, tcf2, 0},
        {"the first data file grows", 60000, first_, size1},
        {"the second data file grows", 60000, second_, size2},
        {"after 30 ms", 30, "", 0},
        {"after 150 ms", 150, "", 0},
    };
#endif
    int oldSeen = 0, newSeen = 0, pendingSeen = 0;
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.what);
        std::error_code ignored;
        fs::remove(tcf1, ignored);
        fs::remove(tcf2, ignored);
        CopyFile(base1, first_);
        CopyFile(base2, second_);
        {
            RunningProgram import(
                ProgramBesideThis("pwk"),
                {"import", "--atomic", orders_ + "=" + Path("orders.csv"), stock_ + "=" + Path("stock.csv")});
            ASSERT_TRUE(import.Started());
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(moment.milliseconds);
            while (import.Running() && std::chrono::steady_clock::now() < deadline) {
                if (!moment.watched.empty() && fs::exists(moment.watched, ignored) &&
                    fs::file_size(moment.watched, ignored) > moment.grownPast)
                    break;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            import.Kill();
            import.Wait();
        }
        // What the kill left, before anything recovers it: sound files, one
        // of them perhaps with a pending commit.
        for (const std::string& file : {first_, second_}) {
            const ProgramResult checked = RunPwk({"check", file});
            EXPECT_EQ(checked.exitCode, 0) << file << "\n" << checked.output << checked.errors;
            pendingSeen += Contains(checked.output, "pending commit") ? 1 : 0;
        }
        const std::string orders = Count(orders_), stock = Count(stock_);
        EXPECT_TRUE((orders == oldCount && stock == oldCount) || (orders == newCount && stock == newCount))
            << "orders " << orders << "stock " << stock;
        oldSeen += orders == oldCount ? 1 : 0;
        newSeen += orders == newCount ? 1 : 0;
        for (const std::string& file : {first_, second_}) {
            const ProgramResult checked = RunPwk({"check", file});
            EXPECT_EQ(checked.exitCode, 0) << file << "\n" << checked.output << checked.errors;
        }
    }
    RecordProperty("old_states", oldSeen);
    RecordProperty("new_states", newSeen);
    RecordProperty("pending_commits", pendingSeen);
}

// A plain import killed while its second transaction reaches the disk (the
// file passes 1.5 MiB, which its first commit of 20000 rows does not reach)
// keeps whole transactions: the rows of every commit before the kill, none of
// the transaction under way.
TEST_F(PwkImport, AKilledPlainImportKeepsWholeTransactions) {
    const int rows = 50000;
    WriteFile(Path("rows.csv"), Rows(100, rows, "row"));
    const uintmax_t size = 3u << 19;
    {
#if defined(_WIN32)
        // Looking at the file's size opens it, which an import's exclusive
        // open of that moment would meet as another process's open.
        RunningProgram import(ProgramBesideThis("pwk"), {"import", "--shared", orders_, Path("rows.csv")});
#else
        RunningProgram import(ProgramBesideThis("pwk"), {"import", orders_, Path("rows.csv")});
#endif
        ASSERT_TRUE(import.Started());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (import.Running() && std::chrono::steady_clock::now() < deadline && SizeOrZero(first_) <= size)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        import.Kill();
        import.Wait();
    }
    const ProgramResult checked = RunPwk({"check", first_});
    EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;
    const int stored = std::stoi(Count(orders_)) - 5;
    EXPECT_TRUE(stored % 20000 == 0 || stored == rows) << stored;
    EXPECT_GE(stored, 20000);
}

#if !defined(_WIN32)
// args: the limit of a file's size in bytes, a file for pwk's messages, then
// pwk's arguments. Runs pwk where no file may grow past the limit, as on a
// full disk. Exit code: pwk's.
PWK_CHILD(PwkWithFileSizeLimit) {
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
    const rlim_t limit = std::stoull(args[0]);
    const rlimit limits = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &limits) != 0) return 250;
    const ProgramResult result = RunPwk(std::vector<std::string>(args.begin() + 2, args.end()));
    WriteFile(args[1], result.errors);
    return result.exitCode;
}

// A disk that fills up part way through a plain import: the rows of the
// transactions committed before stay stored, the message says how many and
// from which line on nothing is, and the file is sound.
TEST_F(PwkImport, APlainImportThatFailsPartWayKeepsItsCommittedTransactions) {
    const std::string sizes = Path("sizes.pwk") + "\\!T";
    ASSERT_EQ(RunPwk({"create", sizes, "--schema", Path("schema.json")}).exitCode, 0);
    WriteFile(Path("first.csv"), Rows(100, 20000, "row"));
    ASSERT_EQ(RunPwk({"import", sizes, Path("first.csv")}).exitCode, 0);
    const uintmax_t afterFirst = fs::file_size(Path("sizes.pwk"));

    const int rows = 80000;
    WriteFile(Path("rows.csv"), Rows(100, rows, "row"));
    const std::string limit = std::to_string(afterFirst + afterFirst / 2);
    fs::remove(first_);
    ASSERT_EQ(RunPwk({"create", orders_, "--schema", Path("schema.json")}).exitCode, 0);
    EXPECT_EQ(
        RunChild("PwkWithFileSizeLimit", {limit, Path("told.txt"), "import", orders_, Path("rows.csv")}), 1);
    const std::string told = ReadFile(Path("told.txt"));
    const size_t end = told.find(" rows stored, 0 refused; nothing from line ");
    ASSERT_NE(end, std::string::npos) << told;
    const size_t number = told.rfind("pwk import: ", end) + 12;
    const int stored = std::stoi(told.substr(number, end - number));
    EXPECT_TRUE(stored > 0 && stored < rows && stored % 20000 == 0) << told;
    EXPECT_TRUE(Contains(told, "nothing from line " + std::to_string(stored + 2) + " on is stored")) << told;
    // Why, in words, and how to go on.
    EXPECT_TRUE(Contains(told, "the file would grow past the largest size allowed")) << told;
    EXPECT_TRUE(Contains(told, "stored rows 1 to " + std::to_string(stored) + " of " + Path("rows.csv") +
                                   "; run again with --skip " + std::to_string(stored)))
        << told;
    EXPECT_EQ(Count(orders_), std::to_string(stored) + "\n");
    EXPECT_EQ(RunPwk({"check", first_}).exitCode, 0);

    // Beside other processes the rows add their key entries as they come:
    // what was committed is complete, keys and all, for the others to read.
    fs::remove(first_);
    ASSERT_EQ(RunPwk({"create", orders_, "--schema", Path("schema.json")}).exitCode, 0);
    EXPECT_EQ(RunChild("PwkWithFileSizeLimit",
                       {limit, Path("told.txt"), "import", "--shared", orders_, Path("rows.csv")}),
              1);
    const std::string toldShared = ReadFile(Path("told.txt"));
    EXPECT_TRUE(Contains(toldShared, "; run again with --skip 20000")) << toldShared;
    EXPECT_FALSE(Contains(toldShared, "pending")) << toldShared;
    EXPECT_FALSE(Contains(RunPwk({"describe", orders_}).output, "pending"));
    EXPECT_EQ(RunPwk({"count", orders_, "--key", "BY_NAME"}).output, "20000\n");
}
#endif

// A plain import builds every key at its end: a row whose value a unique key
// already holds, from a stored record or an earlier row of the file, is
// refused with its line and field, its record is not kept, and every key is
// complete afterwards, also a unique key that leaves nulls out.
TEST_F(PwkImport, APlainImportBuildsItsKeysAndRefusesTheirDuplicates) {
    WriteFile(Path("nulls.json"), R"({
  "fields": [{"name": "ID", "type": "int32"}, {"name": "NAME", "type": "string", "size": 40},
             {"name": "AGE", "type": "int16"}],
  "keys": [{"name": "BY_NAME", "components": ["NAME"], "unique": true, "exclude_null": true},
           {"name": "BY_ID", "components": ["ID"], "unique": true},
           {"name": "BY_AGE", "components": ["AGE"]}]
})");
    const std::string table = Path("nulls.pwk") + "\\!T";
    ASSERT_EQ(RunPwk({"create", table, "--schema", Path("nulls.json")}).exitCode, 0);
    WriteFile(Path("old.csv"), "ID,NAME,AGE\n1,one,10\n2,two,20\n");
    ASSERT_EQ(RunPwk({"import", table, Path("old.csv")}).exitCode, 0);
    WriteFile(Path("new.csv"),
              "ID,NAME,AGE\n"
              "3,three,30\n"   // line 2: stored
              "1,uno,11\n"     // line 3: the id of a stored record
              "4,,40\n"        // line 4: stored, without a name
              "5,,50\n"        // line 5: stored, without a name
              "6,two,60\n"     // line 6: the name of a stored record
              "7,seven,70\n"   // line 7: stored
              "7,siete,71\n"   // line 8: the id of line 7
              "8,seven,80\n"   // line 9: the name of line 7
              "9,nine,90\n");  // line 10: stored
    const ProgramResult imported = RunPwk({"import", table, Path("new.csv"), "--max-errors", "4"});
    EXPECT_EQ(imported.exitCode, 1);
    for (const char* told :
         {"line 3: ID: the unique key BY_ID already holds this value; the row is not stored",
          "line 6: NAME: the unique key BY_NAME already holds", "line 8: ID: the unique key BY_ID",
          "line 9: NAME: the unique key BY_NAME", "5 rows stored, 4 refused"})
        EXPECT_TRUE(Contains(imported.errors, told)) << told << "\n" << imported.errors;
    EXPECT_FALSE(Contains(imported.errors, "pending")) << imported.errors;
    EXPECT_EQ(RunPwk({"export", table, "--key", "BY_ID"}).output,
              "ID,NAME,AGE\n1,one,10\n2,two,20\n3,three,30\n4,,40\n5,,50\n7,seven,70\n9,nine,90\n");
    EXPECT_EQ(RunPwk({"count", table, "--key", "BY_NAME"}).output, "5\n");
    EXPECT_EQ(RunPwk({"count", table, "--key", "BY_AGE"}).output, "7\n");
    const ProgramResult checked = RunPwk({"check", Path("nulls.pwk")});
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_FALSE(Contains(RunPwk({"describe", table}).output, "pending"));
}

// An import holds the file alone: while another process has it open, even
// only to read, the import is refused and says how to share; with --shared
// it imports beside the other process.
TEST_F(PwkImport, AFileAnotherProcessHasOpenIsImportedOnlyWithShared) {
    WriteFile(Path("rows.csv"), Rows(100, 10, "row"));
    const std::string ready = Path("ready"), release = Path("release");
    ChildProcess reader = StartChild(kHoldTableOpen, {orders_, "64", ready, release});  // 0x40
    ASSERT_TRUE(WaitForPath(ready));
    const std::string before = ReadFile(first_);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"import", orders_, Path("rows.csv")},
          std::vector<std::string>{"import", "--atomic", orders_ + "=" + Path("rows.csv")}}) {
        const ProgramResult refused = RunPwk(args);
        EXPECT_EQ(refused.exitCode, 2) << args[1];
        EXPECT_TRUE(Contains(refused.errors, "another process has the file open")) << refused.errors;
        EXPECT_TRUE(Contains(refused.errors, "--shared")) << refused.errors;
        EXPECT_EQ(ReadFile(first_), before);
    }
    const ProgramResult shared = RunPwk({"import", "--shared", orders_, Path("rows.csv")});
    EXPECT_EQ(shared.exitCode, 0) << shared.errors;
    CreateSignal(release);
    EXPECT_EQ(reader.Wait(), 0);
    EXPECT_EQ(Count(orders_), "15\n");
}

// The rows 100.. with AGE 'x' in row 5 (line 6) and, in row 8 (line 9), the
// id of a stored record, which the key build finds.
std::string RowsWithTwoRefusals() {
    std::string csv = "ID,NAME,AGE\n";
    for (int row = 1; row <= 10; ++row) {
        const int id = row == 8 ? 3 : 99 + row;
        csv += std::to_string(id) + ",name " + std::to_string(row) + "," + (row == 5 ? "x" : "1") + "\n";
    }
    return csv;
}

// What each option does with refused rows: the default stops at the first
// and stores nothing of the transaction that holds it (here the whole file);
// --max-errors allows that many; --rejects stores the rest and writes the
// refused rows with their line and reason; --skip leaves the first rows out.
TEST_F(PwkImport, RefusedRowsUnderEachOption) {
    WriteFile(Path("rows.csv"), RowsWithTwoRefusals());
    const std::string rejects = Path("rejects.csv");
    const std::string bad = "line 6: AGE: 'x' is not a whole number";
    const std::string taken = "line 9: ID: the unique key BY_ID already holds this value";
    struct {
        const char* what;
        std::vector<std::string> options;
        std::string count;
        std::vector<std::string> told;
    } const cases[] = {
        {"the default",
         {},
         "5\n",
         {bad + " from -32768 to 32767; the import stops at the first refused row",
          "nothing of " + Path("rows.csv") + " is stored"}},
        {"one refusal allowed",
         {"--max-errors", "1"},
         "5\n",
         {bad, taken + "; the import stops", "nothing of " + Path("rows.csv") + " is stored"}},
        {"two allowed", {"--max-errors", "2"}, "13\n", {bad, taken, "8 rows stored, 2 refused"}},
        {"a rejects file", {"--rejects", rejects}, "13\n", {bad, taken, "8 rows stored, 2 refused"}},
        {"the first five skipped",
         {"--skip", "5", "--max-errors", "1"},
         "9\n",
         {taken + "; the row is not stored", "4 rows stored, 1 refused"}},
        {"all but the last skipped", {"--skip", "9"}, "6\n", {"1 rows stored, 0 refused"}},
    };
    const std::string base = Path("base.pwk");
    CopyFile(first_, base);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CopyFile(base, first_);
        std::vector<std::string> args = {"import", orders_, Path("rows.csv")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProgramResult imported = RunPwk(args);
        EXPECT_EQ(imported.exitCode, c.count == "6\n" ? 0 : 1) << imported.errors;
        for (const std::string& told : c.told)
            EXPECT_TRUE(Contains(imported.errors, told)) << told << "\n" << imported.errors;
        EXPECT_EQ(Count(orders_), c.count);
        EXPECT_EQ(RunPwk({"check", first_}).exitCode, 0);
        EXPECT_FALSE(Contains(RunPwk({"describe", orders_}).output, "pending"));
    }
    EXPECT_EQ(ReadFile(rejects),
              "LINE,REASON,ID,NAME,AGE\n"
              "6,AGE: 'x' is not a whole number from -32768 to 32767,104,name 5,x\n"
              "9,ID: the unique key BY_ID already holds this value,3,name 8,1\n");
}

// A stop at a refused row keeps the transactions committed before the one
// that holds it, also when the key build finds the row; the message says
// which rows are stored, and a run with --skip goes on from there.
TEST_F(PwkImport, AStopKeepsTheTransactionsBeforeTheRefusedRow) {
    const int rows = 45000;
#if defined(_WIN32)
    const std::vector<int> refusals = {30000};  // each start of a program costs seconds under wine
#else
    const std::vector<int> refusals = {30000, 25000};
#endif
    for (const int refused : refusals) {
        SCOPED_TRACE(refused);
        fs::remove(first_);
        ASSERT_EQ(RunPwk({"create", orders_, "--schema", Path("schema.json")}).exitCode, 0);
        std::string csv = Rows(1, rows, "row");
        // Row `refused` takes the id of row 2 (found by the build) or a bad age.
        const std::string line = std::to_string(refused) + ",row number " + std::to_string(refused) + ",";
        const size_t at = csv.find("\n" + line) + 1;
        csv.replace(at, line.size(),
                    refused == 30000 ? "2,row number " + std::to_string(refused) + "," : line + "x");
        WriteFile(Path("rows.csv"), csv);
        const ProgramResult imported = RunPwk({"import", orders_, Path("rows.csv")});
        EXPECT_EQ(imported.exitCode, 1);
        EXPECT_TRUE(Contains(imported.errors, "line " + std::to_string(refused + 1) + ": "))
            << imported.errors;
        EXPECT_TRUE(Contains(imported.errors, "stored rows 1 to 20000 of " + Path("rows.csv") +
                                                  "; run again with --skip 20000"))
            << imported.errors;
        EXPECT_TRUE(Contains(imported.errors, "nothing from line 20002 on is stored")) << imported.errors;
        EXPECT_EQ(Count(orders_), "20000\n");
        EXPECT_EQ(RunPwk({"check", first_}).exitCode, 0);
        const ProgramResult rest =
            RunPwk({"import", orders_, Path("rows.csv"), "--skip", "20000", "--max-errors", "1"});
        EXPECT_EQ(rest.exitCode, 1) << rest.errors;
        EXPECT_TRUE(Contains(rest.errors, "24999 rows stored, 1 refused")) << rest.errors;
        EXPECT_EQ(Count(orders_), "44999\n");
    }
}

// Of many refused rows the first 20 are printed, then how many more there are.
TEST_F(PwkImport, ManyRefusedRowsArePrintedTwentyAtMost) {
    std::string csv = "ID,NAME,AGE\n";
    for (int row = 1; row <= 40; ++row)
        csv +=
            std::to_string(100 + row) + ",n" + std::to_string(row) + "," + (row % 4 == 0 ? "1" : "x") + "\n";
    WriteFile(Path("rows.csv"), csv);
    const ProgramResult imported = RunPwk({"import", orders_, Path("rows.csv"), "--max-errors", "100"});
    EXPECT_EQ(imported.exitCode, 1);
    size_t printed = 0;
    for (size_t at = 0; (at = imported.errors.find("the row is not stored", at)) != std::string::npos; ++at)
        ++printed;
    EXPECT_EQ(printed, 20u) << imported.errors;
    EXPECT_TRUE(Contains(imported.errors, "line 27: AGE")) << imported.errors;  // the 20th refused row
    EXPECT_FALSE(Contains(imported.errors, "line 28: AGE")) << imported.errors;
    EXPECT_TRUE(Contains(imported.errors, "10 more refused rows are not shown")) << imported.errors;
    EXPECT_TRUE(Contains(imported.errors, "10 rows stored, 30 refused")) << imported.errors;
    EXPECT_EQ(Count(orders_), "15\n");
}

TEST_F(PwkImport, RefusalOptionsThatCannotBeUsed) {
    WriteFile(Path("rows.csv"), Rows(100, 3, "row"));
    struct {
        std::vector<std::string> args;
        const char* message;
    } const cases[] = {
        {{"import", orders_, Path("rows.csv"), "--skip", "-1"}, "--skip takes a number of rows"},
        {{"import", orders_, Path("rows.csv"), "--skip", "two"}, "--skip takes a number of rows"},
        {{"import", orders_, Path("rows.csv"), "--max-errors", "1e3"}, "--max-errors takes a number"},
        {{"import", orders_, Path("rows.csv"), "--rejects", Path("rows.csv")},
         "--rejects names the data file"},
        {{"import", orders_, Path("rows.csv"), "--rejects", first_}, "is the table's own file"},
        {{"import", "--atomic", orders_ + "=" + Path("rows.csv"), "--skip", "1"}, "are for a plain import"},
    };
    const std::vector<std::string> before = OnDisk();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const ProgramResult result = RunPwk(c.args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_TRUE(Contains(result.errors, c.message)) << result.errors;
        EXPECT_EQ(OnDisk(), before);
    }
    EXPECT_EQ(ReadFile(Path("rows.csv")), Rows(100, 3, "row"));
}

#if !defined(_WIN32)
// SIGINT or SIGTERM while the rows go in: the transaction under way is rolled
// back, the message says which rows are stored and how to go on, the exit
// status is 1, and the run it names stores the rest.
TEST_F(PwkImport, AnInterruptedImportSaysHowToGoOn) {
    const int rows = 100000;
    WriteFile(Path("rows.csv"), Rows(100, rows, "row"));
    const std::string base = Path("base.pwk");
    CopyFile(first_, base);
    for (const int sent : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sent);
        CopyFile(base, first_);
        const uintmax_t size = fs::file_size(first_);
        TempDir logs;
        const int devNull = open("/dev/null", O_WRONLY);
        // As a shell starts a command in the foreground: a test run in the
        // background inherits SIGINT ignored, which pwk would keep.
        const pid_t child = StartPwk({"import", orders_, Path("rows.csv")}, devNull, logs.File("err"), [] {
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
        });
        close(devNull);
        // The first commit has reached the file.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (SizeOrZero(first_) <= size && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        kill(child, sent);
        EXPECT_EQ(ExitCodeOf(child), 1);
        ExpectToGoOnAsTold(ReadFile(logs.File("err")), Path("rows.csv"), rows);
    }
}
#else
// The console's Ctrl-C while the rows go in (from standard input, so that it
// comes after the first transaction is stored): as on Linux, the transaction
// under way is rolled back, the message says which rows are stored and how to
// go on, the exit status is 1, and the run it names stores the rest.
TEST_F(PwkImport, ACtrlCOnTheConsoleSaysHowToGoOn) {
    const int rows = 100000;
    const std::string csv = Rows(100, rows, "row");
    WriteFile(Path("rows.csv"), csv);
    // The header and 30000 rows: past the first transaction by more than pwk
    // reads ahead.
    size_t before = 0;
    for (int line = 0; line <= 30000; ++line) before = csv.find('\n', before) + 1;
    const ProgramResult stopped = RunPwkWithCtrlC({"import", orders_, "-"}, CtrlCAt::InputTaken, csv, before);
    EXPECT_EQ(stopped.exitCode, 1) << stopped.errors;
    EXPECT_EQ(stopped.output, "");
    ExpectToGoOnAsTold(stopped.errors, "standard input", rows);
}
#endif

TEST(PwkImportHelp, SaysHowBigItsTransactionsAre) {
    const ProgramResult help = RunPwk({"help", "import"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* text : {"--atomic", "20000 rows or 8 MiB", "nothing is stored in any table", "--skip N",
                             "--max-errors N", "--rejects FILE", "--shared"})
        EXPECT_TRUE(Contains(help.output, text)) << text;
}

}  // namespace
}  // namespace pwk::test
