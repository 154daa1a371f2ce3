// The framing of PINEWICK as a host sees it: values, posted errors, the host's
// string stack and the driver's block across calls.
#include <cstring>
#include <set>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "driver_fixture.h"
#include "support/temp_dir.h"

namespace {

// Drives the driver's single entry point as a host would and checks what surrounds an operation
// rather than its work on records: return value, posted error, strings taken from and left on the
// host's stack, and the lifetime of the block. Tests go through hv::File, or call the entry
// directly where the raw stack or error state matters. Apart from one test that creates a real
// table, they run on a table that is not open. The last test sweeps the codes from -1 to 300 and
// compares each answer with tables, so a change to one operation's answer must be made there too.
class Framing : public LoadedDriver {
protected:
    // Must stay declared before decl: members are initialized in this order, and decl is
    // constructed with the address of record.type.
    SmallRecord record;
    hv::FileDecl decl{&record.type};
    void SetUp() override {
        LoadedDriver::SetUp();
        decl.SetName("people.pwk");
        // The order matters to the tests: BY_ID is key 0 and BY_NAME is key 1, and they are used
        // by these indexes.
        decl.AddKey({"BY_ID", "", {record.id}, 0});
        decl.AddKey({"BY_NAME", "", {record.name}, HOSTKEY_DUPLICATES});
    }
    // One raw call with the given strings pushed first (the last is string 1);
    // the host's error state is cleared before it.
    intptr_t Raw(int32_t operation, std::vector<intptr_t> args,
                 const std::vector<std::string>& strings = {}) {
        // Strings are pushed in the order given, so the last one ends on top of the stack and is
        // the first to be taken.
        for (const std::string& s : strings) Hol$PushString(s.data(), static_cast<int32_t>(s.size()));
        Hol$clearerror();
        // The call gets eight argument slots however few the test names; unnamed ones are 0. A
        // list longer than eight would be cut.
        args.resize(8, 0);
        return Driver().Call(operation, decl.Host(), args.data());
    }
};

// Gaps in the numbering: codes between 1 and 95 that are refused like those outside the range. The
// test below adds the edges, such as 0 and 96.
const std::set<int32_t> kNotOperations = {35, 39, 51, 53, 55, 59, 68, 69, 70, 80, 81, 83, 87, 88, 89, 90, 94};

// Unlike OP_IGNORED, which does no work but still makes the driver build its block, this operation
// leaves no block, no open and an inactive file behind.
TEST_F(Framing, NothingDoesNothing) {
    hv::File file(Driver(), decl);
    hv::Result r = file.Call(OP_NOTHING);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(file.Block(), nullptr);
    EXPECT_EQ(hv::host::ThreadedOpens(file.Host()), 0u);
    EXPECT_FALSE(hv::host::IsActive(file.Host()));
}

TEST_F(Framing, CodesOutsideTheTableAreRefused) {
    hv::File file(Driver(), decl);
    std::vector<int32_t> codes(kNotOperations.begin(), kNotOperations.end());
    // Values beyond one byte check that the whole code is compared: 300 cut to its low byte would
    // be 44, and 256 would be 0.
    for (int32_t code : {-1, 0, 96, 97, 255, 256, 300, 100000, INT32_MIN}) codes.push_back(code);
    for (int32_t code : codes) {
        hv::Result r = file.Call(code, {}, {"a", "b"});
        EXPECT_EQ(r.error, ERR_NOT_SUPPORTED) << code;
        EXPECT_EQ(r.value, 0) << code;
        EXPECT_EQ(r.errorFile, file.Host()) << code;
    }
}

TEST_F(Framing, BoundaryOperations) {
    hv::File file(Driver(), decl);
    struct Case {
        int32_t operation;
        bool key;
        std::vector<std::string> strings;
    };
    for (const Case& c :
         {Case{OP_IGNORED, false, {}}, Case{OP_SET_KEY_PROPERTY, true, {"2", "x"}},
          Case{OP_BEGIN_BATCH, false, {}}, Case{OP_END_BATCH, false, {}}, Case{OP_CURRENT_KEY, false, {}}}) {
        // CallKey takes the index of the key and puts that key in slot 0, so the list {0} holds
        // the arguments after it.
        hv::Result r =
            c.key ? file.CallKey(c.operation, 0, {0}, c.strings) : file.Call(c.operation, {}, c.strings);
        EXPECT_EQ(r.error, 0) << c.operation;
        EXPECT_EQ(r.value, 0) << c.operation;
    }
    // The result is the address of the entry routine itself, the same one a lookup by name in the
    // loaded driver gives.
    EXPECT_EQ(file.Call(OP_GET_ENTRY).value, reinterpret_cast<intptr_t>(Driver().Symbol("PINEWICK")));
}

TEST_F(Framing, CurrentKeyIsItsPlaceInTheKeyArray) {
    hv::File file(Driver(), decl);
    // This call has two uses: it builds the block that the test changes next, and it shows that 0
    // means no current key.
    ASSERT_EQ(file.Call(OP_CURRENT_KEY).value, 0);
    Drv_FCB* block = file.Block();
    ASSERT_NE(block, nullptr);
    // The current key is set by hand, since no table is open to select one. keys[1] must come back
    // as 2: index plus one, which keeps 0 free for none.
    block->currentKey = &block->keys[1];
    EXPECT_EQ(file.Call(OP_CURRENT_KEY).value, 2);
}

TEST_F(Framing, BatchMarkerIsSetAndCleared) {
    hv::File file(Driver(), decl);
    ASSERT_EQ(file.Call(OP_BEGIN_BATCH).error, 0);
    // Both operations need the block to survive between them, because the marker is stored in it.
    ASSERT_NE(file.Block(), nullptr);
    EXPECT_EQ(V(file.Block()->batchMarker), 1);
    EXPECT_EQ(file.Call(OP_END_BATCH).error, 0);
    EXPECT_EQ(V(file.Block()->batchMarker), 0);
}

TEST_F(Framing, FileNameInEachForm) {
    struct Case {
        hv::NameForm form;
        const char* name;
    };
    for (const Case& c :
         {Case{hv::NameForm::Counted, "people.pwk\\!PEOPLE"}, Case{hv::NameForm::Terminated, "a.pwk"},
          Case{hv::NameForm::LengthByte, "b.pwk\\!T"}}) {
        hv::FileDecl named(&record.type);
        named.SetName(c.name, c.form);
        hv::File file(Driver(), named);
        hv::Result r = file.Call(OP_FILE_NAME);
        EXPECT_EQ(r.error, 0);
        // The name comes back as the same text whichever form the host stored it in, with the
        // table part after the backslash and exclamation mark included.
        EXPECT_EQ(r.text, std::optional<std::string>(c.name));
    }
}

TEST_F(Framing, SetAOperationStartsFromAFreshBlock) {
    hv::File file(Driver(), decl);
    ASSERT_EQ(file.Call(OP_CURRENT_KEY).error, 0);
    // The 7 is a mark: it survives as long as the block is kept and reads 0 once a new block is
    // built. The block is fetched again for each check because a pointer from before the call may
    // be stale.
    file.Block()->changedNames = 7;
    file.Call(OP_CURRENT_KEY);
    EXPECT_EQ(V(file.Block()->changedNames), 7u) << "an operation outside set A keeps the block";
    file.Call(OP_FILE_NAME);
    EXPECT_EQ(V(file.Block()->changedNames), 0u);

    // With this set, the same OP_FILE_NAME call that reset the mark above must leave it at 7.
    file.SetKeepBlock(true);
    file.Block()->changedNames = 7;
    file.Call(OP_FILE_NAME);
    EXPECT_EQ(V(file.Block()->changedNames), 7u) << "a kept block survives set A";
}

TEST_F(Framing, StringArgumentsArePoppedAndReleased) {
    hv::File file(Driver(), decl);
    // Builds the block first, so the cases below run on a file that already has one.
    file.Call(OP_CURRENT_KEY);
    const intptr_t key = reinterpret_cast<intptr_t>(decl.Key(0));
    struct Case {
        int32_t operation;
        std::vector<intptr_t> args;
        std::vector<std::string> strings;
        size_t pushedResult;
    };
    // Code 88 is not an operation, yet its string must be taken as well; otherwise a refused call
    // would leave the host's stack one string too deep.
    for (const Case& c :
         {Case{OP_COMMAND, {}, {"REGISTER"}, 1}, Case{OP_SET_PROPERTY, {0}, {"1", "29232"}, 0},
          Case{OP_SET_KEY_PROPERTY, {key, 0}, {"1", "2"}, 0}, Case{88, {}, {"x"}, 0},
          Case{OP_BUILD_FROM_COMPONENTS_FILTERED, {key}, {"ID", "ID>1"}, 0},
          Case{OP_GET_PROPERTY, {0}, {"29232"}, 1}}) {
        // Measured before Raw pushes anything, so the strings pushed must be gone afterwards.
        // OP_COMMAND, for example, gets one string, takes it and leaves its result: depth plus 1.
        const size_t depth = hv::host::StackDepth();
        Raw(c.operation, c.args, c.strings);
        EXPECT_EQ(hv::host::StackDepth(), depth + c.pushedResult) << c.operation;
        while (hv::host::StackDepth() > depth) Hol$PopTemp(nullptr);
    }
}

TEST_F(Framing, FailedTestsOfTheEndsGiveOne) {
    hv::File file(Driver(), decl);
    for (int32_t operation : {OP_TEST_END, OP_TEST_BEGINNING}) {
        hv::Result r = file.Call(operation);
        EXPECT_NE(r.error, 0);
        // A failed test answers 1, as if the end were reached, so a loop that runs until the end
        // stops instead of running on. Other operations in the sweep answer 0 when they fail.
        EXPECT_EQ(r.value, 1) << operation;
    }
}

TEST_F(Framing, StringResultWithoutBlockIsEmpty) {
    // One byte over the limit, so the block can never be built and each call below meets a file
    // without one.
    decl.SetRecordLength(15001);
    hv::File file(Driver(), decl);
    for (int32_t operation : {OP_FILE_NAME, OP_COMMAND, OP_GET_PROPERTY, OP_GET_POSITION}) {
        hv::Result r = file.Call(operation, {}, {"1"});
        EXPECT_EQ(r.error, ERR_DECLARATION);
        // The result is an empty string and not an absent one: the host expects a string from
        // these operations even when they fail.
        EXPECT_EQ(r.text, std::optional<std::string>("")) << operation;
        EXPECT_EQ(file.Block(), nullptr);
    }
}

// Without a declared file the call is refused, and the host's string stack
// is left as any call leaves it: the operation's strings are taken and a
// string-result operation leaves an empty string.
TEST_F(Framing, CallWithoutAFileKeepsTheStringStack) {
    // The second column is how many strings the operation takes, the third whether it leaves one.
    // OP_SET_PROPERTY takes 2 and leaves none, so the stack must return to its starting depth.
    const struct {
        int32_t operation;
        size_t pushed;
        bool result;
    } cases[] = {{OP_FILE_NAME, 0, true},     {OP_COMMAND, 1, true},      {OP_GET_PROPERTY, 1, true},
                 {OP_SET_PROPERTY, 2, false}, {OP_CURRENT_KEY, 0, false}, {OP_GET_KEY_POSITION, 0, true}};
    for (const auto& c : cases) {
        const size_t depth = hv::host::StackDepth();
        // Strings with copies of their own, which a string left untaken or
        // unreleased leaks.
        for (size_t i = 0; i < c.pushed; ++i) {
            Hol$PushString("REGISTER", 8);
            Hol$StackHeap();
        }
        Hol$clearerror();
        intptr_t args[8] = {};
        EXPECT_EQ(Driver().Call(c.operation, nullptr, args), 0) << c.operation;
        EXPECT_EQ(HvHost_Error(), ERR_NOT_SUPPORTED) << c.operation;
        // An assertion, because the pop below would otherwise take a string that belongs to
        // someone else, or none.
        ASSERT_EQ(hv::host::StackDepth(), depth + (c.result ? 1 : 0)) << c.operation;
        if (c.result) {
            HostString top{};
            Hol$PopTemp(&top);
            EXPECT_EQ(top.length, 0) << c.operation;
            Hol$freestr(&top);
        }
    }
}

// Control bit 0 clears the host's error after a successful call, and only
// then; bit 2 keeps the code of the last operation.
TEST_F(Framing, ControlWordClearsTheErrorAndRemembersTheOperation) {
    hv::File file(Driver(), decl);
    // The pointer taken after this call is used through the whole loop, so the rows may use only
    // operations that keep the block. OP_FILE_NAME, for instance, starts from a fresh one and
    // would leave the pointer stale.
    ASSERT_EQ(file.Call(OP_CURRENT_KEY).error, 0);
    Drv_FCB* block = file.Block();
    intptr_t args[8] = {};
    // Each row starts with ERR_NO_RECORD already posted. A successful call with the clear bit
    // turns it into 0 and without the bit leaves it. Code 96 fails, so its own error replaces the
    // old one and stays even with the clear bit, but it is still remembered.
    const struct {
        uint32_t control;
        int32_t operation;
        int32_t error;        // the host's error after the call
        uint32_t remembered;  // the last-operation field after it
    } cases[] = {
        {0, OP_CURRENT_KEY, ERR_NO_RECORD, 0},
        {CONTROL_CLEAR_ERROR, OP_CURRENT_KEY, 0, 0},
        {CONTROL_CLEAR_ERROR, 96, ERR_NOT_SUPPORTED, 0},
        {CONTROL_REMEMBER_OP, OP_CURRENT_KEY, ERR_NO_RECORD, OP_CURRENT_KEY},
        {CONTROL_REMEMBER_OP, 96, ERR_NOT_SUPPORTED, 96},
        {CONTROL_CLEAR_ERROR | CONTROL_REMEMBER_OP, OP_GET_ENTRY, 0, OP_GET_ENTRY},
    };
    for (const auto& c : cases) {
        // Reset for each row, or a code remembered by an earlier row could pass for this row's
        // result.
        block->lastOperation = 0;
        block->controlWord = c.control;
        // An error the program has not seen yet, from an earlier call.
        Hol$seterror(ERR_NO_RECORD);
        // Called directly and not through Raw, which clears the host's error first and would wipe
        // the one just posted.
        Driver().Call(c.operation, decl.Host(), args);
        EXPECT_EQ(HvHost_Error(), c.error) << c.control << " " << c.operation;
        EXPECT_EQ(V(block->lastOperation), c.remembered) << c.control << " " << c.operation;
    }
}

// A key operation's own arguments follow the key in slot 0.
TEST_F(Framing, KeyOperationsTakeTheirArgumentsAfterTheKey) {
    // Declared before the file, so it is destroyed after it and the directory outlives the file's
    // use of it.
    pwk::test::TempDir dir;
    decl.SetName(dir.File("args.pwk"));
    // Without this flag OP_CREATE answers ERR_CREATE_NOT_ALLOWED, as the table below lists.
    decl.SetFlags(HOSTFILE_CREATE);
    hv::File file(Driver(), decl);
    ASSERT_EQ(file.Call(OP_CREATE).error, 0);
    ASSERT_EQ(file.Call(OP_OPEN, {0x42}).error, 0);
    std::vector<intptr_t> numbers;
    for (int32_t id : {1, 2}) {
        // ID lies at offset 0 of the record, so copying 4 bytes to the start sets it. The name is
        // left alone and may repeat, which BY_NAME allows; BY_ID does not, so the ids differ.
        std::memcpy(file.Record(), &id, sizeof id);
        ASSERT_EQ(file.Call(OP_ADD_RECORD).error, 0);
        // Read straight after the add, while the new record is the current one.
        numbers.push_back(file.Call(OP_CURRENT_NUMBER).value);
    }
    for (size_t i = 0; i < numbers.size(); ++i) {
        // The old ID is wiped, so a correct value afterwards must come from the read and not from
        // the buffer's earlier contents.
        std::memset(file.Record(), 0, sizeof(int32_t));
        // The key goes to slot 0 and the record number to slot 1. Were the number looked for in
        // slot 0, the key's address would be taken for it.
        ASSERT_EQ(file.CallKey(OP_READ_BY_NUMBER_KEY, 0, {numbers[i]}).error, 0) << i;
        int32_t id = 0;
        std::memcpy(&id, file.Record(), sizeof id);
        EXPECT_EQ(id, static_cast<int32_t>(i + 1));
        EXPECT_EQ(file.CallKey(OP_CURRENT_NUMBER_KEY, 1).value, numbers[i]);
    }
    EXPECT_EQ(file.Call(OP_CLOSE).error, 0);
}

TEST_F(Framing, KeyOperationsNeedTheFilesOwnKey) {
    hv::File file(Driver(), decl);
    file.Call(OP_CURRENT_KEY);
    hv::FileDecl other(&record.type);
    other.AddKey({"K", "", {record.id}, 0});
    hv::File otherFile(Driver(), other);
    // Gives the other file a block as well, so its key is a properly linked one that merely
    // belongs to a different file.
    otherFile.Call(OP_CURRENT_KEY);
    const intptr_t foreignKey = reinterpret_cast<intptr_t>(other.Key(0));
    // Two wrong keys: none at all, and a valid one of another declaration. The last line shows the
    // same operation passing with the file's own key.
    for (intptr_t key : {intptr_t{0}, foreignKey}) {
        hv::Result r = file.Call(OP_SET_KEY_PROPERTY, {key, 0}, {"1", "2"});
        EXPECT_EQ(r.error, ERR_NOT_SUPPORTED);
    }
    EXPECT_EQ(file.CallKey(OP_SET_KEY_PROPERTY, 1, {0}, {"1", "2"}).error, 0);
}

// What each code answers on a table that is not open: the result with the
// strings of the sweep ("s2", "s1") and without strings. Codes missing here
// are not operations (80). Key operations are listed with a key of the file;
// without one they answer 80.
struct Expected {
    int32_t code;
    int32_t withStrings;
    int32_t withoutStrings;
};
constexpr int32_t kNotOpen = ERR_NOT_OPEN;
// Looked up by comparing codes, so the order of the rows is free; if a code appeared twice, the
// later row would win. The two columns differ where a string is a file name: OP_COPY_FILE looks
// for the table when it gets strings and reports a missing name when it gets none.
constexpr Expected kOnATableNotOpen[] = {
    {OP_ADD_RECORD, kNotOpen, kNotOpen},
    {OP_TEST_BEGINNING, kNotOpen, kNotOpen},
    {OP_ADD_WITHOUT_KEYS, kNotOpen, kNotOpen},
    {OP_CLOSE, 0, 0},
    {OP_COMMIT, 0, 0},  // no transaction to commit
    {OP_COPY_FILE, ERR_TABLE_NOT_FOUND, ERR_NO_FILE_NAME},
    {OP_CREATE, ERR_CREATE_NOT_ALLOWED, ERR_CREATE_NOT_ALLOWED},
    {OP_DELETE_RECORD, kNotOpen, kNotOpen},
    {OP_TEST_DUPLICATE, kNotOpen, kNotOpen},
    {OP_EMPTY_TABLE, kNotOpen, kNotOpen},
    {OP_TEST_END, kNotOpen, kNotOpen},
    {OP_READ_BY_KEY, kNotOpen, kNotOpen},
    {OP_READ_BY_NUMBER, kNotOpen, kNotOpen},
    {OP_READ_BY_NUMBER_KEY, kNotOpen, kNotOpen},
    {OP_REQUEST_HOLD, 0, 0},
    {OP_REQUEST_HOLD_WAIT, 0, 0},
    {OP_LOCK_TABLE, kNotOpen, kNotOpen},
    {OP_LOCK_TABLE_WAIT, kNotOpen, kNotOpen},
    {OP_JOIN_TRANSACTION, kNotOpen, kNotOpen},
    {OP_FILE_NAME, 0, 0},
    {OP_READ_NEXT, kNotOpen, kNotOpen},
    {OP_OPEN, ERR_TABLE_NOT_FOUND, ERR_TABLE_NOT_FOUND},
    {OP_CURRENT_NUMBER, kNotOpen, kNotOpen},
    {OP_CURRENT_NUMBER_KEY, kNotOpen, kNotOpen},
    {OP_FLUSH, 0, 0},
    {OP_UPDATE_RECORD, kNotOpen, kNotOpen},
    {OP_READ_PREVIOUS, kNotOpen, kNotOpen},
    {OP_COUNT_RECORDS, kNotOpen, kNotOpen},
    {OP_COUNT_KEY_ENTRIES, kNotOpen, kNotOpen},
    {OP_RELEASE_HOLD, kNotOpen, kNotOpen},
    {OP_REMOVE, ERR_TABLE_NOT_FOUND, ERR_TABLE_NOT_FOUND},
    {OP_RENAME, ERR_TABLE_NOT_FOUND, ERR_NO_FILE_NAME},
    {OP_ROLLBACK, 0, 0},
    {OP_ORDER_RECORDS, kNotOpen, kNotOpen},
    {OP_LOCATE_THEN_RECORDS, kNotOpen, kNotOpen},
    {OP_ORDER_RECORDS_AT, kNotOpen, kNotOpen},
    {OP_ORDER_KEY, kNotOpen, kNotOpen},
    {OP_LOCATE_THEN_KEY, kNotOpen, kNotOpen},
    {OP_ORDER_KEY_AT_RECORD, kNotOpen, kNotOpen},
    {OP_ORDER_KEY_AT_VALUE, kNotOpen, kNotOpen},
    {OP_OPEN_SECOND, ERR_TABLE_NOT_FOUND, ERR_TABLE_NOT_FOUND},
    {OP_SKIP_RECORDS, kNotOpen, kNotOpen},
    {OP_UNLOCK_TABLE, kNotOpen, kNotOpen},
    {OP_SIZE, kNotOpen, kNotOpen},
    {OP_UPDATE_BY_NUMBER, kNotOpen, kNotOpen},
    {OP_IGNORED, 0, 0},
    {OP_TEST_DUPLICATE_KEY, kNotOpen, kNotOpen},
    {OP_REQUEST_WATCH, kNotOpen, kNotOpen},
    {OP_COMMAND, 0, 0},
    {OP_GET_POSITION, kNotOpen, kNotOpen},
    {OP_GET_KEY_POSITION, kNotOpen, kNotOpen},
    {OP_ORDER_RECORDS_FROM_POSITION, kNotOpen, kNotOpen},
    {OP_ORDER_KEY_FROM_POSITION, kNotOpen, kNotOpen},
    {OP_REQUEST_NO_MEMOS, 0, 0},
    {OP_READ_BY_POSITION, kNotOpen, kNotOpen},
    {OP_READ_BY_KEY_POSITION, kNotOpen, kNotOpen},
    {OP_SET_PROPERTY, 0, 0},
    {OP_GET_PROPERTY, 0, 0},
    {OP_CURRENT_KEY, 0, 0},
    {OP_NOTHING, 0, 0},
    {OP_BLOB_READ, ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED},  // the file has no BLOB 1
    {OP_BLOB_WRITE, ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED},
    {OP_BLOB_SIZE, ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED},
    {OP_SET_BLOB_PROPERTY, ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED},
    {OP_GET_BLOB_PROPERTY, 0, 0},
    {OP_CLEAR_BUFFER, 0, 0},
    {OP_SET_KEY_PROPERTY, 0, 0},
    {OP_GET_KEY_PROPERTY, 0, 0},
    {OP_GET_ENTRY, 0, 0},
    {OP_BEGIN_BATCH, 0, 0},
    {OP_END_BATCH, 0, 0},
    {OP_COUNT_EXCEEDS, 0, 0},
};
// Used in two ways by the sweep: these codes receive the key in slot 0 in the round with a key,
// and in the other rounds their expected answer becomes ERR_NOT_SUPPORTED whatever the table says.
const std::set<int32_t> kKeyOperations = {5,  6,  15, 17, 28, 33, 34, 42, 44, 45,
                                          46, 47, 57, 62, 64, 67, 85, 86, 89};
// The key builds on a table that is not open open it themselves (and find no
// file); one key's build needs its key, the builds from component text take
// only a dynamic index, and the deferred run has nothing deferred.
int32_t ExpectedBuildAnswer(int32_t code, bool withKey) {
    switch (code) {
        case OP_BUILD_ALL_KEYS:
        case OP_BUILD_AND_SHRINK:
            return ERR_TABLE_NOT_FOUND;
        case OP_BUILD_ONE_KEY:
            // Without its key the operation is refused before it tries to open the table, so the
            // missing file is not noticed.
            return withKey ? ERR_TABLE_NOT_FOUND : ERR_NOT_SUPPORTED;
        case OP_RUN_DEFERRED:
            return 0;
        default:
            // Covers the builds from component text: the sweep's keys are not dynamic indexes, so
            // these are refused with a key as well as without one.
            return ERR_NOT_SUPPORTED;
    }
}
const std::set<int32_t> kBuilds = {OP_BUILD_ALL_KEYS,   OP_BUILD_FROM_COMPONENTS,          OP_BUILD_ONE_KEY,
                                   OP_BUILD_AND_SHRINK, OP_BUILD_FROM_COMPONENTS_FILTERED, OP_RUN_DEFERRED};

// Every code, with strings and with and without a key, on a file whose block
// does not exist yet, exists, and was closed: each call gives the result and
// the value of the table above.
TEST_F(Framing, EveryCodeOnEveryKindOfFile) {
    pwk::test::TempDir dir;
    decl.SetName(dir.File("people.pwk"));
    hv::File file(Driver(), decl);
    const intptr_t key = reinterpret_cast<intptr_t>(decl.Key(0));
    const intptr_t entry = reinterpret_cast<intptr_t>(Driver().Symbol("PINEWICK"));
    // Round 0 has no block, round 1 has a block and passes a key, round 2 follows a close and
    // passes none.
    for (int round = 0; round < 3; ++round) {
        const bool withKey = round == 1;
        if (round == 2) file.Call(OP_CLOSE);
        for (int32_t code = -1; code <= 300; ++code) {
            // Round 0 drops the block left by the previous code: the control bit asks for it to be
            // freed, and a harmless call carries that out. So the first of the two calls below
            // meets a file without a block.
            if (round == 0 && file.Block() != nullptr) {
                file.Block()->controlWord = CONTROL_FREE_BLOCK;
                file.Call(OP_CURRENT_KEY);
            }
            // The key goes only where a key belongs: in other operations slot 0
            // is an access mode, a count or a record number.
            const intptr_t first = withKey && kKeyOperations.count(code) != 0 ? key : 0;
            // The last string pushed is string 1, hence the order s2, s1. The numbers 1, 2 and 3
            // fill the slots after the first.
            const hv::Result with = file.Call(code, {first, 1, 2, 3}, {"s2", "s1"});
            // The same without strings: a pop from the host's empty stack gives an empty string.
            const hv::Result without = file.Call(code, {first});
            const std::string where = "code " + std::to_string(code) + ", round " + std::to_string(round);
            // The builds are compared by error alone and skip the value check, since their answers
            // come from the function above and not from the table.
            if (kBuilds.count(code) != 0) {
                for (const hv::Result& r : {with, without})
                    EXPECT_EQ(r.error, ExpectedBuildAnswer(code, withKey)) << where;
                continue;
            }
            // The default for codes absent from the table, which makes a new operation fail here
            // until it gets a row.
            Expected expected{code, ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED};
            for (const Expected& e : kOnATableNotOpen) {
                if (e.code == code) expected = e;
            }
            // Comes after the table lookup on purpose, as it must override the row that was found.
            if (kKeyOperations.count(code) != 0 && !withKey)
                expected = {code, ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED};
            EXPECT_EQ(with.error, expected.withStrings) << where;
            EXPECT_EQ(without.error, expected.withoutStrings) << where;
            // Three codes do not return 0: the entry query gives an address, and the two end tests
            // give 1 because they fail on a table that is not open.
            const intptr_t value = code == OP_GET_ENTRY                               ? entry
                                   : code == OP_TEST_BEGINNING || code == OP_TEST_END ? 1
                                                                                      : 0;
            EXPECT_EQ(with.value, value) << where;
            EXPECT_EQ(without.value, value) << where;
        }
    }
}

}  // namespace
