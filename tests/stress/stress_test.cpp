// Many processes on one shared file: each worker adds, updates (changing its
// keys and its memo), deletes, walks the keys forward and back, holds records
// with waits and locks tables, in all three tables of the file, and logs what
// committed. At the end the file must pass `pwk check` and hold exactly what
// the logs replay to, record by record and key by key. A second run kills
// workers at random moments and starts others in their place: a killed
// worker's committed operations must all be there, and of the one it was in,
// either all or nothing.
//
//   stress_tests [--processes=N] [--seconds=S] [gtest flags]
//
// N workers (2 to 16, default 8) run for S seconds (default 60); the test
// command runs a short pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blocks/operations.h"
#include "stress/stress_log.h"
#include "support/child_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace stress {
namespace {

int processes = 8;
int seconds = 60;

constexpr intptr_t kShared = 0x42;  // read-write, others may read and write

using Clock = std::chrono::steady_clock;

// Errors that another worker's hold or table lock may cause: the operation
// did not happen, and says so.
bool Contended(int32_t error) {
    return error == ERR_ACCESS_DENIED || error == ERR_TABLE_LOCKED || error == ERR_NO_RECORD ||
           error == ERR_HELD;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One worker: its tables, what it knows it committed, and its log.
class Worker {
public:
    Worker(const hv::Driver& driver, const std::string& path, int index, uint32_t seed,
           const std::string& log)
        : index_(index), random_(seed), log_(log) {
        for (int t = 0; t < kTables; ++t)
            tables_.push_back(std::make_unique<Table>(driver, layout_, TableName(path, t)));
    }

    // 0 when every answer was right; the problems are in the log.
    int Run(int runSeconds) {
        for (auto& table : tables_) {
            if (table->Error(OP_OPEN, {kShared}) != 0) return Problem("open failed");
        }
        const Clock::time_point end = Clock::now() + std::chrono::seconds(runSeconds);
        while (Clock::now() < end && problems_ == 0) {
            const int t = Pick(kTables);
            const int what = Pick(100);
            if (what < 30 || mine_[t].empty()) {
                Add(t);
            } else if (what < 45) {
                Update(t, true);
            } else if (what < 55) {
                Update(t, false);  // the memo and the name only
            } else if (what < 65) {
                Delete(t);
            } else if (what < 82) {
                Walk(t);
            } else if (what < 92) {
                Hold(t);
            } else {
                LockTable(t);
            }
        }
        for (auto& table : tables_) {
            if (table->Error(OP_CLOSE) != 0) Problem("close failed");
        }
        log_.Counts(counts_);
        return problems_ == 0 ? 0 : 1;
    }

private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    int Problem(const std::string& what) {
        log_.Problem("worker " + std::to_string(index_) + ": " + what);
        ++problems_;
        return 1;
    }

    Row NewRow(int32_t id) {
        static const char* const names[] = {"anna", "Anna", "ANNA", "bo", "Bo", "cy", "dee", "Eve"};
        Row row;
        row.id = id;
        row.owner = static_cast<int16_t>(index_);
        row.name = names[Pick(8)];
        row.name.resize(kNameSize, ' ');
        // Any bytes, NULs and accents among them, with blanks at the end.
        const int length = Pick(static_cast<int>(kNoteSize) + 1);
        for (int i = 0; i < length; ++i) row.note.push_back(static_cast<char>(Pick(256)));
        row.note.resize(kNoteSize, ' ');
        return row;
    }
    int32_t NextId() { return index_ * kIdSpan + ++serial_; }
    uint32_t AnyOfMine(int t) {
        auto it = mine_[t].begin();
        std::advance(it, Pick(static_cast<int>(mine_[t].size())));
        return it->first;
    }

    // Logs the outcome; a refusal must be one that contention explains.
    bool Outcome(int32_t error, uint32_t record, const char* what) {
        if (error == 0) {
            log_.Committed(record);
            return true;
        }
        log_.Failed(error);
        if (!Contended(error)) Problem(std::string(what) + ": error " + std::to_string(error));
        return false;
    }

    void Add(int t) {
        Table& table = *tables_[t];
        const Row row = NewRow(NextId());
        log_.Intent('A', t, 0, row);
        table.Put(row);
        const int32_t error = table.Error(OP_ADD_RECORD);
        const uint32_t record = error == 0 ? table.Current() : 0;
        if (Outcome(error, record, "add")) mine_[t][record] = row;
    }

    void Update(int t, bool newKey) {
        Table& table = *tables_[t];
        const uint32_t record = AnyOfMine(t);
        Row row = NewRow(newKey ? NextId() : mine_[t][record].id);
        log_.Intent('U', t, record, row);
        table.Put(row);
        const int32_t error = table.Error(OP_UPDATE_BY_NUMBER, {static_cast<intptr_t>(record)});
        if (Outcome(error, record, "update")) mine_[t][record] = row;
    }

    void Delete(int t) {
        Table& table = *tables_[t];
        const uint32_t record = AnyOfMine(t);
        if (!ReadMine(t, record)) return;
        log_.Intent('D', t, record, mine_[t][record]);
        const int32_t error = table.Error(OP_DELETE_RECORD);
        if (Outcome(error, record, "delete")) mine_[t].erase(record);
    }

    // Reads one of this worker's records: it must be as this worker left it.
    bool ReadMine(int t, uint32_t record) {
        Table& table = *tables_[t];
        const int32_t error = table.Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)});
        if (error != 0) {
            Problem("read of own record " + std::to_string(record) + ": error " + std::to_string(error));
            return false;
        }
        return CheckRead(t, record);
    }

    // The record just read is whole, and one of this worker's is as it left it.
    bool CheckRead(int t, uint32_t record) {
        Table& table = *tables_[t];
        const Row row = table.Get();
        if (!table.CheckHolds()) return Problem("torn read of record " + std::to_string(record)) == 0;
        if (row.owner != index_) return true;
        auto it = mine_[t].find(record);
        if (it == mine_[t].end() || !(it->second == row)) {
            return Problem("own record " + std::to_string(record) + " of S" + std::to_string(t) + " reads " +
                           Describe(row)) == 0;
        }
        return true;
    }

    // A walk in key order, forward or back, over what every worker committed:
    // the keys come in order, every record read is whole, and this worker's
    // are as it left them.
    void Walk(int t) {
        Table& table = *tables_[t];
        const int key = Pick(kKeyCount);
        const bool forward = Pick(2) == 0;
        if (table.KeyError(OP_ORDER_KEY, key) != 0) {
            Problem("order key failed");
            return;
        }
        std::optional<Row> last;
        for (int step = Pick(40); step >= 0; --step) {
            const int32_t error = table.Error(forward ? OP_READ_NEXT : OP_READ_PREVIOUS);
            if (error == ERR_NO_RECORD) return;
            ++counts_["walk-reads"];
            if (error != 0) {
                Problem("walk: error " + std::to_string(error));
                return;
            }
            const uint32_t record = table.Current();
            if (!CheckRead(t, record)) return;
            const Row row = table.Get();
            if (last && !InOrder(key, forward ? *last : row, forward ? row : *last)) {
                Problem("walk on key " + std::to_string(key) + " read " + Describe(row) + " after " +
                        Describe(*last));
                return;
            }
            last = row;
        }
    }
    static bool InOrder(int key, const Row& a, const Row& b) {
        switch (key) {
            case kById:
                return a.id < b.id;
            case kByName:
                return Lower(a.name) <= Lower(b.name);
            default:
                return a.owner < b.owner || (a.owner == b.owner && a.id > b.id);
        }
    }

    // Holds a record for a moment, with a wait of a second: one of this
    // worker's, or the table's first in record order, which every worker's
    // holds meet (and whose owner's updates and deletes meet them).
    void Hold(int t) {
        Table& table = *tables_[t];
        if (table.Error(OP_REQUEST_HOLD_WAIT, {1}) != 0) {
            Problem("hold request failed");
            return;
        }
        const bool own = Pick(2) == 0;
        int32_t error = 0;
        if (own) {
            error = table.Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(AnyOfMine(t))});
        } else {
            error = table.Error(OP_ORDER_RECORDS);
            if (error == 0) error = table.Error(OP_READ_NEXT);
        }
        ++counts_[error == 0 ? "holds" : error == ERR_HELD ? "holds-met-held" : "holds-of-no-record"];
        if (error == 0) {
            if (!CheckRead(t, table.Current())) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(Pick(5)));
        } else if (error != ERR_HELD && !(error == ERR_NO_RECORD && !own)) {
            Problem("held read: error " + std::to_string(error));
        }
        if (table.Error(OP_RELEASE_HOLD) != 0) Problem("release of a hold failed");
    }

    // Locks a table (waiting up to a second), changes a few records, unlocks.
    void LockTable(int t) {
        Table& table = *tables_[t];
        const int32_t error = table.Error(OP_LOCK_TABLE_WAIT, {1});
        ++counts_[error == 0 ? "table-locks" : "table-locks-timed-out"];
        if (error == ERR_TABLE_LOCKED) return;
        if (error != 0) {
            Problem("table lock: error " + std::to_string(error));
            return;
        }
        for (int n = 1 + Pick(3); n > 0; --n) {
            if (Pick(2) == 0) {
                Add(t);
            } else {
                Update(t, true);
            }
        }
        if (table.Error(OP_UNLOCK_TABLE) != 0) Problem("table unlock failed");
    }

    Layout layout_;
    int index_;
    std::mt19937 random_;
    LogWriter log_;
    std::vector<std::unique_ptr<Table>> tables_;
    std::map<uint32_t, Row> mine_[kTables];  // by table: this worker's records as committed
    int32_t serial_ = 0;
    int problems_ = 0;
    std::map<std::string, uint64_t> counts_;  // what the walks, holds and locks met
};

