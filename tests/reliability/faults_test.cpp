// Every write and every flush of each kind of operation failed in turn,
// through the fault plan: record adds, updates and deletes with their keys,
// memos and BLOBs, table create, copy, rename, empty and remove, a key build
// and a transaction over two files. A failure the operation reports leaves
// every entry of the files as it was committed before, byte for byte, and the
// same process then does the operation and ends where the run without faults
// ended; a failure after the commit point is reported as success with that end
// state whole. Each time the check finds every file sound and the process goes
// on adding; then a new process adds and `pwk check` passes.
//
// And a power loss at every write of each kind: a child does the operation
// and stops at its nth write, losing what it had not flushed; a new process
// finds the old committed state or the new one, works on it, and `pwk check`
// passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "file_check.h"
#include "platform/os.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "storage/tree_entry.h"
#include "stress/stress_log.h"
#include "support/child_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "tables/entry_layout.h"
#include "transactions/transactions.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using pwk::os::FaultPlan;
using stress::Layout;
using stress::Row;
using stress::Table;
using Bytes = std::vector<uint8_t>;

constexpr intptr_t kShared = 0x42;  // read-write, others may read and write
constexpr int kBlobMemo = 2;        // DATA, as the BLOB operations number memos
// How much of the work goes through other processes. Each process start
// costs wine a fraction of a second, and a sanitized build a tenth of one
// (its start and exit checks): there the tests take a sample.
struct Sampling {
    bool sampledKindsOnly;         // only the kinds marked sampled
    uint32_t failureStep;          // every nth write and flush is failed
    bool othersAfterEveryFailure;  // else after the last one only
    uint32_t stopStep;             // every nth write is stopped at; 0: the middle one only
};
#if defined(_WIN32)
constexpr Sampling kSampling{true, 2, false, 0};
#elif defined(__SANITIZE_ADDRESS__)
constexpr Sampling kSampling{false, 1, false, 0};
#else
constexpr Sampling kSampling{false, 1, true, 1};
#endif

// What reaches the file of a torn write: its first sector (a shorter write
// reaches nothing, a header's sector is whole).
constexpr uint32_t kTornBytes = 512;

Row MakeRow(int32_t id, const char* name, char fill) {
    Row row;
    row.id = id;
    row.name = name;
    row.name.resize(stress::kNameSize, ' ');
    row.note = std::string(50, fill) + "\xE9t\xE9" + std::string(1, '\0') + "end";
    row.note.resize(stress::kNoteSize, ' ');
    return row;
}

// Every entry of a file's tree, key and value: its committed state. None
// when the file does not exist.
using Entries = std::vector<std::pair<Bytes, Bytes>>;
std::optional<Entries> StateOf(const std::string& path) {
    if (!fs::exists(path)) return std::nullopt;
    Entries entries;
    pwk::PwkFile file;
    if (file.Open(path.c_str(), 0x40, nullptr) != 0) {
        ADD_FAILURE() << "cannot open " << path;
        return entries;
    }
    pwk::FetchRoot(file);
    const uint8_t emptyKey[1] = {};
    for (const pwk::TreeEntry* entry = pwk::FindExact(file, emptyKey, 0); entry != nullptr;
         entry = pwk::NextEntry(file, entry)) {
        entries.emplace_back(Bytes(entry->Key(), entry->Key() + entry->keyLength),
                             Bytes(entry->Value(), entry->Value() + entry->ValueLength()));
    }
    file.EndOperation();
    file.Close();
    return entries;
}

// A state with the number of a transaction mark (key FF) zeroed: each
// transaction takes a number that no control file lists, and a failed one may
// leave its number listed, so the run that follows may take another.
std::optional<Entries> WithoutTransactionNumber(std::optional<Entries> state) {
    if (state) {
        for (auto& [key, value] : *state) {
            if (key == Bytes{0xFF} && value.size() >= 4) std::fill(value.begin(), value.begin() + 4, 0);
        }
    }
    return state;
}

