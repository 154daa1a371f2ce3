// The multi-file commit and its recovery check on files opened directly: the
// decision table with real control files, the errors of a commit, the limits
// of a transaction, and a commit stopped at every one of its writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os.h"
#include "storage/coding.h"
#include "storage/page_format.h"
#include "storage/savepoint.h"
#include "storage_engine/engine_support.h"
#include "support/child_process.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "transactions/support.h"
#include "transactions/transactions.h"

namespace transactions_test {
namespace {

namespace fs = std::filesystem;
using engine_test::B;
using engine_test::Bytes;
using engine_test::Find;
using engine_test::InternalErrorOf;
using engine_test::Model;
using engine_test::Put;
using engine_test::ReadAll;
using pwk::PendingCommitDecision;
using pwk::PwkFile;
using pwk::os::FaultPlan;
using pwk::os::FaultStop;
using pwk::test::TempDir;

// Direct opens, read and write, others may read and write.
constexpr uint32_t kShared = 0x102;
const Bytes kMarkKey = {0xFF};
#if defined(_WIN32)
constexpr char kSep = '\\';
constexpr uint32_t kErrorMissingDirectory = pwk::os::kErrorPathNotFound;
#else
constexpr char kSep = '/';
// Linux does not tell a missing directory from a missing file.
constexpr uint32_t kErrorMissingDirectory = pwk::os::kErrorFileNotFound;
#endif

Bytes Number(uint32_t number) {
    Bytes bytes(4);
    pwk::StoreLE32(bytes.data(), number);
    return bytes;
}

// A mark's value: the number, then each name with its NUL.
Bytes MarkValue(uint32_t number, const std::vector<std::string>& names) {
    Bytes value = Number(number);
    for (const std::string& name : names) {
        value.insert(value.end(), name.begin(), name.end());
        value.push_back(0);
    }
    return value;
}

// Stores the entries in the file and commits them.
void WriteEntries(const std::string& path, const Model& entries) {
    PwkFile file;
    ASSERT_EQ(file.Open(path.c_str(), kShared, nullptr), 0u) << path;
    file.EnterWriteMode();
    for (const auto& [key, value] : entries) Put(file, key, value);
    ASSERT_EQ(file.EndOperation(), 0u);
    file.Close();
}

// A control file that lists the numbers.
void WriteControlFile(const std::string& path, const std::vector<uint32_t>& numbers) {
    Model entries;
    for (uint32_t number : numbers) entries[Number(number)] = {};
    WriteEntries(path, entries);
}

// Every entry of the file but its mark, read in write mode: a pending commit
// is recovered on disk first.
Model ReadInWriteMode(const std::string& path) {
    PwkFile file;
    EXPECT_EQ(file.Open(path.c_str(), kShared, nullptr), 0u) << path;
    file.EnterWriteMode();
    Model model = ReadAll(file);
    model.erase(kMarkKey);
    file.EndOperation();
    file.Close();
    return model;
}

bool Marked(const std::string& path) {
    const Bytes bytes = engine_test::ReadFileBytes(path);
    return bytes.size() >= 14 && pwk::LoadLE32(bytes.data() + 6) != pwk::LoadLE32(bytes.data() + 10);
}

// Leaves the file as a commit that stopped after its first phase leaves it:
// the changes and the mark complete in its shadow area, its header marked.
void LeavePendingCommit(const std::string& path, const Model& changes, const Bytes* mark) {
    auto file = std::make_unique<PwkFile>();
    ASSERT_EQ(file->Open(path.c_str(), kShared, nullptr), 0u);
    file->EnterWriteMode();
    for (const auto& [key, value] : changes) Put(*file, key, value);
    if (mark != nullptr) Put(*file, kMarkKey, *mark);
    ASSERT_EQ(pwk::PrepareCommit(*file), 0u);
    file.reset();  // its handle closes, as the process's would
    ASSERT_TRUE(Marked(path));
}

class TransactionsEngine : public ::testing::Test {
protected:
    void SetUp() override {
        FaultPlan::Reset();
        pwk::StartTransactions();
    }
    void TearDown() override {
        pwk::StopTransactions();
        FaultPlan::Reset();
    }

    // Opens a file for the transaction: in write mode, joined.
    PwkFile& Joined(const std::string& path) {
        files_.push_back(std::make_unique<PwkFile>());
        PwkFile& file = *files_.back();
        EXPECT_EQ(file.Open(path.c_str(), kShared, nullptr), 0u) << path;
        file.EnterWriteMode();
        pwk::JoinTransaction(file);
        return file;
    }
    void CloseAll() {
        for (auto& file : files_) file->Close();
        files_.clear();
    }

