// Long builds: a key whose entries fill more than the checkpoint's 400 dirty
// pages, built in a child process that stops (as a power loss would) in the
// middle; the next build resumes from the checkpoint and ends exactly as an
// uninterrupted build. And a build whose sorter cannot write its temporary
// file fails clearly and leaves the key pending.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "hvrunx/program.h"
#include "keybuild/temporary_folder.h"
#include "platform/os.h"
#include "storage/commit.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tables/entry_layout.h"
#include "tables_records/record_support.h"

namespace records_test {
namespace {

constexpr uint32_t kTextSize = 1000;
constexpr int kRecords = 9000;

// ID int32, TEXT string 1000; key 0 BY_TEXT (duplicates, maintained).
struct Wide {
    hv::RecordType type;
    int id = type.Field("ID", hv::FieldType::Int32);
    int text = type.Field("TEXT", hv::FieldType::String, kTextSize);
};

std::unique_ptr<hv::FileDecl> WideDecl(const Wide& wide, const std::string& name) {
    auto decl = std::make_unique<hv::FileDecl>(wide.type);
    decl->SetName(name);
    decl->SetFlags(HOSTFILE_CREATE);
    decl->AddKey({"BY_TEXT", "", {wide.text}, HOSTKEY_DUPLICATES});
    return decl;
}

hv::Driver& ChildDriver() {
    static hv::Driver driver;
    if (!driver.Loaded()) driver.Load(hv::Driver::DefaultPath());
    return driver;
}

std::string TableName(const std::string& path) { return path + "\\!WIDE"; }

// Creates the table and writes its records straight into the file (as a
// load by appends leaves it, without one commit per record): the key pending
// from the first record. The table number.
uint32_t MakeWideTable(const hv::Driver& driver, const std::string& path) {
    Wide wide;
    auto decl = WideDecl(wide, TableName(path));
    uint32_t table = 0;
    {
        hv::File file(driver, *decl);
        EXPECT_EQ(file.Call(OP_CREATE).error, 0);
        EXPECT_EQ(file.Call(OP_OPEN, {kShared}).error, 0);
        table = pwk::RawToNative(file.Block()->tableNumber);
        EXPECT_EQ(file.Call(OP_CLOSE).error, 0);
    }
    pwk::PwkFile file;
    EXPECT_EQ(file.Open(path.c_str(), kShared, nullptr), 0u);
    file.EnterWriteMode();
    uint8_t number[4];
    pwk::NativeToRaw(table, number);
    std::mt19937 random(11);
    std::vector<uint8_t> image(wide.type.Length(), ' ');
    uint32_t first = 0;
    for (int i = 0; i < kRecords; ++i) {
        uint8_t record[4];
        EXPECT_EQ(file.NextNumber(record), 0u);
        if (first == 0) first = pwk::RawToNative(record);
        std::memcpy(image.data(), &i, 4);
        uint8_t* text = image.data() + wide.type.Offset(wide.text);
        for (uint32_t b = 0; b < kTextSize; ++b) text[b] = static_cast<uint8_t>('A' + random() % 26);
        pwk::InsertEntry(
            file,
            pwk::NewDataEntry(number, record, image.data(), static_cast<uint32_t>(image.size())).release());
    }
    for (auto [s, count, from] : {std::tuple<uint8_t, uint32_t, uint32_t>{pwk::kTableStatistics, kRecords, 0},
                                  std::tuple<uint8_t, uint32_t, uint32_t>{0, 0, first}}) {
        pwk::OwnedEntry fresh = pwk::NewStatisticsEntry(number, s, count, from);
        pwk::DeleteEntry(file, pwk::FindExact(file, fresh.get()));
        pwk::InsertEntry(file, fresh.release());
    }
    EXPECT_EQ(pwk::Commit(file), 0u);
    file.Close();
    return table;
}

// args: file, "count" or the write to stop at, signal file. Builds every key
// of the wide table: with "count" it writes the number of writes the build
// made into the signal file; otherwise the plan stops the process at that
// write, losing what was not flushed.
PWK_CHILD(BuildWide) {
    Wide wide;
    auto decl = WideDecl(wide, TableName(args[0]));
    hv::File file(ChildDriver(), *decl);
    if (const int32_t error = file.Call(OP_OPEN, {kShared}).error) return 100 + error;
    pwk::os::FaultPlan::Reset();
    if (args[1] != "count") {
        pwk::os::FaultPlan::LoseUnflushedWrites(true);
        pwk::os::FaultPlan::StopAtWrite(static_cast<uint32_t>(std::stoul(args[1])),
                                        pwk::os::FaultStop::Before);
    }
    const int32_t error = file.Call(OP_BUILD_ALL_KEYS).error;
    const uint32_t writes = pwk::os::FaultPlan::Writes();
    file.Call(OP_CLOSE);
    std::ofstream(args[2]) << writes;
    return error;
}

class LongBuildTest : public LoadedDriver {
protected:
    void TearDown() override { pwk::os::FaultPlan::Reset(); }
    pwk::test::TempDir dir_;
};

// The build stops somewhere after its first checkpoint: the file comes back
// sound with the checkpoint's entries and the key pending from its start;
// the next build completes it, entry for entry as a build that was never
// stopped. The same holds for a build whose late commit fails.
TEST_F(LongBuildTest, KilledBuildResumesFromItsCheckpoint) {
    const std::string whole = dir_.File("whole.pwk");
    const std::string stopped = dir_.File("stopped.pwk");
    const std::string failing = dir_.File("failing.pwk");
    const uint32_t table = MakeWideTable(Driver(), whole);
    std::filesystem::copy_file(whole, stopped);
    std::filesystem::copy_file(whole, failing);
    const uint32_t pendingFrom = DumpTable(whole, table).statistics.at(0).second;
    ASSERT_NE(pendingFrom, 0u);

    const std::string counted = dir_.File("writes");
    ASSERT_EQ(pwk::test::RunChild("BuildWide", {whole, "count", counted}), 0);
    uint32_t writes = 0;
    std::ifstream(counted) >> writes;
    const TableDump want = DumpTable(whole, table);
    ASSERT_EQ(want.keys.at(0).size(), static_cast<size_t>(kRecords));
    ASSERT_EQ(want.statistics.at(0), (std::pair<uint32_t, uint32_t>{kRecords, 0}));

    // Three quarters into the build's writes lies past the first
    // checkpoint's commit and before the final one.
    EXPECT_EQ(pwk::test::RunChild("BuildWide", {stopped, std::to_string(writes * 3 / 4), counted}),
              pwk::os::kFaultStopExitCode);
    const TableDump interrupted = DumpTable(stopped, table);
    EXPECT_EQ(interrupted.records, want.records);
    const auto [count, from] = interrupted.statistics.at(0);
    EXPECT_EQ(from, pendingFrom);
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, static_cast<uint32_t>(kRecords));
    EXPECT_EQ(interrupted.keys.at(0).size(), count);