// A state without its key entries and statistics records, which are all that
// the steps of a key build change.
std::optional<Entries> WithoutKeys(std::optional<Entries> state) {
    if (state) {
        std::erase_if(*state, [](const std::pair<Bytes, Bytes>& entry) {
            const Bytes& key = entry.first;
            return key.size() > 4 && key[0] != 0xFF && key[0] != 0xFE &&
                   (key[4] <= pwk::kLastKeyKind || key[4] == pwk::kStatisticsKind);
        });
    }
    return state;
}

// Where two states differ, in a line; empty when they are equal.
std::string Difference(const std::optional<Entries>& seen, const std::optional<Entries>& expected) {
    if (seen == expected) return "";
    if (!seen || !expected) return seen ? "the file exists" : "the file is missing";
    auto hex = [](const Bytes& bytes) {
        std::string text;
        char digits[4];
        for (uint8_t b : bytes) {
            std::snprintf(digits, sizeof digits, "%02x", b);
            text += digits;
        }
        return text;
    };
    const size_t n = std::min(seen->size(), expected->size());
    for (size_t i = 0; i < n; ++i) {
        if ((*seen)[i] != (*expected)[i]) {
            return "entry " + std::to_string(i) + ": key " + hex((*seen)[i].first) + " where " +
                   hex((*expected)[i].first) +
                   ((*seen)[i].first == (*expected)[i].first ? " (its value differs)" : "");
        }
    }
    return std::to_string(seen->size()) + " entries where " + std::to_string(expected->size()) + " were";
}

Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The tables one run of an operation opened, and how the fault is armed just
// before the operation's own call.
struct Context {
    const hv::Driver& driver;
    const Layout& layout;
    std::string f;  // f.pwk: tables S0 (six records) and S1 (three, and two without their keys)
    std::string g;  // g.pwk: table G (two records)
    std::function<void()> arm;
    bool skipCall = false;  // run up to the operation's call only, for the state before it
    std::vector<std::unique_ptr<Table>> tables;
    std::unique_ptr<hv::Transaction> transaction;

    Table& Open(const std::string& name) {
        tables.push_back(std::make_unique<Table>(driver, layout, name));
        EXPECT_EQ(tables.back()->Error(OP_OPEN, {kShared}), 0) << name;
        return *tables.back();
    }
    Table& Declare(const std::string& name) {
        tables.push_back(std::make_unique<Table>(driver, layout, name));
        return *tables.back();
    }
    // Ends the transaction and closes what is open, with no fault armed.
    void End() {
        FaultPlan::Reset();
        if (transaction && transaction->Active()) transaction->Rollback();
        transaction.reset();
        for (auto& table : tables) {
            if (table->File().Block() != nullptr) table->Error(OP_CLOSE);
        }
        tables.clear();
    }
};

// One kind of operation: what it opens and sets up, then its one call,
// with the fault armed right before it.
struct OperationKind {
    const char* what;
    std::function<int32_t(Context&)> run;
    // It commits in steps (a key build, key by key): a failure it reports
    // may leave the steps before it committed, which change only key entries
    // and statistics.
    bool stepped = false;
    // It removes a file's last table: the drop is committed before the file
    // is deleted (another process may have the file open), so a stop between
    // the two leaves the file without tables, which every table sees as the
    // new state.
    bool tableless = false;
    // One of the kinds that the win32 run, where each process start costs
    // wine a fraction of a second, also checks from other processes: those
    // whose files go through the platform's copy, deletion and locks.
    bool sampled = false;
};

// How a failing test names its operation.
void PrintTo(const OperationKind& kind, std::ostream* out) { *out << kind.what; }

int32_t Armed(Context& c, const std::function<int32_t()>& call) {
    if (c.skipCall) return 0;
    c.arm();
    return call();
}

