// The internal-error trap, in-process: the driver's boundary linked statically,
// with test handlers installed in the operation table.
#include "boundary/trap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "blocks/operations.h"
#include "boundary/boundary_handlers.h"
#include "boundary/dispatcher.h"
#include "boundary/registration.h"
#include "hvrunx/host_state.h"
#include "hvrunx/program.h"
#include "storage/internal_error.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "support/temp_dir.h"
#include "tables/entry_layout.h"
#include "tables/records.h"

namespace {

// A copy of a field of a packed record: the test macros bind references, which
// a packed field cannot have.
template <typename T>
T V(T value) {
    return value;
}

// The test handlers take codes that are not operations: a handler that failed
// to install answers 80 at once instead of running a real operation (a lock
// table waits without limit).
constexpr int32_t kTestOperation = 35;
// Differs from kTestOperation because the nested test has both handlers installed at the same
// time.
constexpr int32_t kNestedOperation = 39;

// What one call left behind. Code and message are copied into strings at once, so a later call
// cannot change an outcome that a test still compares.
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
        // A text the driver would not produce itself, so a test can tell the host's message from
        // the built-in one. TearDown puts the standard text back for later tests in the process.
        HvHost_SetMessage(4101, "Message 4101");
        HvHost_ClearEvents();
    }
    void TearDown() override {
        // A test that never calls Install leaves previous null, and null is then what goes back
        // into the table.
        pwk::InstallHandlerForTesting(kTestOperation, previous);
        // The driver frees its block during a call that finds this control word, so an ordinary
        // operation is sent for that purpose. It must happen before the host forgets the file, and
        // is skipped when no block was made.
        if (decl.Host()->block != nullptr) {
            decl.Host()->block->controlWord = CONTROL_FREE_BLOCK;
            Call(OP_CURRENT_KEY);
        }
        HvHost_SetMessage(4101, "Possible data corruption in file");
        HvHost_ForgetFile(decl.Host());
    }
    // Keeps the replaced handler for TearDown. Call it once per test: a second call would store
    // the first test handler as previous, so tests that change handlers midway use
    // InstallHandlerForTesting directly.
    void Install(pwk::Handler handler) { previous = pwk::InstallHandlerForTesting(kTestOperation, handler); }
    Outcome Call(int32_t operation, HostFile* file = nullptr) {
        intptr_t args[8] = {};
        // Clears the host's error first, so the error in the outcome belongs to this call.
        Hol$clearerror();
        intptr_t value = PINEWICK(operation, file != nullptr ? file : decl.Host(), args);
        return {value, HvHost_Error(), HvHost_FileErrorCode(), HvHost_FileErrorMessage()};
    }
};

// Has no return statement because raising the error does not come back here.
int32_t Raise1234(pwk::CallContext&) { pwk::RaiseInternalError(1234); }

TEST_F(Trap, InternalErrorIsStoredUntilClose) {
    Install(&Raise1234);
    Outcome first = Call(kTestOperation);
    EXPECT_EQ(first.error, ERR_INTERNAL);
    EXPECT_EQ(first.code, "1234");
    EXPECT_EQ(first.message, "Message 4101");
    // The failing call was the first on this declaration, yet it must leave a block behind: that
    // is where the error number is kept for the calls that follow.
    ASSERT_NE(V(decl.Host()->block), nullptr);
    EXPECT_EQ(V(decl.Host()->block->caughtError), 1234u);

    // Key operations too, also when their key slot names no key: the stored
    // error is answered first.
    for (int32_t operation :
         {OP_CURRENT_KEY, OP_GET_ENTRY, OP_BEGIN_BATCH, OP_READ_NEXT, OP_READ_BY_KEY, OP_COUNT_KEY_ENTRIES}) {
        Outcome again = Call(operation);
        EXPECT_EQ(again.error, ERR_INTERNAL) << operation;
        EXPECT_EQ(again.code, "1234") << operation;
    }
    // The file name is an exception to the stored error: a failed table can still be named in a
    // message.
    EXPECT_EQ(Call(OP_FILE_NAME).error, 0) << "the name is still answered";
}

// With no host message the driver uses its built-in text, both for the call that fails and for a
// later call answered from the stored error.
TEST_F(Trap, MessageWithoutHostMessage) {
    HvHost_RemoveMessage(4101);
    Install(&Raise1234);
    EXPECT_EQ(Call(kTestOperation).message, "Possible data corruption in file");
    EXPECT_EQ(Call(OP_CURRENT_KEY).message, "Possible data corruption in file");
}