    TempDir dirA_;
    TempDir dirB_;
    std::vector<std::unique_ptr<PwkFile>> files_;
};

const Model kOld = {{B("k1"), B("old")}, {B("k2"), B("old")}};
const Model kNew = {{B("k1"), B("new")}, {B("k2"), B("new")}};

// ------------------------------------------------------------------ decision table

TEST_F(TransactionsEngine, DecisionTableRowByRow) {
    enum class Tcf { kNone, kListing, kOther, kNotPinewick };
    struct Case {
        const char* what;
        bool mark;
        // The mark's names; "A" and "B" stand for a control file in the data
        // file's directory and in the other one.
        std::vector<std::string> names;
        Tcf tcfA;
        Tcf tcfB;
        bool forward;
        size_t markLength = SIZE_MAX;  // the mark's value cut to this length
    };
    const std::string kDefault = pwk::kDefaultTcfName;
    const std::vector<Case> cases = {
        {"no mark", false, {}, Tcf::kListing, Tcf::kNone, true},
        {"default name, control file missing", true, {kDefault}, Tcf::kNone, Tcf::kListing, false},
        {"default name, number listed", true, {kDefault}, Tcf::kListing, Tcf::kNone, false},
        {"default name, number not listed", true, {kDefault}, Tcf::kOther, Tcf::kListing, true},
        {"default name, not a Pinewick file", true, {kDefault}, Tcf::kNotPinewick, Tcf::kNone, false},
        {"explicit name, number listed", true, {"B"}, Tcf::kOther, Tcf::kListing, false},
        {"explicit name, number not listed", true, {"B"}, Tcf::kListing, Tcf::kOther, true},
        {"default name in other letter case", true, {"C:\\PINEWICK.tcf"}, Tcf::kOther, Tcf::kOther, false},
        {"several control files, none lists", true, {kDefault, "A", "B"}, Tcf::kOther, Tcf::kOther, true},
        {"several, the second lists", true, {kDefault, "A", "B"}, Tcf::kOther, Tcf::kListing, false},
        {"several, the second missing", true, {kDefault, "A", "B"}, Tcf::kOther, Tcf::kNone, false},
        {"one control file after the name", true, {kDefault, "B"}, Tcf::kOther, Tcf::kListing, false},
        {"a mark without a name", true, {kDefault}, Tcf::kOther, Tcf::kNone, false, 4},
        {"a mark too short for its number", true, {kDefault}, Tcf::kOther, Tcf::kNone, false, 2},
    };
    constexpr uint32_t kNumber = 4711;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dirA;
        TempDir dirB;
        const std::string data = dirA.File("data.pwk");
        const std::string tcfA = dirA.File("pinewick.tcf");
        const std::string tcfB = dirB.File("pinewick.tcf");
        for (const auto& [path, kind] : {std::pair{tcfA, c.tcfA}, std::pair{tcfB, c.tcfB}}) {
            if (kind == Tcf::kListing) WriteControlFile(path, {kNumber - 1, kNumber});
            if (kind == Tcf::kOther) WriteControlFile(path, {kNumber - 1});
            if (kind == Tcf::kNotPinewick) std::ofstream(path, std::ios::binary) << std::string(1024, 'x');
        }
        std::vector<std::string> names;
        for (const std::string& name : c.names)
            names.push_back(name == "A" ? tcfA : name == "B" ? tcfB : name);
        WriteEntries(data, kOld);
        Bytes mark = MarkValue(kNumber, names);
        mark.resize(std::min(mark.size(), c.markLength));
        LeavePendingCommit(data, kNew, c.mark ? &mark : nullptr);

        const Model expected = c.forward ? kNew : kOld;
        {
            // A reader decides the same and writes nothing.
            PwkFile reader;
            ASSERT_EQ(reader.Open(data.c_str(), kShared, nullptr), 0u);
            Model seen = ReadAll(reader);
            seen.erase(kMarkKey);
            EXPECT_EQ(seen, expected);
            reader.Close();
            EXPECT_TRUE(Marked(data));
        }
        EXPECT_EQ(ReadInWriteMode(data), expected);
        EXPECT_FALSE(Marked(data)) << "the writer repairs the file";
    }
}

// A control file that another process holds so that it cannot be opened
// leaves the decision open: the open fails with the sharing violation and
// nothing changes on disk, until the control file can be read.
TEST_F(TransactionsEngine, AControlFileHeldExclusivelyLeavesThePendingCommitUndecided) {
    const std::string data = dirA_.File("data.pwk");
    const std::string tcf = dirA_.File("pinewick.tcf");
    WriteControlFile(tcf, {1});
    WriteEntries(data, kOld);
    const Bytes mark = MarkValue(2, {pwk::kDefaultTcfName});
    LeavePendingCommit(data, kNew, &mark);
    const Bytes before = engine_test::ReadFileBytes(data);
    {
        PwkFile holder;
        ASSERT_EQ(holder.Open(tcf.c_str(), 0x112, nullptr), 0u);
        PwkFile file;
        EXPECT_EQ(file.Open(data.c_str(), kShared, nullptr), pwk::kErrorUndecidedCommit);
        EXPECT_EQ(engine_test::ReadFileBytes(data), before);
        holder.Close();
    }
    EXPECT_EQ(ReadInWriteMode(data), kNew);
}

// ------------------------------------------------------------------ commits and their errors

TEST_F(TransactionsEngine, ATransactionNumberInUseIsPassedOver) {
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    std::vector<uint32_t> taken;
    for (uint32_t n = now; n < now + 30; ++n) taken.push_back(n);
    WriteControlFile(dirA_.File("pinewick.tcf"), taken);
    Put(Joined(dirA_.File("a.pwk")), B("k"), B("a"));
    Put(Joined(dirB_.File("b.pwk")), B("k"), B("b"));
    ASSERT_EQ(pwk::CommitTransaction(), 0u);
    CloseAll();
    PwkFile a;
    ASSERT_EQ(a.Open(dirA_.File("a.pwk").c_str(), kShared, nullptr), 0u);
    const pwk::TreeEntry* mark = Find(a, kMarkKey);
    ASSERT_NE(mark, nullptr);
    EXPECT_GE(pwk::LoadLE32(mark->Value()), now + 30);
    a.Close();
    EXPECT_EQ(ReadInWriteMode(dirA_.File("pinewick.tcf")).size(), taken.size()) << "the taken numbers stay";
}

// A commit whose control file cannot be used writes no data file: each of
// these fails before the first phase, and every joined file drops its changes.
TEST_F(TransactionsEngine, AControlFileThatCannotBeUsedFailsTheCommitBeforeAnyDataFile) {
    struct Case {
        const char* what;
        uint32_t error;
    };
    const std::string tcfA = dirA_.File("pinewick.tcf");
    const std::vector<Case> cases = {
        {"not a Pinewick file", 36},
        {"in a missing directory", kErrorMissingDirectory},
        {"held exclusively", pwk::os::kErrorAccessDenied},
    };
    WriteEntries(dirA_.File("a.pwk"), kOld);
    WriteEntries(dirB_.File("b.pwk"), kOld);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes beforeA = engine_test::ReadFileBytes(dirA_.File("a.pwk"));
        PwkFile holder;
        if (c.error == 36) std::ofstream(tcfA, std::ios::binary) << std::string(1024, 'x');
        if (c.error == kErrorMissingDirectory) {
            std::free(pwk::Transactions().explicitTcfName);
            pwk::Transactions().explicitTcfName = strdup((dirB_.File("missing") + kSep + "t.tcf").c_str());
        }
        if (c.error == pwk::os::kErrorAccessDenied) {
            WriteControlFile(tcfA, {});
            ASSERT_EQ(holder.Open(tcfA.c_str(), 0x112, nullptr), 0u);
        }
        for (const char* leaf : {"a.pwk", "b.pwk"}) {
            const TempDir& dir = leaf[0] == 'a' ? dirA_ : dirB_;
            PwkFile& file = Joined(dir.File(leaf));
            for (const auto& [key, value] : kNew) Put(file, key, value);
        }
        EXPECT_EQ(pwk::CommitTransaction(), c.error);
        EXPECT_EQ(ReadAll(*files_[0]), kOld) << "the changes are dropped";
        CloseAll();
        holder.Close();
        std::free(pwk::Transactions().explicitTcfName);
        pwk::Transactions().explicitTcfName = nullptr;
        fs::remove(tcfA);
        EXPECT_EQ(engine_test::ReadFileBytes(dirA_.File("a.pwk")), beforeA);
        EXPECT_EQ(ReadInWriteMode(dirB_.File("b.pwk")), kOld);
    }
}