const OperationKind kOperations[] = {
    {"add with keys and memo",
     [](Context& c) {
         Table& t = c.Open(stress::TableName(c.f, 0));
         t.Put(MakeRow(100, "Zed", 'z'));
         return Armed(c, [&] { return t.Error(OP_ADD_RECORD); });
     }},
    {"update of keys and memo",
     [](Context& c) {
         Table& t = c.Open(stress::TableName(c.f, 0));
         t.Put(MakeRow(200, "Yan", 'y'));
         return Armed(c, [&] { return t.Error(OP_UPDATE_BY_NUMBER, {3}); });
     }},
    {"memo write",
     [](Context& c) {
         // Record 5 holds id 3, "Cy": only its memo changes.
         Table& t = c.Open(stress::TableName(c.f, 0));
         t.Put(MakeRow(3, "Cy", 'q'));
         return Armed(c, [&] { return t.Error(OP_UPDATE_BY_NUMBER, {5}); });
     }},
    {"delete with memo and BLOB",
     [](Context& c) {
         Table& t = c.Open(stress::TableName(c.f, 0));
         EXPECT_EQ(t.Error(OP_READ_BY_NUMBER, {2}), 0);
         return Armed(c, [&] { return t.Error(OP_DELETE_RECORD); });
     }},
    {"BLOB write",
     [](Context& c) {
         Table& t = c.Open(stress::TableName(c.f, 0));
         EXPECT_EQ(t.Error(OP_READ_BY_NUMBER, {4}), 0);
         const std::string bytes(5000, '\x5A');
         EXPECT_EQ(t.Error(OP_BLOB_WRITE, {kBlobMemo, 100, 100 + 4999}, {bytes}), 0);
         return Armed(c, [&] { return t.Error(OP_UPDATE_RECORD); });
     }},
    {"create of a table",
     [](Context& c) {
         Table& t = c.Declare(c.f + "\\!NEW");
         return Armed(c, [&] { return t.Error(OP_CREATE); });
     }},
    {.what = "copy into another file",
     .run =
         [](Context& c) {
             Table& t = c.Declare(stress::TableName(c.f, 0));
             return Armed(c, [&] { return t.Error(OP_COPY_FILE, {}, {c.g + "\\!COPY"}); });
         },
     .sampled = true},
    {"rename",
     [](Context& c) {
         Table& t = c.Declare(stress::TableName(c.f, 1));
         return Armed(c, [&] { return t.Error(OP_RENAME, {}, {c.f + "\\!RENAMED"}); });
     }},
    {"empty",
     [](Context& c) {
         Table& t = c.Open(stress::TableName(c.f, 0));
         return Armed(c, [&] { return t.Error(OP_EMPTY_TABLE); });
     }},
    {"remove",
     [](Context& c) {
         Table& t = c.Declare(stress::TableName(c.f, 1));
         return Armed(c, [&] { return t.Error(OP_REMOVE); });
     }},
    {.what = "remove of the last table, and with it the file",
     .run =
         [](Context& c) {
             Table& t = c.Declare(c.g + "\\!G");
             return Armed(c, [&] { return t.Error(OP_REMOVE); });
         },
     .tableless = true,
     .sampled = true},
    {.what = "key build",
     .run =
         [](Context& c) {
             Table& t = c.Open(stress::TableName(c.f, 1));
             return Armed(c, [&] { return t.Error(OP_BUILD_ALL_KEYS); });
         },
     .stepped = true},
    {.what = "transaction over two files",
     .run =
         [](Context& c) {
             Table& s = c.Open(stress::TableName(c.f, 0));
             Table& g = c.Open(c.g + "\\!G");
             c.transaction = std::make_unique<hv::Transaction>();
             EXPECT_EQ(c.transaction->Join(s.File()).error, 0);
             EXPECT_EQ(c.transaction->Join(g.File()).error, 0);
             s.Put(MakeRow(300, "Tx", 't'));
             EXPECT_EQ(s.Error(OP_ADD_RECORD), 0);
             EXPECT_EQ(g.Error(OP_ORDER_RECORDS), 0);
             EXPECT_EQ(g.Error(OP_READ_NEXT), 0);
             g.Put(MakeRow(301, "Tx", 'u'));
             EXPECT_EQ(g.Error(OP_UPDATE_RECORD), 0);
             return Armed(c, [&] { return c.transaction->Commit().error; });
         },
     .sampled = true},
};