// Of the 300 characters, the first 219 are kept; the error itself is still posted.
TEST_F(Trap, LongHostMessageIsCut) {
    HvHost_SetMessage(4101, std::string(300, 'm').c_str());
    Install(&Raise1234);
    EXPECT_EQ(Call(kTestOperation).message, std::string(219, 'm'));
}

// Message 4101 is set by SetUp here as well, but for a file without a name the driver's general
// text takes precedence.
TEST_F(Trap, FileWithoutNameGetsTheDriversText) {
    decl.SetNoName();
    Install(&Raise1234);
    EXPECT_EQ(Call(kTestOperation).message, "Pinewick File Driver Error");
}

TEST_F(Trap, BeforeTheTrapIsInUseTheErrorIsARuntimeError) {
    // Earlier tests in the same process may have put the trap into use, so it is reset to reach
    // the other path, where the number is added to the message in parentheses and the exception
    // reaches the caller.
    pwk::ResetTrapForTesting();
    pwk::SetCurrentFileName("x.pwk");
    HvHost_ClearRuntimeError();
    EXPECT_THROW(pwk::RaiseInternalError(77), pwk::InternalError);
    EXPECT_STREQ(HvHost_RuntimeError(), "Message 4101 (77)");
    // The current file name is state shared by the process and is cleared for the tests that
    // follow.
    pwk::SetCurrentFileName(nullptr);
}

// The handler marks a deferred build as running and then fails. The host must still get exactly
// one event for it; SetUp cleared the list, so a count of 1 can come from this call alone.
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

// Exceptions that are not internal errors become ordinary results: bad_alloc turns into
// ERR_NO_MEMORY and anything else into ERR_INTERNAL with code 2700. Neither is stored in the
// block, so the next call is answered normally, unlike after Raise1234.
TEST_F(Trap, OtherExceptionsStopAtTheEdge) {
    Install([](pwk::CallContext&) -> int32_t { throw std::bad_alloc(); });
    EXPECT_EQ(Call(kTestOperation).error, ERR_NO_MEMORY);
    // Installed directly and not through Install, so previous still holds the handler that was
    // there before the test.
    pwk::InstallHandlerForTesting(kTestOperation,
                                  [](pwk::CallContext&) -> int32_t { throw std::runtime_error("x"); });
    const Outcome other = Call(kTestOperation);
    EXPECT_EQ(other.error, ERR_INTERNAL);
    EXPECT_EQ(other.code, "2700") << "the code of a failure that is not an internal error";
    EXPECT_EQ(other.message, "Message 4101");
    EXPECT_EQ(V(decl.Host()->block->caughtError), 0u) << "only internal errors fail the table";
    EXPECT_EQ(Call(OP_CURRENT_KEY).error, 0);
}

// RESULT_NOTHING is a result without an error: the host sees 0 and the block records 0. The lock
// error that follows shows the usual path, where host and block receive the same number.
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
// The handlers copy the trap's frame while their calls are running, because it is given back
// before the test can look at it.
pwk::TrapFrame innerFrame{};
pwk::TrapFrame outerFrameAfter{};

// Error 300 has to be caught at the inner call's own entry. If it went further, NestedOuter would
// not get to its lines after the nested call.
int32_t NestedInner(pwk::CallContext&) {
    innerFrame = pwk::ProcessTrap().frame;
    pwk::RaiseInternalError(300);
}

int32_t NestedOuter(pwk::CallContext&) {
    intptr_t args[8] = {};
    pwk::InstallHandlerForTesting(kNestedOperation, &NestedInner);
    PINEWICK(kNestedOperation, nestedDecl->Host(), args);
    // Read after the inner call has failed and returned: the frame must again be the outer call's,
    // still armed, or error 337 below would be stored in the wrong block.
    outerFrameAfter = pwk::ProcessTrap().frame;
    pwk::RaiseInternalError(337);
}

// Each error must end up with its own table: 300 in the inner block and 337 in the outer one, with
// the inner frame one level deeper. The frame seen before the calls must be back afterwards.
TEST_F(Trap, NestedCallsKeepTheOuterTrap) {
    hv::FileDecl inner(&type);
    inner.SetName("inner.pwk");
    nestedDecl = &inner;
    Install(&NestedOuter);
    const pwk::TrapFrame before = pwk::ProcessTrap().frame;
    Outcome r = Call(kTestOperation);
    // Takes the inner handler out again; getting NestedInner back also proves that the outer
    // handler ran and installed it.
    pwk::Handler nested = pwk::InstallHandlerForTesting(kNestedOperation, nullptr);
    EXPECT_EQ(nested, &NestedInner);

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

    // TearDown looks after the fixture's own declaration only, so the inner block is freed here
    // while its declaration still exists.
    inner.Host()->block->controlWord = CONTROL_FREE_BLOCK;
    Call(OP_CURRENT_KEY, inner.Host());
    HvHost_ForgetFile(inner.Host());
}