// ------------------------------------------------------------------ crashes

// The files of a crash scenario, in two directories A and B, and whether the
// commit uses an explicit control file (in A) instead of the default ones.
struct Scenario {
    const char* what;
    std::vector<std::string> files;  // "A/x.pwk": a leaf in directory A or B
    bool explicitTcf;
};

const std::vector<Scenario>& Scenarios() {
    static const std::vector<Scenario> scenarios = {
        {"two files in two directories", {"A/x.pwk", "B/z.pwk"}, false},
        {"three files in two directories", {"A/x.pwk", "A/y.pwk", "B/z.pwk"}, false},
        {"two files with an explicit control file", {"A/x.pwk", "B/z.pwk"}, true},
    };
    return scenarios;
}

std::string PathIn(const std::string& dirA, const std::string& dirB, const std::string& file) {
    return (file[0] == 'A' ? dirA : dirB) + kSep + file.substr(2);
}

// Enough entries that the commit shadows pages of the old data and writes new
// ones; the new state changes, removes and adds entries.
Model OldState(const std::string& file) {
    Model model;
    for (int i = 0; i < 60; ++i) model[B("r" + std::to_string(100 + i))] = B(file + std::string(90, 'o'));
    return model;
}

Model NewState(const std::string& file) {
    Model model = OldState(file);
    for (int i = 0; i < 60; i += 3) model[B("r" + std::to_string(100 + i))] = B(file + std::string(120, 'n'));
    for (int i = 1; i < 60; i += 7) model.erase(B("r" + std::to_string(100 + i)));
    for (int i = 0; i < 40; ++i) model[B("s" + std::to_string(i))] = B(std::string(70, 'a'));
    return model;
}

void WriteOldStates(const Scenario& scenario, const std::string& dirA, const std::string& dirB) {
    for (const std::string& leaf : scenario.files) WriteEntries(PathIn(dirA, dirB, leaf), OldState(leaf));
}

// Joins every file of the scenario, changes it to its new state and commits,
// with the fault plan armed by `arm` for the commit's writes.
// With `relative`, the commit runs in directory A and names every file and
// the explicit control file relative to it.
struct InFolder {
    explicit InFolder(const std::string& folder) : before(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before); }
    fs::path before;
};

uint32_t RunScenarioCommit(
    const Scenario& scenario, const std::string& dirA, const std::string& dirB,
    const std::function<void()>& arm = [] {}, bool relative = false) {
    std::unique_ptr<InFolder> inA = relative ? std::make_unique<InFolder>(dirA) : nullptr;
    const std::string nameA = relative ? std::string(".") : dirA;
    const std::string nameB = relative ? fs::relative(dirB, dirA).string() : dirB;
    pwk::TransactionState& state = pwk::Transactions();
    std::free(state.explicitTcfName);
    state.explicitTcfName = !scenario.explicitTcf ? nullptr
                            : relative            ? strdup("explicit.tcf")
                                                  : strdup((dirA + kSep + "explicit.tcf").c_str());
    std::vector<std::unique_ptr<PwkFile>> files;
    for (const std::string& leaf : scenario.files) {
        files.push_back(std::make_unique<PwkFile>());
        PwkFile& file = *files.back();
        if (file.Open(PathIn(nameA, nameB, leaf).c_str(), kShared, nullptr) != 0) return 1000;
        file.EnterWriteMode();
        pwk::JoinTransaction(file);
        const Model after = NewState(leaf);
        for (const auto& [key, value] : OldState(leaf)) {
            if (after.count(key) == 0) engine_test::Erase(file, key);
        }
        for (const auto& [key, value] : after) Put(file, key, value);
    }
    FaultPlan::Reset();
    arm();
    const uint32_t result = pwk::CommitTransaction();
    for (auto& file : files) file->Close();
    return result;
}

// args: scenario index, directory A, directory B, the write to stop at, the
// FaultStop.
PWK_CHILD(CommitStoppedAtWrite) {
    pwk::StartTransactions();
    const auto stopAt = static_cast<uint32_t>(std::stoul(args[3]));
    const auto point = static_cast<FaultStop>(std::stoul(args[4]));
    const uint32_t result = RunScenarioCommit(Scenarios().at(std::stoul(args[0])), args[1], args[2], [&] {
        FaultPlan::LoseUnflushedWrites(true);
        FaultPlan::StopAtWrite(stopAt, point, 512);
    });
    return result == 0 ? 0 : 100;
}

// The writes of the scenario's commit, counted in a run that is not stopped;
// that run leaves every file new.
uint32_t WritesOfCommit(const Scenario& scenario) {
    TempDir dirA;
    TempDir dirB;
    WriteOldStates(scenario, dirA.path(), dirB.path());
    EXPECT_EQ(RunScenarioCommit(scenario, dirA.path(), dirB.path()), 0u);
    const uint32_t writes = FaultPlan::Writes();
    FaultPlan::Reset();
    for (const std::string& leaf : scenario.files) {
        EXPECT_EQ(ReadInWriteMode(PathIn(dirA.path(), dirB.path(), leaf)), NewState(leaf));
    }
    return writes;
}