// args: a table; adds a record to it and reads it back.
PWK_CHILD(AddOne) {
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 100;
    Layout layout;
    Table table(driver, layout, args[0]);
    if (table.Error(OP_OPEN, {kShared}) != 0) return 101;
    const Row row = MakeRow(900, "Child", 'c');
    table.Put(row);
    if (table.Error(OP_ADD_RECORD) != 0) return 102;
    const uint32_t record = table.Current();
    table.Put(Row{});
    if (table.Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)}) != 0) return 103;
    if (!(table.Get() == row)) return 104;
    return table.Error(OP_CLOSE);
}

// args: f.pwk, g.pwk, the operation's index in kOperations, the write of its
// call to stop at, the FaultStop. Does the operation with every write not yet
// flushed lost at the stop, as a power loss loses it; 0 when it ended
// without the stop (the write numbers did not match the parent's run).
PWK_CHILD(OperationStopped) {
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 100;
    Layout layout;
    const auto nth = static_cast<uint32_t>(std::stoul(args[3]));
    const auto point = static_cast<pwk::os::FaultStop>(std::stoul(args[4]));
    Context context{driver,
                    layout,
                    args[0],
                    args[1],
                    [&] {
                        FaultPlan::Reset();
                        FaultPlan::LoseUnflushedWrites(true);
                        FaultPlan::StopAtWrite(nth, point, kTornBytes);
                    },
                    false,
                    {},
                    {}};
    const int32_t error = kOperations[std::stoul(args[2])].run(context);
    context.End();
    return error == 0 ? 0 : 101;
}

class Faults : public LoadedDriver, public ::testing::WithParamInterface<OperationKind> {
protected:
    void SetUp() override {
        if (kSampling.sampledKindsOnly && !GetParam().sampled) GTEST_SKIP() << "not one of the sampled kinds";
        LoadedDriver::SetUp();
        FaultPlan::Reset();
        const char* names[] = {"Ann", "anna", "Bo", "Cy", "bo", "Dee"};
        for (int t = 0; t < 2; ++t) {
            Table table(Driver(), layout_, stress::TableName(f_, t));
            ASSERT_EQ(table.Error(OP_CREATE), 0);
            ASSERT_EQ(table.Error(OP_OPEN, {kShared}), 0);
            for (int i = 0; i < (t == 0 ? 6 : 3); ++i) {
                table.Put(MakeRow(10 * t + i, names[i], static_cast<char>('a' + i)));
                ASSERT_EQ(table.Error(OP_ADD_RECORD), 0);
                if (i % 2 == 0) {
                    ASSERT_EQ(table.Error(OP_BLOB_WRITE, {kBlobMemo, 0, 2999}, {std::string(3000, 'b')}), 0);
                    ASSERT_EQ(table.Error(OP_UPDATE_RECORD), 0);
                }
            }
            if (t == 1) {
                // Appended without their keys, for the key build.
                for (int i = 0; i < 2; ++i) {
                    table.Put(MakeRow(400 + i, "Built", 'k'));
                    ASSERT_EQ(table.Error(OP_ADD_WITHOUT_KEYS), 0);
                }
            }
            ASSERT_EQ(table.Error(OP_CLOSE), 0);
        }
        Table other(Driver(), layout_, g_ + "\\!G");
        ASSERT_EQ(other.Error(OP_CREATE), 0);
        ASSERT_EQ(other.Error(OP_OPEN, {kShared}), 0);
        for (int i = 0; i < 2; ++i) {
            other.Put(MakeRow(50 + i, names[i], 'g'));
            ASSERT_EQ(other.Error(OP_ADD_RECORD), 0);
        }
        ASSERT_EQ(other.Error(OP_CLOSE), 0);
        fImage_ = ReadBytes(f_);
        gImage_ = ReadBytes(g_);
    }
    void TearDown() override {
        FaultPlan::Reset();
        pwk::StopTransactions();
    }

