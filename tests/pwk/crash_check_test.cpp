// pwk check after a commit that stopped at each of its writes: whatever a
// crash leaves (the old state, a pending commit with its shadow area, the new
// state) checks as sound, and a pending commit is named.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/os.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "storage/tree_entry.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

constexpr uint32_t kWriteMode = 0x112;

// Keys 0x30 + n (big-endian), values long enough that some pages need blocks
// of several units.
void InsertRange(PwkFile& file, uint32_t first, uint32_t last) {
    for (uint32_t n = first; n < last; ++n) {
        const uint8_t key[5] = {0x30, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        const std::vector<uint8_t> value(40 + (n * 37) % 400, static_cast<uint8_t>(n));
        InsertEntry(file, NewEntry(key, sizeof key, value.data(), static_cast<uint32_t>(value.size())));
    }
}

// The commit under test: on a file of 300 entries, 150 more spread among them
// (every other key), so that pages inside the old data change and go through
// the shadow area, pages split and blocks change class.
int CommitMore(const std::string& path) {
    PwkFile file;
    if (file.Open(path.c_str(), kWriteMode, nullptr) != 0) return 100;
    file.EnterWriteMode();
    InsertRange(file, 1000, 1150);
    const uint32_t error = file.EndOperation();
    file.Close();
    return error == 0 ? 0 : 101;
}

// args: file. Exit code: the number of writes the commit makes.
PWK_CHILD(CountCommitWrites) {
    os::FaultPlan::Reset();
    if (CommitMore(args[0]) != 0) return 255;
    return static_cast<int>(os::FaultPlan::Writes());
}

// args: file, write number, stop point, lose unflushed writes (0/1).
PWK_CHILD(StopCommitAtWrite) {
    os::FaultPlan::Reset();
    if (args[3] == "1") os::FaultPlan::LoseUnflushedWrites(true);
    os::FaultPlan::StopAtWrite(std::stoul(args[1]), static_cast<os::FaultStop>(std::stoul(args[2])), 512);
    return CommitMore(args[0]);
}

TEST(PwkCheckAfterCrash, EveryStopOfACommitLeavesASoundFile) {
    TempDir dir;
    const std::string base = dir.File("base.pwk");
    {
        PwkFile file;
        ASSERT_EQ(file.Open(base.c_str(), kWriteMode | 0x200, nullptr), 0u);
        file.EnterWriteMode();
        InsertRange(file, 0, 300);
        ASSERT_EQ(file.EndOperation(), 0u);
        file.Close();
    }
    ASSERT_EQ(RunPwk({"check", base}).exitCode, 0);

    const std::string dry = dir.File("dry.pwk");
    CopyFile(base, dry);
    const int writes = RunChild("CountCommitWrites", {dry});
    RecordProperty("commit_writes", writes);
    ASSERT_GT(writes, 3);
    ASSERT_LT(writes, 255);
    EXPECT_EQ(RunPwk({"check", dry}).exitCode, 0);

    // Every write in every way on Linux; under wine, where each start costs,
    // a sample that still covers the moments before, during and after the mark.
#if defined(_WIN32)
    const int step = writes / 6 + 1;
#else
    const int step = 1;
#endif
    bool pendingSeen = false;
    for (int n = 1; n <= writes; n += step) {
        for (const os::FaultStop point : {os::FaultStop::Before, os::FaultStop::After, os::FaultStop::Torn}) {
            for (const char* lose : {"0", "1"}) {
                SCOPED_TRACE("write " + std::to_string(n) + " stop " +
                             std::to_string(static_cast<int>(point)) + " lose " + lose);
                const std::string path = dir.File("crash.pwk");
                CopyFile(base, path);
                ASSERT_EQ(RunChild("StopCommitAtWrite",
                                   {path, std::to_string(n), std::to_string(static_cast<int>(point)), lose}),
                          os::kFaultStopExitCode);
                const ProgramResult result = RunPwk({"check", path});
                EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
                pendingSeen = pendingSeen || Contains(result.output, "read through its shadow copies");
            }
        }
    }
    EXPECT_TRUE(pendingSeen);
}

}  // namespace
}  // namespace pwk::test