// One stopped commit: its directories, its child, what it was stopped at.
struct StoppedCommit {
    TempDir dirA;
    TempDir dirB;
    uint32_t stopAt = 0;
    FaultStop point = FaultStop::Before;
    pwk::test::ChildProcess child;
};

// Every file opened in write mode holds the old state, or every one the new.
void ExpectAllOldOrAllNew(const Scenario& scenario, const StoppedCommit& run) {
    int oldFiles = 0;
    int newFiles = 0;
    for (const std::string& leaf : scenario.files) {
        const Model seen = ReadInWriteMode(PathIn(run.dirA.path(), run.dirB.path(), leaf));
        if (seen == OldState(leaf)) {
            ++oldFiles;
        } else if (seen == NewState(leaf)) {
            ++newFiles;
        } else {
            ADD_FAILURE() << leaf << " holds neither state";
        }
    }
    EXPECT_TRUE(oldFiles == 0 || newFiles == 0) << oldFiles << " old, " << newFiles << " new";
}

// Stops the commit at every write, before it, after it and torn, and opens
// every file in a new process: all old or all new, never a mix. (A sample on
// win32, where each process costs seconds.)
TEST_F(TransactionsEngine, ACommitStoppedAtAnyWriteLeavesAllFilesOldOrAllNew) {
    for (size_t s = 0; s < Scenarios().size(); ++s) {
        const Scenario& scenario = Scenarios()[s];
        SCOPED_TRACE(scenario.what);
        const uint32_t writes = WritesOfCommit(scenario);
        ASSERT_GT(writes, 10u);
        std::vector<std::pair<uint32_t, FaultStop>> stops;
        for (uint32_t n = 1; n <= writes; ++n) {
#if defined(_WIN32)
            if (s != 0 || (n % 7 != 3 && n != writes)) continue;
#endif
            for (FaultStop point : {FaultStop::Before, FaultStop::After, FaultStop::Torn})
                stops.push_back({n, point});
        }
        // A few children at a time, each on files of its own.
        constexpr size_t kAtOnce = 6;
        for (size_t first = 0; first < stops.size(); first += kAtOnce) {
            std::vector<std::unique_ptr<StoppedCommit>> runs;
            for (size_t i = first; i < std::min(stops.size(), first + kAtOnce); ++i) {
                auto run = std::make_unique<StoppedCommit>();
                run->stopAt = stops[i].first;
                run->point = stops[i].second;
                WriteOldStates(scenario, run->dirA.path(), run->dirB.path());
                run->child = pwk::test::StartChild(
                    "CommitStoppedAtWrite",
                    {std::to_string(s), run->dirA.path(), run->dirB.path(), std::to_string(run->stopAt),
                     std::to_string(static_cast<uint32_t>(run->point))});
                runs.push_back(std::move(run));
            }
            for (auto& run : runs) {
                SCOPED_TRACE("stopped at write " + std::to_string(run->stopAt) + " of " +
                             std::to_string(writes) + ", point " +
                             std::to_string(static_cast<uint32_t>(run->point)));
                ASSERT_EQ(run->child.Wait(), pwk::os::kFaultStopExitCode);
                ExpectAllOldOrAllNew(scenario, *run);
            }
        }
    }
}

// A write that fails anywhere in the commit: a failure before the commit
// point is reported and leaves every file old; one after it is not, and every
// file ends new. Either way never a mix, also when every later write fails too
// (the marks of prepared files may then stay, with the number listed).
TEST_F(TransactionsEngine, AWriteThatFailsAnywhereInTheCommitNeverMixesTheFiles) {
    const Scenario& scenario = Scenarios()[0];
    const uint32_t writes = WritesOfCommit(scenario);
    for (bool andLater : {false, true}) {
        for (uint32_t n = 1; n <= writes; ++n) {
            SCOPED_TRACE("write " + std::to_string(n) + (andLater ? " and every later one" : "") + " fails");
            StoppedCommit run;
            WriteOldStates(scenario, run.dirA.path(), run.dirB.path());
            const uint32_t result = RunScenarioCommit(scenario, run.dirA.path(), run.dirB.path(), [&] {
                FaultPlan::FailWrite(n, pwk::os::kErrorDiskFull, andLater);
            });
            FaultPlan::Reset();
            if (result != 0 && !andLater) {
                // One failed write: the commit gave up every shadow area, and
                // only the control file whose removal failed keeps the number.
                size_t listed = 0;
                for (const char* tcf : {"A/pinewick.tcf", "B/pinewick.tcf"}) {
                    const std::string path = PathIn(run.dirA.path(), run.dirB.path(), tcf);
                    if (fs::exists(path)) listed += ListedNumbers(path).size();
                }
                EXPECT_LE(listed, 1u);
                for (const std::string& leaf : scenario.files) {
                    EXPECT_FALSE(Marked(PathIn(run.dirA.path(), run.dirB.path(), leaf))) << leaf;
                }
            }
            ExpectAllOldOrAllNew(scenario, run);
            if (result != 0) {
                for (const std::string& leaf : scenario.files) {
                    EXPECT_EQ(ReadInWriteMode(PathIn(run.dirA.path(), run.dirB.path(), leaf)),
                              OldState(leaf));
                }
            }
        }
    }
}

// args: scenario index, directory A, directory B, the write that fails, the
// flush that fails. Commits with both failures armed and unflushed writes kept
// undoable, then stops as a power loss would: what no flush made durable is
// lost.
PWK_CHILD(CommitFailingAWriteAndAFlushThenStopped) {
    pwk::StartTransactions();
    const auto write = static_cast<uint32_t>(std::stoul(args[3]));
    const auto flush = static_cast<uint32_t>(std::stoul(args[4]));
    const uint32_t result = RunScenarioCommit(Scenarios().at(std::stoul(args[0])), args[1], args[2], [&] {
        FaultPlan::LoseUnflushedWrites(true);
        FaultPlan::FailWrite(write, pwk::os::kErrorDiskFull);
        FaultPlan::FailFlush(flush, pwk::os::kErrorIoDevice);
    });
    if (result == 0) return 100;
    // The next write stops; one armed to fail that the commit did not reach
    // fails first.
    const uint32_t done = FaultPlan::Writes();
    FaultPlan::StopAtWrite(done >= write ? 1 : write - done + 1, FaultStop::Before);
    for (int i = 0; i < 4; ++i) {
        PwkFile after;
        if (after.Open((args[1] + kSep + "after.pwk").c_str(), kShared, nullptr) != 0) return 101;
        after.EnterWriteMode();
        Put(after, B("k"), B("v"));
        after.EndOperation();
        after.Close();
    }
    return 102;
}