// A table of one unique key, open in two control blocks on one file.
class FailingCall : public ::testing::Test {
protected:
    struct Block {
        hv::FileDecl decl;
        explicit Block(const hv::RecordType& type, const std::string& name) : decl(&type) {
            decl.SetName(name);
            decl.SetFlags(HOSTFILE_CREATE);
            // The key names its field by the number 1 because the fixture builds both blocks
            // before SetUp adds the ID field to the record type.
            decl.AddKey({"BY_ID", "", {1}, 0});
        }
        // Frees the driver's block, as a runtime does at exit.
        ~Block() {
            if (decl.Host()->block != nullptr) {
                decl.Host()->block->controlWord = CONTROL_FREE_BLOCK;
                intptr_t args[8] = {};
                PINEWICK(OP_CURRENT_KEY, decl.Host(), args);
            }
            HvHost_ForgetFile(decl.Host());
        }
    };

    void SetUp() override {
        type.Field("ID", hv::FieldType::Int32);
        // One block creates the table and both open it in shared mode, so each sees the other's
        // adds on the same file.
        ASSERT_EQ(Call(OP_CREATE, batching), 0);
        ASSERT_EQ(Call(OP_OPEN, batching, 0x42), 0);
        ASSERT_EQ(Call(OP_OPEN, failing, 0x42), 0);
        previous = pwk::InstallHandlerForTesting(kTestOperation, &AddTwoThenFail);
        // The stop is static and keeps its value from test to test, so each test starts from a
        // known one.
        stop = Stop::kInternalError;
    }
    // Runs before the members are destroyed, so both tables are closed before their blocks are
    // freed. The results are ignored because a test may have closed a table already.
    void TearDown() override {
        pwk::InstallHandlerForTesting(kTestOperation, previous);
        Call(OP_CLOSE, failing);
        Call(OP_CLOSE, batching);
    }
    // ID is the record's only field, so it starts at the beginning of the buffer.
    static void SetId(Block& block, int32_t id) { std::memcpy(block.decl.Record(), &id, sizeof id); }
    int32_t Call(int32_t operation, Block& block, intptr_t argument = 0) {
        intptr_t args[8] = {argument};
        Hol$clearerror();
        PINEWICK(operation, block.decl.Host(), args);
        return HvHost_Error();
    }
    int32_t Add(Block& block, int32_t id) {
        SetId(block, id);
        return Call(OP_ADD_RECORD, block);
    }
    // The value to look for is passed in the record buffer and the key to use as the first
    // argument, so the buffer's former id is lost.
    int32_t ReadById(Block& block, int32_t id) {
        SetId(block, id);
        intptr_t args[8] = {reinterpret_cast<intptr_t>(block.decl.Key(0))};
        Hol$clearerror();
        PINEWICK(OP_READ_BY_KEY, block.decl.Host(), args);
        return HvHost_Error();
    }
    intptr_t Count(Block& block) {
        intptr_t args[8] = {};
        return PINEWICK(OP_COUNT_RECORDS, block.decl.Host(), args);
    }
    // The block keeps the record number in its stored byte form; it is converted before tests do
    // arithmetic with it.
    uint32_t Current(Block& block) { return pwk::RawToNative(block.decl.Host()->block->currentRecord); }

    // How the handler below stops.
    enum class Stop { kInternalError, kNoMemory, kOther };
    // Static because a handler is a plain function that receives the call context and no fixture.
    static inline Stop stop = Stop::kInternalError;

    // Adds the record in the buffer and the one after it, then meets damage
    // (or runs out of memory, or meets anything else).
    static int32_t AddTwoThenFail(pwk::CallContext& call) {
        if (pwk::AddRecord(call.block, false) != 0) return 1;
        int32_t id = 0;
        std::memcpy(&id, call.block->recordBuffer, sizeof id);
        ++id;
        std::memcpy(call.block->recordBuffer, &id, sizeof id);
        if (pwk::AddRecord(call.block, false) != 0) return 1;
        if (stop == Stop::kNoMemory) throw std::bad_alloc();
        if (stop == Stop::kOther) throw std::runtime_error("other");
        pwk::RaiseInternalError(4321);
    }

