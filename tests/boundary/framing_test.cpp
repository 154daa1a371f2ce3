// The framing of PINEWICK as a host sees it: values, posted errors, the host's
// string stack and the driver's block across calls.
#include <set>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "driver_fixture.h"

namespace {

class Framing : public LoadedDriver {
protected:
    SmallRecord record;
    hv::FileDecl decl{&record.type};
    void SetUp() override {
        LoadedDriver::SetUp();
        decl.SetName("people.pwk");
        decl.AddKey({"BY_ID", "", {record.id}, 0});
        decl.AddKey({"BY_NAME", "", {record.name}, HOSTKEY_DUPLICATES});
    }
    // One raw call with the given strings pushed first (the last is string 1);
    // the host's error state is cleared before it.
    intptr_t Raw(int32_t operation, std::vector<intptr_t> args,
                 const std::vector<std::string>& strings = {}) {
        for (const std::string& s : strings) Hol$PushString(s.data(), static_cast<int32_t>(s.size()));
        Hol$clearerror();
        args.resize(8, 0);
        return Driver().Call(operation, decl.Host(), args.data());
    }
};

const std::set<int32_t> kNotOperations = {35, 39, 51, 53, 55, 59, 68, 69, 70, 80, 81, 83, 87, 88, 89, 90, 94};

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
        hv::Result r =
            c.key ? file.CallKey(c.operation, 0, {0}, c.strings) : file.Call(c.operation, {}, c.strings);
        EXPECT_EQ(r.error, 0) << c.operation;
        EXPECT_EQ(r.value, 0) << c.operation;
    }
    EXPECT_EQ(file.Call(OP_GET_ENTRY).value, reinterpret_cast<intptr_t>(Driver().Symbol("PINEWICK")));
}

TEST_F(Framing, CurrentKeyIsItsPlaceInTheKeyArray) {
    hv::File file(Driver(), decl);
    ASSERT_EQ(file.Call(OP_CURRENT_KEY).value, 0);
    Drv_FCB* block = file.Block();
    ASSERT_NE(block, nullptr);
    block->currentKey = &block->keys[1];
    EXPECT_EQ(file.Call(OP_CURRENT_KEY).value, 2);
}

TEST_F(Framing, BatchMarkerIsSetAndCleared) {
    hv::File file(Driver(), decl);
    ASSERT_EQ(file.Call(OP_BEGIN_BATCH).error, 0);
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
        EXPECT_EQ(r.text, std::optional<std::string>(c.name));
    }
}

TEST_F(Framing, SetAOperationStartsFromAFreshBlock) {
    hv::File file(Driver(), decl);
    ASSERT_EQ(file.Call(OP_CURRENT_KEY).error, 0);
    file.Block()->changedNames = 7;
    file.Call(OP_CURRENT_KEY);
    EXPECT_EQ(V(file.Block()->changedNames), 7u) << "an operation outside set A keeps the block";
    file.Call(OP_FILE_NAME);
    EXPECT_EQ(V(file.Block()->changedNames), 0u);

    file.SetKeepBlock(true);
    file.Block()->changedNames = 7;
    file.Call(OP_FILE_NAME);
    EXPECT_EQ(V(file.Block()->changedNames), 7u) << "a kept block survives set A";
}

TEST_F(Framing, StringArgumentsArePoppedAndReleased) {
    hv::File file(Driver(), decl);
    file.Call(OP_CURRENT_KEY);
    const intptr_t key = reinterpret_cast<intptr_t>(decl.Key(0));
    struct Case {
        int32_t operation;
        std::vector<intptr_t> args;
        std::vector<std::string> strings;
        size_t pushedResult;
    };
    for (const Case& c :
         {Case{OP_COMMAND, {}, {"REGISTER"}, 1}, Case{OP_SET_PROPERTY, {0}, {"1", "29232"}, 0},
          Case{OP_SET_KEY_PROPERTY, {key, 0}, {"1", "2"}, 0}, Case{88, {}, {"x"}, 0},
          Case{OP_BUILD_FROM_COMPONENTS_FILTERED, {key}, {"ID", "ID>1"}, 0},
          Case{OP_GET_PROPERTY, {0}, {"29232"}, 1}}) {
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
        EXPECT_EQ(r.value, 1) << operation;
    }
}

TEST_F(Framing, StringResultWithoutBlockIsEmpty) {
    decl.SetRecordLength(15001);
    hv::File file(Driver(), decl);
    for (int32_t operation : {OP_FILE_NAME, OP_COMMAND, OP_GET_PROPERTY, OP_GET_POSITION}) {
        hv::Result r = file.Call(operation, {}, {"1"});
        EXPECT_EQ(r.error, ERR_DECLARATION);
        EXPECT_EQ(r.text, std::optional<std::string>("")) << operation;
        EXPECT_EQ(file.Block(), nullptr);
    }
}

TEST_F(Framing, KeyOperationsNeedTheFilesOwnKey) {
    hv::File file(Driver(), decl);
    file.Call(OP_CURRENT_KEY);
    hv::FileDecl other(&record.type);
    other.AddKey({"K", "", {record.id}, 0});
    hv::File otherFile(Driver(), other);
    otherFile.Call(OP_CURRENT_KEY);
    const intptr_t foreignKey = reinterpret_cast<intptr_t>(other.Key(0));
    for (intptr_t key : {intptr_t{0}, foreignKey}) {
        hv::Result r = file.Call(OP_SET_KEY_PROPERTY, {key, 0}, {"1", "2"});
        EXPECT_EQ(r.error, ERR_NOT_SUPPORTED);
    }
    EXPECT_EQ(file.CallKey(OP_SET_KEY_PROPERTY, 1, {0}, {"1", "2"}).error, 0);
}

// Every code, with strings and with and without a key, on a file whose block
// does not exist yet, exists, and was closed: each call ends with a defined
// result.
TEST_F(Framing, EveryCodeOnEveryKindOfFile) {
    hv::File file(Driver(), decl);
    const intptr_t key = reinterpret_cast<intptr_t>(decl.Key(0));
    for (int round = 0; round < 3; ++round) {
        if (round == 2) file.Call(OP_CLOSE);
        for (int32_t code = -1; code <= 300; ++code) {
            if (round == 0 && file.Block() != nullptr) {
                file.Block()->controlWord = CONTROL_FREE_BLOCK;
                file.Call(OP_CURRENT_KEY);
            }
            hv::Result r = file.Call(code, {round == 1 ? key : 0, 1, 2, 3}, {"s2", "s1"});
            EXPECT_GE(r.error, 0) << code;
            // The same without strings: a pop from the host's empty stack gives an empty string.
            EXPECT_GE(file.Call(code, {round == 1 ? key : 0}).error, 0) << code;
        }
    }
}

}  // namespace