// A commit whose first phase fails leaves no mark behind as long as it can
// tell: the files prepared before give up their shadow areas, and a file
// whose mark was not flushed writes its committed header back. When such a
// write is not known to have reached the disk (its flush fails, or the write
// itself), the mark may stay: the number then stays listed, so that the
// mark's recovery rolls back. A write fails in the second file's first phase
// together with each flush of the commit in turn; after each the process stops
// as a power loss would, and every file holds the old state.
TEST_F(TransactionsEngine, AMarkThatMayStayOnDiskKeepsTheNumberListed) {
    const Scenario& scenario = Scenarios()[0];
    const uint32_t writes = WritesOfCommit(scenario);
    // The first write of the second file's first phase: when it fails, the
    // file prepared before has a new header (marked, then given up), and the
    // file that fails is untouched.
    uint32_t failing = 0;
    uint32_t flushes = 0;
    for (uint32_t n = 1; n <= writes && failing == 0; ++n) {
        StoppedCommit run;
        WriteOldStates(scenario, run.dirA.path(), run.dirB.path());
        std::vector<Bytes> before;
        for (const std::string& leaf : scenario.files)
            before.push_back(engine_test::ReadFileBytes(PathIn(run.dirA.path(), run.dirB.path(), leaf)));
        const uint32_t result = RunScenarioCommit(scenario, run.dirA.path(), run.dirB.path(),
                                                  [&] { FaultPlan::FailWrite(n, pwk::os::kErrorDiskFull); });
        flushes = FaultPlan::Flushes();
        FaultPlan::Reset();
        if (result == 0) continue;
        int newHeader = 0;
        int untouched = 0;
        for (size_t i = 0; i < scenario.files.size(); ++i) {
            const Bytes after =
                engine_test::ReadFileBytes(PathIn(run.dirA.path(), run.dirB.path(), scenario.files[i]));
            if (after == before[i]) ++untouched;
            if (!std::equal(after.begin(), after.begin() + 512, before[i].begin())) ++newHeader;
        }
        if (newHeader == 1 && untouched == 1) failing = n;
    }
    ASSERT_NE(failing, 0u) << "no failed write after a prepared file";
    for (uint32_t k = 1; k <= flushes; ++k) {
#if defined(_WIN32)
        if (k % 4 != 1 && k + 2 < flushes) continue;
#endif
        SCOPED_TRACE("write " + std::to_string(failing) + " and flush " + std::to_string(k) + " fail");
        StoppedCommit run;
        WriteOldStates(scenario, run.dirA.path(), run.dirB.path());
        run.child = pwk::test::StartChild(
            "CommitFailingAWriteAndAFlushThenStopped",
            {"0", run.dirA.path(), run.dirB.path(), std::to_string(failing), std::to_string(k)});
        ASSERT_EQ(run.child.Wait(), pwk::os::kFaultStopExitCode);
        for (const std::string& leaf : scenario.files)
            EXPECT_EQ(ReadInWriteMode(PathIn(run.dirA.path(), run.dirB.path(), leaf)), OldState(leaf))
                << leaf;
    }
}

// A process that recovers a marked file may run in another folder than the
// one that committed with relative names: the control files that the marks
// name are found from anywhere. The commit runs in directory A with names
// relative to it and every write from the n-th on fails, leaving the files
// pending; then the file in A is recovered from A by its relative name and the
// file in B from another folder by its full name: never a mix.
TEST_F(TransactionsEngine, ARecoveryFromAnotherFolderDecidesAsTheCommittingFolderWould) {
    for (size_t s : {size_t{0}, size_t{2}}) {
        const Scenario& scenario = Scenarios()[s];
        SCOPED_TRACE(scenario.what);
        const uint32_t writes = WritesOfCommit(scenario);
        for (uint32_t n = 1; n <= writes; ++n) {
#if defined(_WIN32)
            if (n % 5 != 0 && n != writes) continue;
#endif
            SCOPED_TRACE("every write from the " + std::to_string(n) + "th on fails");
            StoppedCommit run;
            WriteOldStates(scenario, run.dirA.path(), run.dirB.path());
            RunScenarioCommit(
                scenario, run.dirA.path(), run.dirB.path(),
                [&] { FaultPlan::FailWrite(n, pwk::os::kErrorDiskFull, true); }, true);
            FaultPlan::Reset();
            Model inA;
            {
                InFolder folder(run.dirA.path());
                inA = ReadInWriteMode("x.pwk");
            }
            const Model inB = ReadInWriteMode(run.dirB.File("z.pwk"));
            const bool bothOld = inA == OldState("A/x.pwk") && inB == OldState("B/z.pwk");
            const bool bothNew = inA == NewState("A/x.pwk") && inB == NewState("B/z.pwk");
            EXPECT_TRUE(bothOld || bothNew);
        }
    }
}

// An internal error in the middle of a commit (here: a joined file that is
// not in write mode when its mark is inserted, after the number was listed and
// another file prepared) gives up what the commit did: no number stays listed,
// no file keeps a pending commit, every file is old.
TEST_F(TransactionsEngine, AnInternalErrorInsideTheCommitUndoesItsSteps) {
    WriteEntries(dirA_.File("a.pwk"), kOld);
    WriteEntries(dirB_.File("b.pwk"), kOld);
    PwkFile& fileB = Joined(dirB_.File("b.pwk"));
    PwkFile& fileA = Joined(dirA_.File("a.pwk"));
    Put(fileA, B("k1"), B("new"));
    Put(fileB, B("k1"), B("new"));
    fileB.readMode = true;
    EXPECT_EQ(InternalErrorOf([] { pwk::CommitTransaction(); }), 1194);
    CloseAll();
    EXPECT_FALSE(Marked(dirA_.File("a.pwk")));
    EXPECT_TRUE(ListedNumbers(dirA_.File("pinewick.tcf")).empty());
    EXPECT_TRUE(ListedNumbers(dirB_.File("pinewick.tcf")).empty());
    EXPECT_EQ(ReadInWriteMode(dirA_.File("a.pwk")), kOld);
    EXPECT_EQ(ReadInWriteMode(dirB_.File("b.pwk")), kOld);
}

