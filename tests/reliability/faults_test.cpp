// Every write and every flush of each kind of operation failed in turn,
// through the fault plan: record adds, updates and deletes with their keys,
// memos and BLOBs, table create, copy, rename, empty and remove, a key build
// and a transaction over two files. A failure the operation reports leaves
// every entry of the files as it was committed before, byte for byte, and the
// same process then does the operation and ends where the run without faults
// ended; a failure after the commit point is reported as success with that end
// state whole. Each time the check finds every file sound and the process goes
// on adding; after the last, a new process adds and `pwk check` passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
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
    {"copy into another file",
     [](Context& c) {
         Table& t = c.Declare(stress::TableName(c.f, 0));
         return Armed(c, [&] { return t.Error(OP_COPY_FILE, {}, {c.g + "\\!COPY"}); });
     }},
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
    {"remove of the last table, and with it the file",
     [](Context& c) {
         Table& t = c.Declare(c.g + "\\!G");
         return Armed(c, [&] { return t.Error(OP_REMOVE); });
     }},
    {"key build",
     [](Context& c) {
         Table& t = c.Open(stress::TableName(c.f, 1));
         return Armed(c, [&] { return t.Error(OP_BUILD_ALL_KEYS); });
     },
     true},
    {"transaction over two files",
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
     }},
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

class Faults : public LoadedDriver, public ::testing::WithParamInterface<OperationKind> {
protected:
    void SetUp() override {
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
    void TearDown() override { FaultPlan::Reset(); }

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

    // Fails the nth write or flush of the operation and checks what it left:
    // a reported failure left every file as committed before, byte for byte,
    // and the operation done again ends where the run without faults ended;
    // a failure after the commit's point of no return (the commit is durable,
    // only its clean-up failed) is no failure of the operation, which must
    // then report success and have left that end state whole. Either way the
    // files are sound and the same process goes on adding.
    void FailOne(const std::string& what, const std::function<void()>& fault) {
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
    // A run without faults counts the operation's writes and flushes, and
    // gives the state that it leaves.
    Restore();
    uint32_t writes = 0, flushes = 0;
    {
        Context context{Driver(), layout_, f_, g_, [] { FaultPlan::Reset(); }, false, {}, {}};
        ASSERT_EQ(GetParam().run(context), 0);
        writes = FaultPlan::Writes();
        flushes = FaultPlan::Flushes();
        context.End();
    }
    newF_ = StateOf(f_);
    newG_ = StateOf(g_);
    ASSERT_GT(writes, 0u);
    ASSERT_TRUE(newF_ != oldF_ || newG_ != oldG_) << "the operation changed nothing";
    for (uint32_t n = 1; n <= writes; ++n) {
        FailOne("write " + std::to_string(n), [n] { FaultPlan::FailWrite(n, pwk::os::kErrorDiskFull); });
        if (HasFatalFailure()) return;
    }
    for (uint32_t n = 1; n <= flushes; ++n) {
        FailOne("flush " + std::to_string(n), [n] { FaultPlan::FailFlush(n, pwk::os::kErrorIoDevice); });
        if (HasFatalFailure()) return;
    }
    std::printf(
        "[ figures  ] %s: %u writes and %u flushes failed in turn: %d reported, %d after the commit "
        "point\n",
        GetParam().what, writes, flushes, reported_, absorbed_);
    // The writes and flushes up to the commit point come first: failing any
    // of them fails the operation.
    EXPECT_GE(reported_, 2);
    // After the last failure the file is left as the operation that followed
    // it made it: another process works on it, and the tool finds it sound.
    ExpectUsableByOthers("after the last failure");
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