    Wide wide;
    auto decl = WideDecl(wide, TableName(stopped));
    hv::File file(Driver(), *decl);
    ASSERT_EQ(file.Call(OP_OPEN, {kShared}).error, 0);
    ASSERT_EQ(file.Call(OP_BUILD_ALL_KEYS).error, 0);
    ASSERT_EQ(file.Call(OP_CLOSE).error, 0);
    const TableDump resumed = DumpTable(stopped, table);
    EXPECT_EQ(resumed.keys, want.keys);
    EXPECT_EQ(resumed.statistics, want.statistics);

    // A commit that fails late in the build (one write finds the disk full)
    // is the build's error and ends it; the last checkpoint stands, and the
    // next build completes the key.
    auto failingDecl = WideDecl(wide, TableName(failing));
    hv::File again(Driver(), *failingDecl);
    ASSERT_EQ(again.Call(OP_OPEN, {kShared}).error, 0);
    pwk::os::FaultPlan::Reset();
    pwk::os::FaultPlan::FailWrite(writes * 7 / 8, pwk::os::kErrorDiskFull);
    EXPECT_EQ(again.Call(OP_BUILD_ALL_KEYS).error, static_cast<int32_t>(pwk::os::kErrorDiskFull));
    pwk::os::FaultPlan::Reset();
    ASSERT_EQ(again.Call(OP_CLOSE).error, 0);
    const TableDump failed = DumpTable(failing, table);
    EXPECT_EQ(failed.statistics.at(0).second, pendingFrom);
    EXPECT_GT(failed.statistics.at(0).first, 0u);
    EXPECT_EQ(failed.keys.at(0).size(), failed.statistics.at(0).first);
    ASSERT_EQ(again.Call(OP_OPEN, {kShared}).error, 0);
    ASSERT_EQ(again.Call(OP_BUILD_ALL_KEYS).error, 0);
    ASSERT_EQ(again.Call(OP_CLOSE).error, 0);
    const TableDump completed = DumpTable(failing, table);
    EXPECT_EQ(completed.keys, want.keys);
    EXPECT_EQ(completed.statistics, want.statistics);
}

// A sort that needs its temporary file and cannot have it (a folder that is
// missing, a disk that is full) fails the build with the system's error; the
// key keeps what it had and stays pending, and builds once the file can be
// written.
TEST_F(LongBuildTest, SorterFailureLeavesTheKeyPending) {
    const std::string path = dir_.File("sort.pwk");
    const uint32_t table = MakeWideTable(Driver(), path);
    const TableDump before = DumpTable(path, table);
    Wide wide;
    auto decl = WideDecl(wide, TableName(path));
    hv::File file(Driver(), *decl);
    ASSERT_EQ(file.Call(OP_OPEN, {kShared}).error, 0);
    {
        pwk::test::TemporaryFolder missing(dir_.File("missing"));
        const int32_t error = file.Call(OP_BUILD_ALL_KEYS).error;
        EXPECT_TRUE(error == static_cast<int32_t>(pwk::os::kErrorPathNotFound) ||
                    error == static_cast<int32_t>(pwk::os::kErrorFileNotFound) || error == 267)
            << error;
    }
    pwk::os::FaultPlan::Reset();
    pwk::os::FaultPlan::FailWrite(3, pwk::os::kErrorDiskFull, true);
    EXPECT_EQ(file.Call(OP_BUILD_ALL_KEYS).error, static_cast<int32_t>(pwk::os::kErrorDiskFull));
    pwk::os::FaultPlan::Reset();
    ASSERT_EQ(file.Call(OP_CLOSE).error, 0);
    const TableDump failed = DumpTable(path, table);
    EXPECT_EQ(failed.statistics, before.statistics);
    EXPECT_EQ(failed.keys.count(0), 0u);

    ASSERT_EQ(file.Call(OP_OPEN, {kShared}).error, 0);
    EXPECT_EQ(file.Call(OP_BUILD_ALL_KEYS).error, 0);
    EXPECT_EQ(file.CallKey(OP_COUNT_KEY_ENTRIES, 0).value, kRecords);
    ASSERT_EQ(file.Call(OP_CLOSE).error, 0);
}

}  // namespace
}  // namespace records_test
