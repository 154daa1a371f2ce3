// Whole-file copies of a file that another process keeps committing to: each
// copy is one committed state of the file, whole (pwk check finds it sound) and
// with every record of that state.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "hvrunx/program.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tool_support.h"

namespace pwk::test {
namespace {

constexpr intptr_t kShared = 0x42;
constexpr uint32_t kNoteSize = 600;
constexpr int32_t kFirstRecords = 6000;

// ID int32, NAME string 20, a unique key on ID and a memo NOTE, so that each
// commit changes blocks all over a file of a few hundred kilobytes.
class Ledger {
public:
    Ledger(const hv::Driver& driver, const std::string& name) : decl_(type_) {
        decl_.SetName(name);
        decl_.SetFlags(HOSTFILE_CREATE);
        decl_.AddKey({"BY_ID", "", {id_}, 0});
        decl_.AddMemo({"NOTE", "", kNoteSize, 0});
        file_ = std::make_unique<hv::File>(driver, decl_);
    }
    int32_t Error(int32_t operation, std::vector<intptr_t> args = {}) {
        return file_->Call(operation, std::move(args)).error;
    }
    int32_t CopyTo(const std::string& target) { return file_->Call(OP_COPY_FILE, {}, {target}).error; }
    int32_t Add(int32_t id) {
        std::memcpy(file_->Record() + type_.Offset(id_), &id, sizeof id);
        std::memset(file_->Record() + type_.Offset(name_), 'a' + id % 26, 20);
        std::memset(V(decl_.Memo(0)->buffer), 'n' + id % 7, kNoteSize - id % 300);
        return Error(OP_ADD_RECORD);
    }
    // The IDs in key order, and the table's count.
    std::vector<int32_t> Ids(intptr_t* count) {
        *count = file_->Call(OP_COUNT_RECORDS).value;
        std::vector<int32_t> ids;
        if (file_->CallKey(OP_ORDER_KEY, 0).error != 0) return ids;
        while (Error(OP_READ_NEXT) == 0) {
            int32_t id = 0;
            std::memcpy(&id, file_->Record() + type_.Offset(id_), sizeof id);
            ids.push_back(id);
        }
        return ids;
    }

private:
    template <typename T>
    static T V(T value) {
        return value;
    }
    hv::RecordType type_;
    int id_ = type_.Field("ID", hv::FieldType::Int32);
    int name_ = type_.Field("NAME", hv::FieldType::String, 20);
    hv::FileDecl decl_;
    std::unique_ptr<hv::File> file_;
};

// args: the file, the started signal, the stop signal. Adds records after the
// first ones, one commit each, until the stop signal appears.
PWK_CHILD(KeepAdding) {
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 100;
    Ledger ledger(driver, args[0]);
    if (ledger.Error(OP_OPEN, {kShared}) != 0) return 101;
    CreateSignal(args[1]);
    for (int32_t id = kFirstRecords + 1; !std::filesystem::exists(args[2]); ++id) {
        if (ledger.Add(id) != 0) return 102;
    }
    const int32_t closed = ledger.Error(OP_CLOSE);
    // Ends here, without the exit handlers: in the sanitizer build the leak
    // check at exit has been seen to crash in this child while it walked the
    // loaded driver's thread-local storage, which failed the test for nothing
    // that the test checks.
    std::fflush(nullptr);
    std::_Exit(closed);
}

TEST(PwkCopyUnderLoad, EveryCopyIsOneCommittedState) {
    TempDir dir;
    const std::string live = dir.File("live.pwk");
    hv::Driver driver;
    ASSERT_TRUE(driver.Load(hv::Driver::DefaultPath()));
    {
        Ledger ledger(driver, live);
        ASSERT_EQ(ledger.Error(OP_CREATE), 0);
        ASSERT_EQ(ledger.Error(OP_OPEN, {kShared}), 0);
        ASSERT_EQ(ledger.Error(OP_BEGIN_BATCH), 0);
        for (int32_t id = 1; id <= kFirstRecords; ++id) ASSERT_EQ(ledger.Add(id), 0);
        ASSERT_EQ(ledger.Error(OP_CLOSE), 0);
    }
    const std::string started = dir.File("started");
    const std::string stop = dir.File("stop");
    ChildProcess writer = StartChild("KeepAdding", {live, started, stop});
    ASSERT_TRUE(WaitForPath(started));
#if defined(_WIN32)
    constexpr int kCopies = 4;
#else
    constexpr int kCopies = 24;
#endif
    std::vector<std::string> copies;
    for (int i = 0; i < kCopies; ++i) {
        copies.push_back(dir.File("copy" + std::to_string(i) + ".pwk"));
        Ledger source(driver, live);
        ASSERT_EQ(source.CopyTo(copies.back()), 0);
    }
    CreateSignal(stop);
    EXPECT_EQ(writer.Wait(), 0);

    intptr_t previous = 0;
    for (const std::string& copy : copies) {
        SCOPED_TRACE(copy);
        const ProgramResult checked = RunPwk({"check", copy});
        EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;
        // The records 1 to n of the state the copy took, and the count of it.
        Ledger ledger(driver, copy);
        ASSERT_EQ(ledger.Error(OP_OPEN, {kShared}), 0);
        intptr_t count = 0;
        const std::vector<int32_t> ids = ledger.Ids(&count);
        EXPECT_GE(count, previous);
        ASSERT_EQ(ids.size(), static_cast<size_t>(count));
        for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<int32_t>(i + 1));
        previous = count;
        EXPECT_EQ(ledger.Error(OP_CLOSE), 0);
    }
    EXPECT_GT(previous, kFirstRecords) << "the writer committed while the copies were taken";
}

}  // namespace
}  // namespace pwk::test
