// The internal-error trap, in-process: the driver's boundary linked statically,
// with test handlers installed in the operation table.
#include "boundary/trap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "boundary/boundary_handlers.h"
#include "boundary/dispatcher.h"
#include "boundary/operations.h"
#include "boundary/registration.h"
#include "hvrunx/host_state.h"
#include "hvrunx/program.h"
#include "storage/internal_error.h"

namespace {

// A copy of a field of a packed record: the test macros bind references, which
// a packed field cannot have.
template <typename T>
T V(T value) {
    return value;
}

constexpr int32_t kTestOperation = OP_LOCK_TABLE;

struct Outcome {
    intptr_t value;
    int32_t error;
    std::string code;
    std::string message;
};

// A declared file called through the statically linked entry function.
class Trap : public ::testing::Test {
protected:
    hv::RecordType type;
    hv::FileDecl decl{&type};
    pwk::Handler previous = nullptr;

    void SetUp() override {
        type.Field("ID", hv::FieldType::Int32);
        decl.SetName("trap.pwk");
        HvHost_SetMessage(4101, "Message 4101");
        HvHost_ClearEvents();
    }
    void TearDown() override {
        pwk::InstallHandlerForTesting(kTestOperation, previous);
        if (decl.Host()->block != nullptr) {
            decl.Host()->block->controlWord = CONTROL_FREE_BLOCK;
            Call(OP_CURRENT_KEY);
        }
        HvHost_SetMessage(4101, "Possible data corruption in file");
        HvHost_ForgetFile(decl.Host());
    }
    void Install(pwk::Handler handler) { previous = pwk::InstallHandlerForTesting(kTestOperation, handler); }
    Outcome Call(int32_t operation, HostFile* file = nullptr) {
        intptr_t args[8] = {};
        Hol$clearerror();
        intptr_t value = PINEWICK(operation, file != nullptr ? file : decl.Host(), args);
        return {value, HvHost_Error(), HvHost_FileErrorCode(), HvHost_FileErrorMessage()};
    }
};

int32_t Raise1234(pwk::CallContext&) { pwk::RaiseInternalError(1234); }

TEST_F(Trap, InternalErrorIsStoredUntilClose) {
    Install(&Raise1234);
    Outcome first = Call(kTestOperation);
    EXPECT_EQ(first.error, ERR_INTERNAL);
    EXPECT_EQ(first.code, "1234");
    EXPECT_EQ(first.message, "Message 4101");
    ASSERT_NE(V(decl.Host()->block), nullptr);
    EXPECT_EQ(V(decl.Host()->block->caughtError), 1234u);

    for (int32_t operation : {OP_CURRENT_KEY, OP_GET_ENTRY, OP_BEGIN_BATCH, OP_READ_NEXT}) {
        Outcome again = Call(operation);
        EXPECT_EQ(again.error, ERR_INTERNAL) << operation;
        EXPECT_EQ(again.code, "1234") << operation;
    }
    EXPECT_EQ(Call(OP_FILE_NAME).error, 0) << "the name is still answered";
}

TEST_F(Trap, MessageWithoutHostMessage) {
    HvHost_RemoveMessage(4101);
    Install(&Raise1234);
    EXPECT_EQ(Call(kTestOperation).message, "Possible data corruption in file");
    EXPECT_EQ(Call(OP_CURRENT_KEY).message, "Possible data corruption in file");
}

TEST_F(Trap, LongHostMessageIsCut) {
    HvHost_SetMessage(4101, std::string(300, 'm').c_str());
    Install(&Raise1234);
    EXPECT_EQ(Call(kTestOperation).message, std::string(219, 'm'));
}

TEST_F(Trap, FileWithoutNameGetsTheDriversText) {
    decl.SetNoName();
    Install(&Raise1234);
    EXPECT_EQ(Call(kTestOperation).message, "Pinewick File Driver Error");
}

TEST_F(Trap, BeforeTheTrapIsInUseTheErrorIsARuntimeError) {
    pwk::ResetTrapForTesting();
    pwk::SetCurrentFileName("x.pwk");
    HvHost_ClearRuntimeError();
    EXPECT_THROW(pwk::RaiseInternalError(77), pwk::InternalError);
    EXPECT_STREQ(HvHost_RuntimeError(), "Message 4101 (77)");
    pwk::SetCurrentFileName(nullptr);
}

TEST_F(Trap, DeferredBuildAnnouncesItsEnd) {
    Install([](pwk::CallContext& call) -> int32_t {
        call.block->stateWord = call.block->stateWord | STATE_DEFERRED_RUNNING;
        pwk::RaiseInternalError(2183);
    });
    EXPECT_EQ(Call(kTestOperation).error, ERR_INTERNAL);
    ASSERT_EQ(HvHost_EventCount(), 1u);
    int32_t event = 0;
    intptr_t argument = 0;
    HvHost_Event(0, &event, &argument);
    EXPECT_EQ(event, 5698);
    EXPECT_EQ(argument, 1);
}

TEST_F(Trap, OtherExceptionsStopAtTheEdge) {
    Install([](pwk::CallContext&) -> int32_t { throw std::bad_alloc(); });
    EXPECT_EQ(Call(kTestOperation).error, ERR_NO_MEMORY);
    pwk::InstallHandlerForTesting(kTestOperation,
                                  [](pwk::CallContext&) -> int32_t { throw std::runtime_error("x"); });
    EXPECT_EQ(Call(kTestOperation).error, ERR_INTERNAL);
    EXPECT_EQ(V(decl.Host()->block->caughtError), 0u) << "only internal errors fail the table";
    EXPECT_EQ(Call(OP_CURRENT_KEY).error, 0);
}

TEST_F(Trap, NothingToPost) {
    Install([](pwk::CallContext&) -> int32_t { return RESULT_NOTHING; });
    Outcome r = Call(kTestOperation);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(V(decl.Host()->block->lastResult), 0u);
    pwk::InstallHandlerForTesting(kTestOperation,
                                  [](pwk::CallContext&) -> int32_t { return ERR_TABLE_LOCKED; });
    EXPECT_EQ(Call(kTestOperation).error, ERR_TABLE_LOCKED);
    EXPECT_EQ(V(decl.Host()->block->lastResult), uint32_t{ERR_TABLE_LOCKED});
}

// A call made from inside a handler (as a host event re-enters the driver)
// arms the trap for itself and gives the outer call's trap back on return.
hv::FileDecl* nestedDecl = nullptr;
pwk::TrapFrame innerFrame{};
pwk::TrapFrame outerFrameAfter{};

int32_t NestedInner(pwk::CallContext&) {
    innerFrame = pwk::ProcessTrap().frame;
    pwk::RaiseInternalError(300);
}

int32_t NestedOuter(pwk::CallContext&) {
    intptr_t args[8] = {};
    pwk::InstallHandlerForTesting(OP_LOCK_TABLE_WAIT, &NestedInner);
    PINEWICK(OP_LOCK_TABLE_WAIT, nestedDecl->Host(), args);
    outerFrameAfter = pwk::ProcessTrap().frame;
    pwk::RaiseInternalError(337);
}

TEST_F(Trap, NestedCallsKeepTheOuterTrap) {
    hv::FileDecl inner(&type);
    inner.SetName("inner.pwk");
    nestedDecl = &inner;
    Install(&NestedOuter);
    const pwk::TrapFrame before = pwk::ProcessTrap().frame;
    Outcome r = Call(kTestOperation);
    pwk::Handler lockWait = pwk::InstallHandlerForTesting(OP_LOCK_TABLE_WAIT, &pwk::UnavailableHandler);
    EXPECT_EQ(lockWait, &NestedInner);

    EXPECT_EQ(r.error, ERR_INTERNAL);
    EXPECT_EQ(r.code, "337");
    EXPECT_EQ(V(innerFrame.depth), outerFrameAfter.depth + 1);
    EXPECT_EQ(V(innerFrame.block), V(inner.Host()->block));
    EXPECT_EQ(V(outerFrameAfter.block), V(decl.Host()->block));
    EXPECT_EQ(V(outerFrameAfter.armed), 1u);
    EXPECT_EQ(V(inner.Host()->block->caughtError), 300u);
    EXPECT_EQ(V(decl.Host()->block->caughtError), 337u);
    EXPECT_EQ(V(pwk::ProcessTrap().frame.armed), V(before.armed)) << "the trap is given back on exit";
    EXPECT_EQ(V(pwk::ProcessTrap().frame.depth), V(before.depth));

    inner.Host()->block->controlWord = CONTROL_FREE_BLOCK;
    Call(OP_CURRENT_KEY, inner.Host());
    HvHost_ForgetFile(inner.Host());
}

TEST(FileName, OpenTableAnswersItsNormalizedName) {
    hv::RecordType type;
    type.Field("ID", hv::FieldType::Int32);
    hv::FileDecl decl(&type);
    decl.SetName("declared.pwk");
    Drv_FCB block{};
    char normalized[] = "/data/declared.pwk";
    block.fileName = normalized;
    block.stateWord = STATE_OPEN;
    pwk::CallContext call;
    call.block = &block;
    call.file = decl.Host();
    EXPECT_EQ(pwk::FileNameHandler(call), 0);
    EXPECT_EQ(std::string(call.resultText, call.resultLength), normalized);
    block.stateWord = 0;
    EXPECT_EQ(pwk::FileNameHandler(call), 0);
    EXPECT_EQ(std::string(call.resultText, call.resultLength), "declared.pwk");
}

}  // namespace