// A mark that would list more control-file names than an entry holds is
// refused before anything is written.
TEST_F(TransactionsEngine, AMarkThatWouldNotFitAnEntryRefusesTheCommit) {
    WriteEntries(dirA_.File("a.pwk"), kOld);
    WriteEntries(dirB_.File("b.pwk"), kOld);
    Put(Joined(dirA_.File("a.pwk")), B("k1"), B("new"));
    Put(Joined(dirB_.File("b.pwk")), B("k1"), B("new"));
    std::vector<std::unique_ptr<PwkFile>> others;
    for (int i = 0; i < 98; ++i) {
        others.push_back(std::make_unique<PwkFile>());
        // Only its name joins: a directory of a long name that is not there.
        others.back()->osFile->Open(
            (dirA_.File(std::string(200, 'd') + std::to_string(i)) + kSep + "f.pwk").c_str(), 0x40, nullptr);
        pwk::JoinTransaction(*others.back());
    }
    EXPECT_EQ(pwk::CommitTransaction(), pwk::kErrorMarkTooLong);
    CloseAll();
    EXPECT_FALSE(fs::exists(dirA_.File("pinewick.tcf")));
    EXPECT_EQ(ReadInWriteMode(dirA_.File("a.pwk")), kOld);
    EXPECT_EQ(ReadInWriteMode(dirB_.File("b.pwk")), kOld);
}

// The mark lists every control file by its full path, however the files were
// named: a mark of the longest value an entry holds commits, one byte longer
// is refused before anything is written. The files are named relative to the
// folder the commit runs in, so that only the full names reach the limit.
TEST_F(TransactionsEngine, TheLongestMarkCommitsAndOneByteMoreIsRefused) {
    constexpr int kFiles = pwk::kMaxTransactionControlFiles;
    // The longest mark value: a page holding only the mark's entry (the page
    // header, the entry's 5 bytes of lengths, the one-byte key, the value)
    // stays at the size above which pages split. Less the number and the
    // default name with its NUL, the control files' full names take the rest,
    // each with its NUL.
    constexpr size_t kLongest = pwk::kSplitAlways - pwk::kPageHeaderLength - 5 - 1;
    constexpr size_t kForNames = kLongest - 4 - (sizeof pwk::kDefaultTcfName);
    for (size_t extra : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(extra == 0 ? "the longest mark" : "one byte more");
        TempDir root;
        // The full name of a control file in a directory of a one-letter name,
        // as the platform gives it.
        fs::create_directory(root.File("p"));
        WriteEntries(root.File("p") + kSep + "pinewick.tcf", {});
        PwkFile probe;
        ASSERT_EQ(probe.Open((root.File("p") + kSep + "pinewick.tcf").c_str(), 0x40, nullptr), 0u);
        const size_t overhead = probe.osFile->Handle()->FullPath().size();
        probe.Close();
        // Directory names that share out the rest, the first ones a byte longer.
        const size_t rest = kForNames + extra - kFiles * overhead;
        std::vector<std::string> leaves;
        for (int i = 0; i < kFiles; ++i) {
            const size_t length = rest / kFiles + (static_cast<size_t>(i) < rest % kFiles ? 1 : 0);
            std::string leaf = std::to_string(i) + "-";
            leaf.resize(length, 'd');
            leaves.push_back(leaf);
            fs::create_directory(root.File(leaf));
        }
        WriteEntries(root.File(leaves[0]) + kSep + "a.pwk", kOld);
        WriteEntries(root.File(leaves[1]) + kSep + "b.pwk", kOld);
        uint32_t result = 0;
        {
            InFolder inRoot(root.path());
            std::vector<std::unique_ptr<PwkFile>> others;
            Put(Joined(leaves[0] + kSep + "a.pwk"), B("k1"), B("new"));
            Put(Joined(leaves[1] + kSep + "b.pwk"), B("k1"), B("new"));
            for (int i = 2; i < kFiles; ++i) {
                others.push_back(std::make_unique<PwkFile>());
                // Only its name joins.
                others.back()->osFile->Open((leaves[i] + kSep + "f.pwk").c_str(), 0x40, nullptr);
                pwk::JoinTransaction(*others.back());
            }
            result = pwk::CommitTransaction();
            CloseAll();
        }
        const Model changed = {{B("k1"), B("new")}, {B("k2"), B("old")}};
        const Model expected = extra == 0 ? changed : kOld;
        EXPECT_EQ(result, extra == 0 ? 0u : pwk::kErrorMarkTooLong);
        EXPECT_EQ(ReadInWriteMode(root.File(leaves[0]) + kSep + "a.pwk"), expected);
        EXPECT_EQ(ReadInWriteMode(root.File(leaves[1]) + kSep + "b.pwk"), expected);
    }
}

// A joined file holds its writer lock from its first operation in write mode
// until the transaction ends, committed or rolled back: then another writer
// may go on, also on a joined file that only read.
TEST_F(TransactionsEngine, TheEndOfATransactionReleasesEveryJoinedFilesWriterLock) {
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        WriteEntries(dirA_.File("a.pwk"), kOld);
        WriteEntries(dirB_.File("b.pwk"), kOld);
        WriteEntries(dirB_.File("c.pwk"), kOld);
        Put(Joined(dirA_.File("a.pwk")), B("k1"), B("new"));
        Put(Joined(dirB_.File("b.pwk")), B("k1"), B("new"));
        EXPECT_NE(Find(Joined(dirB_.File("c.pwk")), B("k1")), nullptr);
        std::vector<std::unique_ptr<PwkFile>> others;
        for (const std::string& path : {dirA_.File("a.pwk"), dirB_.File("b.pwk"), dirB_.File("c.pwk")}) {
            others.push_back(engine_test::OpenFile(path, kShared));
            EXPECT_EQ(others.back()->Lock(0, PwkFile::kWriterLock, false), pwk::os::kErrorLockViolation)
                << path;
        }
        if (commit) {
            EXPECT_EQ(pwk::CommitTransaction(), 0u);
        } else {
            pwk::EndTransaction();
        }
        for (auto& other : others) {
            EXPECT_EQ(other->Lock(0, PwkFile::kWriterLock, false), 0u);
            other->Unlock(0, PwkFile::kWriterLock);
            other->Close();
        }
        CloseAll();
    }
}