// args: the file, the worker's index, seconds, seed, the log.
PWK_CHILD(StressWorker) {
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 100;
    Worker worker(driver, args[0], std::stoi(args[1]), static_cast<uint32_t>(std::stoul(args[3])), args[4]);
    return worker.Run(std::stoi(args[2]));
}

class Stress : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(driver_.Load(hv::Driver::DefaultPath()));
        path_ = dir_.File("stress.pwk");
        for (int t = 0; t < kTables; ++t) {
            Table table(driver_, layout_, TableName(path_, t));
            ASSERT_EQ(table.Error(OP_CREATE), 0);
        }
    }

    pwk::test::ChildProcess Start(int index, uint32_t seed, int runSeconds) {
        logs_.push_back(dir_.File("worker" + std::to_string(index) + ".log"));
        return pwk::test::StartChild(
            "StressWorker",
            {path_, std::to_string(index), std::to_string(runSeconds), std::to_string(seed), logs_.back()});
    }

    // The file passes the check and holds what the logs replay to; the
    // unfinished operations of killed workers may be in it or not.
    void CheckFile(const std::set<int>& killed) {
        const pwk::test::ProgramResult check =
            pwk::test::RunProgram(pwk::test::ProgramBesideThis("pwk"), {"check", path_});
        EXPECT_EQ(check.exitCode, 0) << check.output << check.errors;

        std::vector<Replay> replays;
        uint64_t committed = 0, failed = 0;
        std::map<std::string, uint64_t> counts;
        for (size_t w = 0; w < logs_.size(); ++w) {
            replays.push_back(ReplayLog(logs_[w]));
            const Replay& replay = replays.back();
            ASSERT_TRUE(replay.readable) << logs_[w];
            for (const std::string& problem : replay.problems) ADD_FAILURE() << problem;
            if (!killed.count(static_cast<int>(w))) {
                EXPECT_FALSE(replay.unfinished) << "worker " << w << " ended with an operation unfinished";
            }
            for (const auto& entry : replay.committed) committed += entry.second;
            for (const auto& entry : replay.counts) counts[entry.first] += entry.second;
            failed += replay.failed;
        }
        uint64_t records = 0;
        for (int t = 0; t < kTables; ++t) {
            SCOPED_TRACE("table S" + std::to_string(t));
            Table table(driver_, layout_, TableName(path_, t));
            ASSERT_EQ(table.Error(OP_OPEN, {kShared}), 0);
            const Contents actual = ReadAll(table);
            records += actual.size();
            std::map<int, Contents> byOwner;
            for (const auto& [record, row] : actual) {
                ASSERT_GE(row.owner, 0);
                ASSERT_LT(static_cast<size_t>(row.owner), replays.size()) << "a record of no worker";
                byOwner[row.owner][record] = row;
            }
            for (size_t w = 0; w < replays.size(); ++w) {
                CompareWorker(byOwner[static_cast<int>(w)], replays[w], t, static_cast<int>(w));
            }
            CheckKeys(table, actual);
            EXPECT_EQ(table.Error(OP_CLOSE), 0);
        }
        std::printf(
            "[ figures  ] %zu workers, %d killed (%d in an operation found committed, %d in one found not "
            "committed), %llu operations committed, %llu refused under contention, %llu records at the end\n",
            logs_.size(), static_cast<int>(killed.size()), unfinishedKept_, unfinishedLost_,
            static_cast<unsigned long long>(committed), static_cast<unsigned long long>(failed),
            static_cast<unsigned long long>(records));
        std::string met;
        for (const auto& [what, n] : counts) met += " " + what + " " + std::to_string(n);
        std::printf("[ figures  ]%s\n", met.c_str());
        EXPECT_GT(committed, 0u);
    }

    // Every record in record-number order, each whole.
    Contents ReadAll(Table& table) {
        Contents contents;
        EXPECT_EQ(table.Error(OP_ORDER_RECORDS), 0);
        for (;;) {
            const int32_t error = table.Error(OP_READ_NEXT);
            if (error == ERR_NO_RECORD) break;
            if (error != 0) {
                ADD_FAILURE() << "read: error " << error;
                break;
            }
            EXPECT_TRUE(table.CheckHolds()) << table.Current();
            contents[table.Current()] = table.Get();
        }
        EXPECT_EQ(table.Value(OP_COUNT_RECORDS), static_cast<intptr_t>(contents.size()));
        return contents;
    }

    // One worker's records of table t are its replay's, or, when it was killed
    // in an operation on t, its replay's with that operation applied.
    void CompareWorker(const Contents& actual, const Replay& replay, int t, int worker) {
        const Contents& expected = replay.tables[t];
        const bool unfinishedHere = replay.unfinished && replay.unfinished->table == t;
        if (actual == expected) {
            unfinishedLost_ += unfinishedHere ? 1 : 0;
            return;
        }
        if (unfinishedHere) {
            Contents finished = expected;
            const Operation& op = *replay.unfinished;
            if (op.kind == 'A') {
                for (const auto& [record, row] : actual) {
                    if (!expected.count(record) && row == op.row) finished[record] = row;
                }
            } else if (op.kind == 'U') {
                finished[op.record] = op.row;
            } else {
                finished.erase(op.record);
            }
            if (actual == finished) {
                ++unfinishedKept_;
                return;
            }
        }
        for (const auto& [record, row] : expected) {
            auto it = actual.find(record);
            if (it == actual.end()) {
                ADD_FAILURE() << "worker " << worker << ": committed record " << record << " is missing";
            } else if (!(it->second == row)) {
                ADD_FAILURE() << "worker " << worker << ": record " << record << " holds "
                              << Describe(it->second) << ", committed " << Describe(row);
            }
        }
        for (const auto& [record, row] : actual) {
            if (!expected.count(record)) {
                ADD_FAILURE() << "worker " << worker << ": record " << record << " (" << Describe(row)
                              << ") was never committed";
            }
        }
    }

    // Each key walks the records in its order, each once, both ways.
    static void CheckKeys(Table& table, const Contents& contents) {
        for (int key = 0; key < kKeyCount; ++key) {
            std::vector<uint32_t> order;
            for (const auto& entry : contents) order.push_back(entry.first);
            std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
                const Row& x = contents.at(a);
                const Row& y = contents.at(b);
                switch (key) {
                    case kById:
                        return x.id < y.id;
                    case kByName:
                        return Lower(x.name) < Lower(y.name);
                    default:
                        return x.owner < y.owner || (x.owner == y.owner && x.id > y.id);
                }
            });
            EXPECT_EQ(table.KeyValue(OP_COUNT_KEY_ENTRIES, key), static_cast<intptr_t>(order.size()));
            for (const bool forward : {true, false}) {
                ASSERT_EQ(table.KeyError(OP_ORDER_KEY, key), 0);
                std::vector<uint32_t> walked;
                while (walked.size() <= order.size() &&
                       table.Error(forward ? OP_READ_NEXT : OP_READ_PREVIOUS) == 0) {
                    walked.push_back(table.Current());
                }
                if (!forward) std::reverse(walked.begin(), walked.end());
                EXPECT_EQ(walked, order) << "key " << key << (forward ? " forward" : " backward");
            }
        }
    }

    hv::Driver driver_;
    Layout layout_;
    pwk::test::TempDir dir_;
    std::string path_;
    std::vector<std::string> logs_;  // by worker index
    // Killed workers' unfinished operations found committed, and not.
    int unfinishedKept_ = 0;
    int unfinishedLost_ = 0;
};