    pwk::test::TempDir dir;
    // The part after the file name selects table T within the file. The members below build on the
    // ones above them, and destruction runs backwards, so the blocks are freed before the record
    // type and the folder go.
    std::string name = dir.File("undo.pwk") + "\\!T";
    hv::RecordType type;
    Block batching{type, name};
    Block failing{type, name};
    pwk::Handler previous = nullptr;
};

// The call that fails takes back its own two adds and its record numbers; the
// adds another block batched before it and after it stay, also after a reopen.
TEST_F(FailingCall, TakesBackOnlyItsOwnChanges) {
    ASSERT_EQ(Call(OP_BEGIN_BATCH, batching), 0);
    for (int32_t id = 1; id <= 5; ++id) ASSERT_EQ(Add(batching, id), 0);
    const uint32_t lastNumber = Current(batching);
    SetId(failing, 100);
    EXPECT_EQ(Call(kTestOperation, failing), ERR_INTERNAL);
    EXPECT_STREQ(HvHost_FileErrorCode(), "4321");
    // The failed state belongs to one control block: this one keeps answering the error while
    // batching goes on adding to the same file.
    EXPECT_EQ(Call(OP_COUNT_RECORDS, failing), ERR_INTERNAL);
    for (int32_t id = 6; id <= 10; ++id) ASSERT_EQ(Add(batching, id), 0);
    EXPECT_EQ(Count(batching), 10);
    // If the fifth add had number 5, the next five must get 6 to 10; numbers used up by the failed
    // adds of 100 and 101 would have made them 8 to 12.
    EXPECT_EQ(Current(batching), lastNumber + 5) << "the failed call's numbers were given back";
    ASSERT_EQ(Call(OP_CLOSE, failing), 0);
    ASSERT_EQ(Call(OP_END_BATCH, batching), 0);
    ASSERT_EQ(Call(OP_CLOSE, batching), 0);

    // A new block on the closed file shows what was really stored, not what the batching block
    // still held in memory.
    Block reopened{type, name};
    ASSERT_EQ(Call(OP_OPEN, reopened, 0x42), 0);
    EXPECT_EQ(Count(reopened), 10);
    for (int32_t id = 1; id <= 10; ++id) EXPECT_EQ(ReadById(reopened, id), 0) << id;
    EXPECT_EQ(ReadById(reopened, 100), ERR_RECORD_NOT_FOUND);
    EXPECT_EQ(ReadById(reopened, 101), ERR_RECORD_NOT_FOUND);
    EXPECT_EQ(Call(OP_CLOSE, reopened), 0);
}

// Without uncommitted work of other calls the failing call's changes are all
// there is to take back. A call stopped by anything else than an internal
// error leaves nothing half done either (its table is not failed then).
TEST_F(FailingCall, OnAFileWithoutOtherChanges) {
    ASSERT_EQ(Add(batching, 1), 0);
    // The internal error has to come last: it fails the block, and a further call would be
    // answered from the stored error without running the handler.
    const struct {
        Stop stop;
        int32_t error;
    } cases[] = {
        {Stop::kNoMemory, ERR_NO_MEMORY}, {Stop::kOther, ERR_INTERNAL}, {Stop::kInternalError, ERR_INTERNAL}};
    for (const auto& c : cases) {
        stop = c.stop;
        // Set in every round, since the handler leaves 101 in the buffer.
        SetId(failing, 100);
        EXPECT_EQ(Call(kTestOperation, failing), c.error);
        EXPECT_EQ(Count(batching), 1);
        EXPECT_EQ(ReadById(batching, 100), ERR_RECORD_NOT_FOUND);
        EXPECT_EQ(ReadById(batching, 101), ERR_RECORD_NOT_FOUND);
    }
    stop = Stop::kInternalError;
    ASSERT_EQ(Add(batching, 2), 0);
    EXPECT_EQ(Count(batching), 2);
}