// The 101st control-file name of a transaction is refused with 2183, also
// when it repeats a name: the test comes first.
TEST_F(TransactionsEngine, TheHundredAndFirstControlFileNameRaises2183) {
    std::vector<std::unique_ptr<PwkFile>> files;
    auto join = [&](const std::string& directory) {
        files.push_back(std::make_unique<PwkFile>());
        // The name is kept although nothing opens: only the name matters here.
        files.back()->osFile->Open((directory + kSep + "f.pwk").c_str(), 0x40, nullptr);
        return InternalErrorOf([&] { pwk::JoinTransaction(*files.back()); });
    };
    for (int i = 0; i < pwk::kMaxTransactionControlFiles; ++i) {
        ASSERT_EQ(join(dirA_.File("d" + std::to_string(i))), 0);
    }
    EXPECT_EQ(join(dirA_.File("d0")), 2183) << "a repeated name";
    EXPECT_EQ(join(dirA_.File("d100")), 2183);
    pwk::EndTransaction();
    // With an explicit control file no name is collected, and none is refused.
    pwk::Transactions().explicitTcfName = strdup(dirA_.File("explicit.tcf").c_str());
    for (int i = 0; i <= pwk::kMaxTransactionControlFiles; ++i) {
        ASSERT_EQ(join(dirA_.File("e" + std::to_string(i))), 0);
    }
    EXPECT_EQ(pwk::Transactions().tcfNameCount, 0);
    pwk::EndTransaction();
}

// The default control file lies beside the data file: the directory ends at
// the platform's last separator (a backslash is one only on Windows), and two
// spellings of one directory count once where the platform ignores case.
TEST_F(TransactionsEngine, ControlFileNamesFollowThePlatformsPaths) {
    auto named = [](const std::string& name) {
        auto file = std::make_unique<PwkFile>();
        // The name is kept although nothing opens: only the name matters here.
        file->osFile->Open(name.c_str(), 0x40, nullptr);
        return file;
    };
#if defined(_WIN32)
    EXPECT_EQ(pwk::TcfNameForFile(*named("C:\\d\\e/x.pwk")), "C:\\d\\e/pinewick.tcf");
    EXPECT_EQ(pwk::TcfNameForFile(*named("C:\\d\\x.pwk")), "C:\\d\\pinewick.tcf");
    const int distinct = 1;
#else
    EXPECT_EQ(pwk::TcfNameForFile(*named("/d/e\\x.pwk")), "/d/pinewick.tcf");
    const int distinct = 2;
#endif
    EXPECT_EQ(pwk::TcfNameForFile(*named("x.pwk")), "pinewick.tcf");
    auto first = named(dirA_.path() + kSep + "D" + kSep + "x.pwk");
    auto second = named(dirA_.path() + kSep + "d" + kSep + "y.pwk");
    pwk::JoinTransaction(*first);
    pwk::JoinTransaction(*second);
    pwk::JoinTransaction(*second);
    EXPECT_EQ(pwk::Transactions().tcfNameCount, distinct);
    EXPECT_EQ(pwk::Transactions().joinedFiles, second.get()) << "the last joined first, each once";
    EXPECT_EQ(second->nextJoined, first.get());
    EXPECT_EQ(first->nextJoined, nullptr);
    pwk::EndTransaction();
    EXPECT_EQ(pwk::Transactions().tcfNameCount, 0);
    EXPECT_FALSE(first->joined || second->joined);
}

// ------------------------------------------------------------------ lost changes

// What a failed call takes back from a joined file: with a journal only the
// call's own changes, and the transaction commits the rest; when only a full
// rollback can undo the call, the transaction is doomed: its commit fails and
// no file keeps anything of it.
TEST_F(TransactionsEngine, AFailedCallOnAJoinedFileKeepsOrDoomsTheTransaction) {
    const std::string a = dirA_.File("a.pwk");
    const std::string b = dirB_.File("b.pwk");
    for (bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "only a full rollback undoes the call" : "the journal undoes the call");
        WriteEntries(a, kOld);
        WriteEntries(b, kOld);
        PwkFile& fileA = Joined(a);
        PwkFile& fileB = Joined(b);
        Put(fileA, B("k1"), B("new"));
        Put(fileB, B("k1"), B("new"));
        {
            pwk::Savepoint call;
            Put(fileA, B("k2"), B("failed call"));
            if (torn) pwk::JournalOf(fileA)->torn = true;
            call.Undo();
        }
        const Model committed = {{B("k1"), B("new")}, {B("k2"), B("old")}};
        EXPECT_EQ(pwk::CommitTransaction(), torn ? pwk::kErrorTransactionLost : 0u);
        CloseAll();
        EXPECT_EQ(ReadInWriteMode(a), torn ? kOld : committed);
        EXPECT_EQ(ReadInWriteMode(b), torn ? kOld : committed);
    }
}

// A call that fails on a joined file without earlier changes loses nothing of
// the transaction: the other file's changes commit.
TEST_F(TransactionsEngine, AFailedFirstCallOnAJoinedFileDoesNotDoomTheTransaction) {
    WriteEntries(dirA_.File("a.pwk"), kOld);
    WriteEntries(dirB_.File("b.pwk"), kOld);
    PwkFile& fileA = Joined(dirA_.File("a.pwk"));
    PwkFile& fileB = Joined(dirB_.File("b.pwk"));
    Put(fileB, B("k1"), B("new"));
    {
        pwk::Savepoint call;
        Put(fileA, B("k1"), B("failed call"));
        call.Undo();
    }
    EXPECT_EQ(pwk::CommitTransaction(), 0u);
    CloseAll();
    EXPECT_EQ(ReadInWriteMode(dirA_.File("a.pwk")), kOld);
    EXPECT_EQ(ReadInWriteMode(dirB_.File("b.pwk")), (Model{{B("k1"), B("new")}, {B("k2"), B("old")}}));
}

