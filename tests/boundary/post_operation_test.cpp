// The post-operation step: a commit at the end of a call that fails reaches
// the host as the call's error, whichever operation the call was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "blocks/operations.h"
#include "boundary/registration.h"
#include "hvrunx/host_state.h"
#include "hvrunx/program.h"
#include "platform/os.h"
#include "support/temp_dir.h"
#include "storage/pwk_file.h"
#include "tables/finish.h"

namespace {

using pwk::os::FaultPlan;

constexpr intptr_t kShared = 0x42;

struct Outcome {
    intptr_t value;
    int32_t error;
};

// A created table of one unique key on ID, open, holding records 1 and 2.
class FailedCommit : public ::testing::Test {
protected:
    void SetUp() override {
        type.Field("ID", hv::FieldType::Int32);
        decl.SetName(dir.File("commit.pwk") + "\\!T");
        decl.SetFlags(HOSTFILE_CREATE);
        decl.AddKey({"BY_ID", "", {1}, 0});
        ASSERT_EQ(Call(OP_CREATE).error, 0);
        ASSERT_EQ(Call(OP_OPEN, kShared).error, 0);
        ASSERT_EQ(Add(1).error, 0);
        ASSERT_EQ(Add(2).error, 0);
    }
    void TearDown() override {
        FaultPlan::Reset();
        Call(OP_CLOSE);
        if (decl.Host()->block != nullptr) {
            decl.Host()->block->controlWord = CONTROL_FREE_BLOCK;
            Call(OP_CURRENT_KEY);
        }
        HvHost_ForgetFile(decl.Host());
    }
    Outcome Call(int32_t operation, intptr_t argument = 0) {
        intptr_t args[8] = {argument};
        Hol$clearerror();
        const intptr_t value = PINEWICK(operation, decl.Host(), args);
        return {value, HvHost_Error()};
    }
    Outcome Add(int32_t id) {
        std::memcpy(decl.Record(), &id, sizeof id);
        return Call(OP_ADD_RECORD);
    }
    // Every write from the next one on fails as on a full disk.
    static void FailWrites() { FaultPlan::FailWrite(1, pwk::os::kErrorDiskFull, true); }

    pwk::test::TempDir dir;
    hv::RecordType type;
    hv::FileDecl decl{&type};
};

TEST_F(FailedCommit, OfAnAddIsTheAddsError) {
    FailWrites();
    const Outcome add = Add(3);
    EXPECT_EQ(add.error, static_cast<int32_t>(pwk::os::kErrorDiskFull));
    EXPECT_EQ(HvHost_ErrorFile(), decl.Host());
}

// The batch's adds wait for its end, whose commit fails.
TEST_F(FailedCommit, OfTheEndOfABatchIsItsError) {
    ASSERT_EQ(Call(OP_BEGIN_BATCH).error, 0);
    ASSERT_EQ(Add(3).error, 0);
    ASSERT_EQ(Add(4).error, 0);
    FailWrites();
    EXPECT_EQ(Call(OP_END_BATCH).error, static_cast<int32_t>(pwk::os::kErrorDiskFull));
}

// A test of the end whose answer is 0 answers 1 when the commit at the end of
// its call fails (the batched add is due to be committed then).
TEST_F(FailedCommit, MakesTheTestOfTheEndAnswerOne) {
    for (bool fail : {false, true}) {
        ASSERT_EQ(Call(OP_BEGIN_BATCH).error, 0);
        ASSERT_EQ(Add(fail ? 11 : 10).error, 0);
        ASSERT_EQ(Call(OP_ORDER_RECORDS).error, 0);
        ASSERT_EQ(Call(OP_READ_NEXT).error, 0);
        decl.Host()->block->writesSinceCommit = pwk::kBatchOperationLimit;
        if (fail) FailWrites();
        const Outcome end = Call(OP_TEST_END);
        EXPECT_EQ(end.error, fail ? static_cast<int32_t>(pwk::os::kErrorDiskFull) : 0) << fail;
        EXPECT_EQ(end.value, fail ? 1 : 0) << fail;
        FaultPlan::Reset();
        if (!fail) {
            ASSERT_EQ(Call(OP_END_BATCH).error, 0);
        }
    }
}

}  // namespace