// A real internal error (a stored record of the wrong length) fails the
// table; closing it succeeds, and the reopened table works normally.
TEST(RealInternalError, FailedTableClosesAndReopensNormally) {
    hv::RecordType type;
    type.Field("ID", hv::FieldType::Int32);
    pwk::test::TempDir dir;
    const std::string path = dir.File("damaged.pwk");
    hv::FileDecl decl(&type);
    decl.SetName(path + "\\!T");
    decl.SetFlags(HOSTFILE_CREATE);
    auto call = [&](int32_t operation, intptr_t argument = 0) -> Outcome {
        intptr_t args[8] = {argument};
        Hol$clearerror();
        // Also clears the file error code and message, so the comparison of codes further down
        // cannot succeed on texts left by an earlier call.
        Hol$setfileerror("", "");
        const intptr_t value = PINEWICK(operation, decl.Host(), args);
        return {value, HvHost_Error(), HvHost_FileErrorCode(), HvHost_FileErrorMessage()};
    };
    auto add = [&](int32_t id) {
        std::memcpy(decl.Record(), &id, sizeof id);
        return call(OP_ADD_RECORD).error;
    };
    ASSERT_EQ(call(OP_CREATE).error, 0);
    ASSERT_EQ(call(OP_OPEN, 0x42).error, 0);
    ASSERT_EQ(add(1), 0);
    const uint32_t damaged = pwk::RawToNative(decl.Host()->block->currentRecord);
    ASSERT_EQ(add(2), 0);
    const uint32_t sound = pwk::RawToNative(decl.Host()->block->currentRecord);
    // The table number is needed to find the record in the storage layer, and is copied while the
    // table is still open.
    uint8_t table[4];
    std::memcpy(table, decl.Host()->block->tableNumber, sizeof table);
    ASSERT_EQ(call(OP_CLOSE).error, 0);
    {
        pwk::PwkFile file;
        // Works on the file below the driver, which has closed it. The change starts with
        // EnterWriteMode and is finished by EndOperation before the file is closed and handed
        // back.
        ASSERT_EQ(file.Open(path.c_str(), 0x42, nullptr), 0u);
        uint8_t record[4];
        pwk::NativeToRaw(damaged, record);
        file.EnterWriteMode();
        pwk::DeleteEntry(file, pwk::FindDataRecord(file, table, record));
        const uint8_t shortImage[3] = {'x', 'x', 'x'};
        // Puts an entry back under the same table and record number, but with an image of 3 bytes
        // where an Int32 record has 4. release() gives the entry up to InsertEntry, so nothing
        // here deletes it.
        pwk::InsertEntry(file, pwk::NewDataEntry(table, record, shortImage, sizeof shortImage).release());
        ASSERT_EQ(file.EndOperation(), 0u);
        file.Close();
    }

    ASSERT_EQ(call(OP_OPEN, 0x42).error, 0);
    const Outcome failure = call(OP_READ_BY_NUMBER, damaged);
    ASSERT_EQ(failure.error, ERR_INTERNAL);
    ASSERT_FALSE(failure.code.empty());
    // Code 2700 would mean that some other exception was caught, not an internal error raised by
    // the driver.
    EXPECT_NE(failure.code, "2700");
    // Once the table has failed, even the sound record, the count and an add are refused with the
    // code of the first failure.
    for (int32_t operation : {OP_READ_BY_NUMBER, OP_COUNT_RECORDS, OP_ADD_RECORD}) {
        const Outcome refused = call(operation, sound);
        EXPECT_EQ(refused.error, ERR_INTERNAL) << operation;
        EXPECT_EQ(refused.code, failure.code) << operation;
    }
    EXPECT_EQ(call(OP_CLOSE).error, 0);
    ASSERT_NE(V(decl.Host()->block), nullptr);
    EXPECT_EQ(V(decl.Host()->block->caughtError), 0u) << "the close leaves the failed state";

    ASSERT_EQ(call(OP_OPEN, 0x42).error, 0);
    EXPECT_EQ(call(OP_READ_BY_NUMBER, sound).error, 0);
    const Outcome count = call(OP_COUNT_RECORDS);
    EXPECT_EQ(count.error, 0);
    // The damage replaced one entry by another, so both records still count although one of them
    // cannot be read.
    EXPECT_EQ(count.value, 2);
    EXPECT_EQ(add(3), 0);
    EXPECT_EQ(call(OP_CLOSE).error, 0);
    if (decl.Host()->block != nullptr) {
        decl.Host()->block->controlWord = CONTROL_FREE_BLOCK;
        call(OP_CURRENT_KEY);
    }
    HvHost_ForgetFile(decl.Host());
}

// Calls the handler directly on a hand-made block. Only the state word changes between the two
// calls, which shows that it decides the answer: the block's normalized name while open, the
// declared name otherwise.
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
    // The result is handed over as a pointer and a length, so the string is built from both and
    // does not rely on a terminator.
    EXPECT_EQ(std::string(call.resultText, call.resultLength), normalized);
    block.stateWord = 0;
    EXPECT_EQ(pwk::FileNameHandler(call), 0);
    EXPECT_EQ(std::string(call.resultText, call.resultLength), "declared.pwk");
}

}  // namespace