// A joined file that is closed leaves the transaction; with changes it dooms
// it, without it does not.
TEST_F(TransactionsEngine, ClosingAJoinedFileLeavesTheTransaction) {
    for (bool changedBeforeClose : {false, true}) {
        SCOPED_TRACE(changedBeforeClose ? "changed" : "unchanged");
        WriteEntries(dirA_.File("a.pwk"), kOld);
        WriteEntries(dirB_.File("b.pwk"), kOld);
        PwkFile& fileA = Joined(dirA_.File("a.pwk"));
        PwkFile& fileB = Joined(dirB_.File("b.pwk"));
        if (changedBeforeClose) Put(fileA, B("k1"), B("new"));
        Put(fileB, B("k1"), B("new"));
        fileA.Close();
        EXPECT_FALSE(fileA.joined);
        EXPECT_EQ(pwk::Transactions().joinedFiles, &fileB);
        EXPECT_EQ(pwk::CommitTransaction(), changedBeforeClose ? pwk::kErrorTransactionLost : 0u);
        CloseAll();
        EXPECT_EQ(ReadInWriteMode(dirA_.File("a.pwk")), kOld);
        EXPECT_EQ(ReadInWriteMode(dirB_.File("b.pwk")),
                  changedBeforeClose ? kOld : Model({{B("k1"), B("new")}, {B("k2"), B("old")}}));
    }
}

// ------------------------------------------------------------------ through the driver

// args: directory A, directory B. As an unprivileged user, commits two files
// whose control file in A may only be read.
PWK_CHILD(CommitWithReadOnlyControlFile) {
    if (!pwk::test::BecomeUnprivileged()) return 200;
    pwk::StartTransactions();
    return static_cast<int>(RunScenarioCommit(Scenarios()[0], args[0], args[1]));
}

TEST_F(TransactionsEngine, AReadOnlyControlFileFailsTheCommitWithAccessDenied) {
    const Scenario& scenario = Scenarios()[0];
    WriteOldStates(scenario, dirA_.path(), dirB_.path());
    const std::string tcf = dirA_.File("pinewick.tcf");
    WriteControlFile(tcf, {});
    const auto everyone = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
    for (const std::string& leaf : scenario.files)
        fs::permissions(PathIn(dirA_.path(), dirB_.path(), leaf), everyone);
    fs::permissions(tcf, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    pwk::test::OpenToEveryone(dirA_.path(), true);
    pwk::test::OpenToEveryone(dirB_.path(), true);
#if defined(_WIN32)
    // Under wine a user whom permission bits do not bind (root) may write the
    // file all the same.
    if (FILE* probe = std::fopen(tcf.c_str(), "r+b")) {
        std::fclose(probe);
        fs::permissions(tcf, fs::perms::owner_write, fs::perm_options::add);
        GTEST_SKIP() << "this user may write a read-only file";
    }
#endif
    EXPECT_EQ(pwk::test::RunChild("CommitWithReadOnlyControlFile", {dirA_.path(), dirB_.path()}),
              static_cast<int>(pwk::os::kErrorAccessDenied));
    fs::permissions(tcf, fs::perms::owner_write, fs::perm_options::add);
    for (const std::string& leaf : scenario.files) {
        EXPECT_EQ(ReadInWriteMode(PathIn(dirA_.path(), dirB_.path(), leaf)), OldState(leaf));
    }
}

class TransactionsThroughDriver : public LoadedDriver {
protected:
    // This program's own engine, which reads the files beside the driver's,
    // decides as the driver does.
    void SetUp() override {
        LoadedDriver::SetUp();
        pwk::StartTransactions();
    }
    void TearDown() override { pwk::StopTransactions(); }

    Item item_;
    TempDir dir_;
};

// A table that is open when another process leaves a pending commit whose
// control file stays held: the operation that meets it fails with 32, the
// file stays as it is, and a later operation decides.
TEST_F(TransactionsThroughDriver, AnOperationThatMeetsAnUndecidedCommitFailsAndALaterOneDecides) {
    const std::string data = dir_.File("data.pwk");
    Table table(Driver(), data + "\\!T", item_);
    ASSERT_EQ(table.Create(), 0);
    ASSERT_EQ(table.Open(), 0);
    ASSERT_EQ(table.Add(1, "old"), 0);
    Table second(Driver(), data + "\\!T", item_);
    const std::string tcf = dir_.File("pinewick.tcf");
    WriteControlFile(tcf, {2});
    const Bytes mark = MarkValue(2, {pwk::kDefaultTcfName});
    LeavePendingCommit(data, {{B("zzz"), B("a change of the pending commit")}}, &mark);
    const Bytes before = engine_test::ReadFileBytes(data);
    {
        PwkFile holder;
        ASSERT_EQ(holder.Open(tcf.c_str(), 0x112, nullptr), 0u);
        const hv::Result result = table.Call(OP_COUNT_RECORDS);
        EXPECT_EQ(result.error, static_cast<int32_t>(pwk::kErrorUndecidedCommit));
        EXPECT_FALSE(result.fileErrorMessage.empty());
        // A second table that opens on the file meets it too, and is not open.
        EXPECT_EQ(second.Open(), static_cast<int32_t>(pwk::kErrorUndecidedCommit));
        EXPECT_EQ(second.Read(1), ERR_NOT_OPEN);
        EXPECT_EQ(engine_test::ReadFileBytes(data), before);
        holder.Close();
    }
    EXPECT_EQ(second.Open(), 0);
    EXPECT_EQ(second.Read(1), 0);
    EXPECT_EQ(second.Close(), 0);
    EXPECT_EQ(table.Read(1), 0) << "the table goes on";
    EXPECT_EQ(table.Name(), "old");
    EXPECT_EQ(table.Close(), 0);
    EXPECT_EQ(ReadInWriteMode(data).count(B("zzz")), 0u) << "the number is listed: rolled back";
    EXPECT_FALSE(Marked(data));
}

}  // namespace
}  // namespace transactions_test