    // The files as committed before the operation, and nothing else.
    void Restore() {
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
        WriteBytes(f_, fImage_);
        WriteBytes(g_, gImage_);
    }

    // Runs the operation once with `arm` just before its call; its result.
    int32_t Run(const std::function<void()>& arm, bool skipCall = false) {
        Context context{Driver(), layout_, f_, g_, arm, skipCall, {}, {}};
        const int32_t error = GetParam().run(context);
        FaultPlan::Reset();
        context.End();
        return error;
    }

    void ExpectSound(const std::string& what) {
        for (const std::string& path : {f_, g_}) {
            if (!fs::exists(path)) continue;
            const pwk::tool::CheckReport report = pwk::tool::CheckFile(path, nullptr);
            EXPECT_TRUE(report.Sound()) << what << ": " << path;
        }
    }

    // The files as the operation's call finds them (what it opens and does
    // before that call is committed, if anything).
    void TakeStateBefore() {
        Restore();
        ASSERT_EQ(Run([] {}, true), 0);
        oldF_ = StateOf(f_);
        oldG_ = StateOf(g_);
    }

    // A run without faults counts the operation's writes and flushes, and
    // gives the state that it leaves.
    void TakeStateAfter(uint32_t* writes, uint32_t* flushes) {
        Restore();
        Context context{Driver(), layout_, f_, g_, [] { FaultPlan::Reset(); }, false, {}, {}};
        ASSERT_EQ(GetParam().run(context), 0);
        *writes = FaultPlan::Writes();
        *flushes = FaultPlan::Flushes();
        context.End();
        newF_ = StateOf(f_);
        newG_ = StateOf(g_);
        ASSERT_GT(*writes, 0u);
        ASSERT_TRUE(newF_ != oldF_ || newG_ != oldG_) << "the operation changed nothing";
    }

    // Fails the nth write or flush of the operation and checks what it left:
    // a reported failure left every file as committed before, byte for byte,
    // and the operation done again ends where the run without faults ended;
    // a failure after the commit's point of no return (the commit is durable,
    // only its clean-up failed) is no failure of the operation, which must
    // then report success and have left that end state whole. Either way the
    // files are sound and the same process goes on adding; with others, a new
    // process adds too and the tool finds every file sound.
    void FailOne(const std::string& what, const std::function<void()>& fault, bool others) {
        Restore();
        const int32_t error = Run([&] {
            FaultPlan::Reset();
            fault();
        });
        ExpectSound(what);
        if (error != 0) {
            ++reported_;
            const auto seen = [&](const std::optional<Entries>& state) {
                return GetParam().stepped ? WithoutKeys(state) : state;
            };
            EXPECT_EQ(Difference(seen(StateOf(f_)), seen(oldF_)), "")
                << what << ": f.pwk is not as committed";
            EXPECT_EQ(Difference(seen(StateOf(g_)), seen(oldG_)), "")
                << what << ": g.pwk is not as committed";
            EXPECT_EQ(Run([] {}), 0) << what << ": the operation after the failure";
        } else {
            ++absorbed_;
        }
        const char* again = error != 0 ? ": after it was done again" : "";
        EXPECT_EQ(Difference(WithoutTransactionNumber(StateOf(f_)), WithoutTransactionNumber(newF_)), "")
            << what << again;
        EXPECT_EQ(Difference(WithoutTransactionNumber(StateOf(g_)), WithoutTransactionNumber(newG_)), "")
            << what << again;
        Table table(Driver(), layout_, stress::TableName(f_, 0));
        ASSERT_EQ(table.Error(OP_OPEN, {kShared}), 0) << what;
        table.Put(MakeRow(800, "Next", 'n'));
        EXPECT_EQ(table.Error(OP_ADD_RECORD), 0) << what << ": an add after it";
        EXPECT_EQ(table.Error(OP_CLOSE), 0) << what;
        if (others) ExpectUsableByOthers(what);
    }