TEST_F(Stress, ManyWritersKeepExactlyWhatTheyCommitted) {
    std::vector<pwk::test::ChildProcess> workers;
    for (int w = 0; w < processes; ++w) workers.push_back(Start(w, 1000 + static_cast<uint32_t>(w), seconds));
    for (int w = 0; w < processes; ++w)
        EXPECT_EQ(workers[static_cast<size_t>(w)].Wait(), 0) << "worker " << w;
    CheckFile({});
}

TEST_F(Stress, KilledWritersLoseNothingTheyCommitted) {
    std::mt19937 random(2026);
    std::vector<pwk::test::ChildProcess> workers;
    std::vector<int> slot;  // the worker index running in each slot
    for (int w = 0; w < processes; ++w) {
        workers.push_back(Start(w, 2000 + static_cast<uint32_t>(w), seconds));
        slot.push_back(w);
    }
    // Kills a random worker at random moments and starts a fresh one in its
    // place (with a new index, so with ids of its own), until the time is up.
    std::set<int> killed;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() + std::chrono::milliseconds(500) < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 600));
        const size_t victim = random() % workers.size();
        workers[victim].Kill();
        workers[victim].Wait();
        killed.insert(slot[victim]);
        const int index = static_cast<int>(logs_.size());
        const int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now()).count());
        workers[victim] = Start(index, 2000 + static_cast<uint32_t>(index), std::max(left, 1));
        slot[victim] = index;
    }
    for (size_t s = 0; s < workers.size(); ++s) EXPECT_EQ(workers[s].Wait(), 0) << "worker " << slot[s];
    ASSERT_FALSE(killed.empty());
    CheckFile(killed);
}

}  // namespace
}  // namespace stress

// A child start runs its routine; any other start takes the run's size from
// its own flags and runs GoogleTest.
int main(int argc, char** argv) {
    int code = 0;
    if (pwk::test::DispatchChild(argc, argv, &code)) return code;
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--processes=", 0) == 0) {
            stress::processes = std::atoi(arg.c_str() + 12);
        } else if (arg.rfind("--seconds=", 0) == 0) {
            stress::seconds = std::atoi(arg.c_str() + 10);
        } else {
            std::fprintf(stderr, "usage: stress_tests [--processes=2..16] [--seconds=S] [gtest flags]\n");
            return 2;
        }
    }
    if (stress::processes < 2 || stress::processes > 16 || stress::seconds < 1) {
        std::fprintf(stderr, "stress_tests: 2 to 16 processes, at least one second\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
