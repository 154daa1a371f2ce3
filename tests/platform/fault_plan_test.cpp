// The fault plan: counted writes, failed writes and flushes, and stops at a
// chosen write (run in a child process, which the stop ends) with and without
// the loss of the writes that were not flushed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/os.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace pwk::os {
namespace {

constexpr uint32_t kBlock = 4096;

std::unique_ptr<File> OpenRw(const std::string& name) {
    std::unique_ptr<File> file;
    File::Open(name.c_str(), Access::ReadWrite, Sharing::ReadWrite, Disposition::OpenAlways, &file);
    return file;
}

uint32_t WriteFill(File& file, uint64_t position, char fill, uint32_t length = kBlock) {
    const std::vector<char> bytes(length, fill);
    uint32_t written = 0;
    return file.WriteAt(position, bytes.data(), length, &written);
}

// The file's bytes as text, one character per byte.
std::string Contents(const std::string& name) {
    std::unique_ptr<File> file;
    if (File::Open(name.c_str(), Access::Read, Sharing::ReadWrite, Disposition::OpenExisting, &file))
        return "?";
    uint64_t length = 0;
    file->Length(&length);
    std::string bytes(static_cast<size_t>(length), '\0');
    uint32_t count = 0;
    file->ReadAt(0, bytes.data(), static_cast<uint32_t>(length), &count);
    return bytes;
}

// args: file, stop point (1 before, 2 after, 3 torn), torn bytes. Writes a
// flushed block of 'a', then stops at the write of a block of 'b' over it.
PWK_CHILD(StopAtSecondWrite) {
    FaultPlan::Reset();
    auto file = OpenRw(args[0]);
    if (file == nullptr || WriteFill(*file, 0, 'a') != 0 || file->Flush() != 0) return 100;
    FaultPlan::StopAtWrite(1, static_cast<FaultStop>(std::stoul(args[1])), std::stoul(args[2]));
    WriteFill(*file, 0, 'b');
    return 101;  // not reached: the stop ends the process
}

// args: first file, second file. Flushed: 'a' at 0 in the first. Unflushed:
// 'b' over it, 'c' beyond its end, a truncation and a close in between, and
// a new second file; the stop comes at a later write.
PWK_CHILD(LoseUnflushed) {
    FaultPlan::Reset();
    auto first = OpenRw(args[0]);
    if (first == nullptr || WriteFill(*first, 0, 'a') != 0 || first->Flush() != 0) return 100;
    FaultPlan::LoseUnflushedWrites(true);
    WriteFill(*first, 0, 'b');
    WriteFill(*first, kBlock, 'c');
    first->Truncate(kBlock + 64);
    first.reset();
    auto second = OpenRw(args[1]);
    if (second == nullptr) return 102;
    WriteFill(*second, 0, 'd');
    FaultPlan::StopAtWrite(1, FaultStop::Before);
    WriteFill(*second, kBlock, 'e');
    return 101;
}

// args: file. Flushed: 'a'. Then 'b' over it, whose flush fails, and a stop.
PWK_CHILD(LoseAfterFailedFlush) {
    FaultPlan::Reset();
    auto file = OpenRw(args[0]);
    if (file == nullptr || WriteFill(*file, 0, 'a') != 0 || file->Flush() != 0) return 100;
    FaultPlan::LoseUnflushedWrites(true);
    WriteFill(*file, 0, 'b');
    FaultPlan::FailFlush(1, kErrorIoDevice);
    if (file->Flush() != kErrorIoDevice) return 102;
    FaultPlan::StopAtWrite(1, FaultStop::Before);
    WriteFill(*file, kBlock, 'c');
    return 101;
}

class FaultPlanTest : public ::testing::Test {
protected:
    void SetUp() override { FaultPlan::Reset(); }
    void TearDown() override { FaultPlan::Reset(); }
    test::TempDir dir;
    std::string name = dir.File("data.pwk");
};

TEST_F(FaultPlanTest, CountsWritesAndFlushes) {
    auto file = OpenRw(name);
    ASSERT_NE(file, nullptr);
    WriteFill(*file, 0, 'a');
    WriteFill(*file, kBlock, 'a');
    file->Flush();
    EXPECT_EQ(FaultPlan::Writes(), 2u);
    EXPECT_EQ(FaultPlan::Flushes(), 1u);
}

TEST_F(FaultPlanTest, FailsTheNthFlush) {
    auto file = OpenRw(name);
    ASSERT_NE(file, nullptr);
    FaultPlan::FailFlush(2, kErrorIoDevice);
    EXPECT_EQ(file->Flush(), 0u);
    EXPECT_EQ(file->Flush(), kErrorIoDevice);
    EXPECT_EQ(file->Flush(), 0u);
    EXPECT_EQ(FaultPlan::Flushes(), 3u);
    file.reset();
    // A failed flush makes nothing durable.
    EXPECT_EQ(test::RunChild("LoseAfterFailedFlush", {name}), kFaultStopExitCode);
    EXPECT_EQ(Contents(name), std::string(kBlock, 'a'));
}

TEST_F(FaultPlanTest, FailsTheNthWrite) {
    struct Case {
        bool andLater;
        const char* expected;  // the first byte of each block afterwards
    };
    for (const Case c : {Case{false, "a_c"}, Case{true, "a__"}}) {
        SCOPED_TRACE(c.andLater);
        test::TempDir caseDir;
        auto file = OpenRw(caseDir.File("f"));
        ASSERT_NE(file, nullptr);
        FaultPlan::Reset();
        FaultPlan::FailWrite(2, kErrorDiskFull, c.andLater);
        EXPECT_EQ(WriteFill(*file, 0, 'a'), 0u);
        EXPECT_EQ(WriteFill(*file, kBlock, 'b'), kErrorDiskFull);
        EXPECT_EQ(WriteFill(*file, 2 * kBlock, 'c'), c.andLater ? kErrorDiskFull : 0u);
        EXPECT_EQ(FaultPlan::Writes(), 3u);
        const std::string bytes = Contents(caseDir.File("f"));
        std::string firsts;
        for (size_t at = 0; at < 3 * kBlock; at += kBlock) {
            firsts += at < bytes.size() && bytes[at] != '\0' ? bytes[at] : '_';
        }
        EXPECT_EQ(firsts, c.expected);
        file.reset();
    }
}

struct StopCase {
    FaultStop point;
    uint32_t tornBytes;
    uint32_t bytesOfB;  // the prefix of the block that holds 'b' afterwards
};

class StopTest : public FaultPlanTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, StopsTheProcessAtTheWrite) {
    const StopCase& c = GetParam();
    const int code =
        test::RunChild("StopAtSecondWrite",
                       {name, std::to_string(static_cast<uint32_t>(c.point)), std::to_string(c.tornBytes)});
    EXPECT_EQ(code, kFaultStopExitCode);
    const std::string bytes = Contents(name);
    EXPECT_EQ(bytes, std::string(c.bytesOfB, 'b') + std::string(kBlock - c.bytesOfB, 'a'));
}

INSTANTIATE_TEST_SUITE_P(Points, StopTest,
                         ::testing::Values(StopCase{FaultStop::Before, 0, 0},
                                           StopCase{FaultStop::After, 0, kBlock},
                                           StopCase{FaultStop::Torn, 1300, 1024},
                                           StopCase{FaultStop::Torn, 511, 0},
                                           StopCase{FaultStop::Torn, 9000, kBlock}));

TEST_F(FaultPlanTest, StopLosesWhatWasNotFlushed) {
    const std::string second = dir.File("second.pwk");
    EXPECT_EQ(test::RunChild("LoseUnflushed", {name, second}), kFaultStopExitCode);
    EXPECT_EQ(Contents(name), std::string(kBlock, 'a'));
    EXPECT_EQ(Contents(second), "") << "created unflushed: its bytes are lost, the name stays";
}

}  // namespace
}  // namespace pwk::os