    // A new process adds to the file, and the tool finds every file sound.
    void ExpectUsableByOthers(const std::string& what) {
        EXPECT_EQ(pwk::test::RunChild("AddOne", {stress::TableName(f_, 0)}), 0) << what;
        for (const std::string& path : {f_, g_}) {
            if (!fs::exists(path)) continue;
            const pwk::test::ProgramResult check =
                pwk::test::RunProgram(pwk::test::ProgramBesideThis("pwk"), {"check", path});
            EXPECT_EQ(check.exitCode, 0) << what << ": " << path << "\n" << check.output << check.errors;
        }
    }

    Layout layout_;
    pwk::test::TempDir dir_;
    std::string f_ = dir_.File("f.pwk");
    std::string g_ = dir_.File("g.pwk");
    Bytes fImage_, gImage_;
    std::optional<Entries> oldF_, oldG_, newF_, newG_;
    int reported_ = 0;  // failures the operation reported
    int absorbed_ = 0;  // failures after the commit point, reported as success
};

TEST_P(Faults, EveryFailedWriteAndFlushLeavesTheCommittedState) {
    ASSERT_NO_FATAL_FAILURE(TakeStateBefore());
    uint32_t writes = 0, flushes = 0;
    ASSERT_NO_FATAL_FAILURE(TakeStateAfter(&writes, &flushes));
    // After every failure a new process works on the files (see kSampling).
    constexpr uint32_t kStep = kSampling.failureStep;
    const auto others = [](bool last) { return kSampling.othersAfterEveryFailure || last; };
    for (uint32_t n = 1; n <= writes; n += kStep) {
        FailOne(
            "write " + std::to_string(n), [n] { FaultPlan::FailWrite(n, pwk::os::kErrorDiskFull); },
            others(false));
        if (HasFatalFailure()) return;
    }
    for (uint32_t n = 1; n <= flushes; n += kStep) {
        FailOne(
            "flush " + std::to_string(n), [n] { FaultPlan::FailFlush(n, pwk::os::kErrorIoDevice); },
            others(n + kStep > flushes));
        if (HasFatalFailure()) return;
    }
    std::printf(
        "[ figures  ] %s: of %u writes and %u flushes, %d failed in turn: %d reported, %d after the "
        "commit point\n",
        GetParam().what, writes, flushes, reported_ + absorbed_, reported_, absorbed_);
    // The writes and flushes up to the commit point come first: failing any
    // of them fails the operation.
    EXPECT_GE(reported_, 2);
}

// A power loss at every write of the operation: a child does it, losing
// every write not yet flushed when it stops before, after or in the middle
// of its nth write. A new process then finds each file as committed before
// or as the operation leaves it, entry by entry, both files on the same side
// (a transaction is never half applied); it adds to the files and the tool
// finds them sound.
TEST_P(Faults, APowerLossAtEveryWriteLeavesTheOldStateOrTheNew) {
    ASSERT_NO_FATAL_FAILURE(TakeStateBefore());
    uint32_t writes = 0, flushes = 0;
    ASSERT_NO_FATAL_FAILURE(TakeStateAfter(&writes, &flushes));
    const auto index = std::find_if(std::begin(kOperations), std::end(kOperations),
                                    [&](const OperationKind& kind) {
                                        return std::strcmp(kind.what, GetParam().what) == 0;
                                    }) -
                       std::begin(kOperations);
    // The recovery here decides a pending transaction by its control files,
    // as the driver's does (TearDown removes the check).
    pwk::StartTransactions();
    // A key build commits key by key: a stop may leave some keys built.
    const auto normal = [&](const std::optional<Entries>& state) {
        return WithoutTransactionNumber(GetParam().stepped ? WithoutKeys(state) : state);
    };
    // What the new process's add makes of each state: the repair that its
    // write runs keeps every entry of the state that it found.
    Restore();
    ASSERT_EQ(Run([] {}, true), 0);
    ASSERT_EQ(pwk::test::RunChild("AddOne", {stress::TableName(f_, 0)}), 0) << "the add to the old state";
    const auto oldAdded = normal(StateOf(f_));
    Restore();
    ASSERT_EQ(Run([] {}), 0);
    ASSERT_EQ(pwk::test::RunChild("AddOne", {stress::TableName(f_, 0)}), 0) << "the add to the new state";
    const auto newAdded = normal(StateOf(f_));
    int oldState = 0, newState = 0, keysBuilt = 0;
    const pwk::os::FaultStop points[] = {pwk::os::FaultStop::Before, pwk::os::FaultStop::After,
                                         pwk::os::FaultStop::Torn};
    // Each write is stopped at one point, the three taking turns; with
    // PWK_CRASH_ALL_POINTS=1 at all three. Fewer writes where kSampling says.
    const char* allPoints = std::getenv("PWK_CRASH_ALL_POINTS");
    const bool everyPoint = allPoints != nullptr && std::strcmp(allPoints, "1") == 0;
    const uint32_t step = std::max(kSampling.stopStep, 1u);
    const uint32_t first = kSampling.stopStep == 0 ? (writes + 1) / 2 : 1;
    const uint32_t last = kSampling.stopStep == 0 ? first : writes;
    for (uint32_t n = first; n <= last; n += step) {
        for (const pwk::os::FaultStop point : points) {
            if (!everyPoint && point != points[(n + index) % 3]) continue;
            const std::string what = "stopped at write " + std::to_string(n) + " (" +
                                     (point == pwk::os::FaultStop::Before  ? "before"
                                      : point == pwk::os::FaultStop::After ? "after"
                                                                           : "torn") +
                                     ")";
            Restore();
            ASSERT_EQ(
                pwk::test::RunChild("OperationStopped", {f_, g_, std::to_string(index), std::to_string(n),
                                                         std::to_string(static_cast<uint32_t>(point))}),
                pwk::os::kFaultStopExitCode)
                << what;
            const auto f = StateOf(f_);
            const auto g = StateOf(g_);
            const auto isNew = [&](const std::optional<Entries>& seen,
                                   const std::optional<Entries>& expected) {
                return WithoutTransactionNumber(seen) == WithoutTransactionNumber(expected) ||
                       (GetParam().tableless && !expected && seen &&
                        std::none_of(seen->begin(), seen->end(), [](const auto& entry) {
                            return !entry.first.empty() && entry.first[0] == pwk::kTableNameByte;
                        }));
            };
            const std::optional<Entries>* added = nullptr;
            if (isNew(f, newF_) && isNew(g, newG_)) {
                ++newState;
                added = &newAdded;
            } else if (normal(f) == normal(oldF_) && normal(g) == normal(oldG_)) {
                ++oldState;
                if (f != oldF_) ++keysBuilt;
                added = &oldAdded;
            } else {
                ADD_FAILURE() << what << ": neither the old state nor the new; f.pwk against the old: "
                              << Difference(f, oldF_) << "; against the new: " << Difference(f, newF_)
                              << "; g.pwk against the old: " << Difference(g, oldG_)
                              << "; against the new: " << Difference(g, newG_);
            }
            ExpectUsableByOthers(what);
            if (added != nullptr) {
                EXPECT_EQ(Difference(normal(StateOf(f_)), *added), "") << what << ": f.pwk after the add";
            }
        }
    }
    std::printf(
        "[ figures  ] %s: stopped %d times: %d found the old state (%d with some keys built), %d the new\n",
        GetParam().what, oldState + newState, oldState, keysBuilt, newState);
    if (step == 1 && first < last) {
        // The commit point lies between the first write and the last.
        EXPECT_GT(oldState, 0);
        EXPECT_GT(newState, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, Faults, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<OperationKind>& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p != '\0'; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

}  // namespace
}  // namespace reliability
