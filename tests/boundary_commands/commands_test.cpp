// Driver command strings and the full-build property, as a program sends them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "storage/page_cache.h"
#include "storage/pwk_file.h"
#include "support/temp_dir.h"

namespace {

constexpr intptr_t kShared = 0x42;  // read-write, others may read and write
const std::string kFullBuild = "29232";

// ID int32, NAME string 20; a unique key on ID.
struct People {
    hv::RecordType type;
    // Field returns the number by which keys refer to the field; the order of these two members is
    // also the order of the fields in the record.
    int id = type.Field("ID", hv::FieldType::Int32);
    int name = type.Field("NAME", hv::FieldType::String, 20);
};

// One declared table bound to the driver.
class Table {
public:
    Table(const hv::Driver& driver, const std::string& name, const People& people) : decl_(people.type) {
        decl_.SetName(name);
        decl_.SetFlags(HOSTFILE_CREATE);
        decl_.AddKey({"BY_ID", "", {people.id}, 0});
        // The file works on decl_, which is therefore declared first: it is complete before the
        // file is made and outlives it.
        file_ = std::make_unique<hv::File>(driver, decl_);
    }

    hv::Result Call(int32_t operation, std::vector<intptr_t> args = {},
                    const std::vector<std::string>& strings = {}) {
        return file_->Call(operation, std::move(args), strings);
    }
    // The answer of a command; the command must not fail.
    std::string Command(const std::string& command) {
        const hv::Result r = Call(OP_COMMAND, {}, {command});
        EXPECT_EQ(r.error, 0) << command;
        return r.text.value_or("<none>");
    }
    std::string GetProperty(const std::string& number) {
        const hv::Result r = Call(OP_GET_PROPERTY, {0}, {number});
        EXPECT_EQ(r.error, 0) << number;
        return r.text.value_or("<none>");
    }
    // String 1 is the value, string 2 the number: the last string is pushed last.
    int32_t SetProperty(const std::string& number, const std::string& value) {
        return Call(OP_SET_PROPERTY, {0}, {number, value}).error;
    }
    hv::File& File() { return *file_; }

private:
    hv::FileDecl decl_;
    std::unique_ptr<hv::File> file_;
};

class Commands : public LoadedDriver {
protected:
    void SetUp() override {
        LoadedDriver::SetUp();
        // The explicit transaction control file is process-wide.
        Table scratch(Driver(), Path("scratch.pwk"), people_);
        // An earlier test may have left a name behind. The answer, which is that old name, does
        // not matter here.
        scratch.Command("TCF=");
    }
    std::string Path(const std::string& leaf) const { return dir_.File(leaf); }
    // Creates the table and leaves it closed.
    void Create(const std::string& name) {
        Table table(Driver(), name, people_);
        ASSERT_EQ(table.Call(OP_CREATE).error, 0) << name;
        ASSERT_EQ(table.Call(OP_CLOSE).error, 0);
    }
    // A created table, open.
    std::unique_ptr<Table> Opened(const std::string& name) {
        Create(name);
        auto table = std::make_unique<Table>(Driver(), name, people_);
        EXPECT_EQ(table->Call(OP_OPEN, {kShared}).error, 0) << name;
        return table;
    }

    People people_;

private:
    pwk::test::TempDir dir_;
};

struct Step {
    std::string command;
    std::string answer;
};

// The steps run on one table and build on each other: a command that changes a setting answers the
// value before the change, and the next query shows the new one. Inserting or moving a step
// changes the answers expected after it.
void RunSteps(Table& table, const std::vector<Step>& steps) {
    // The failure message is cut to 40 characters because one of the commands is more than 20000
    // long.
    for (const Step& step : steps)
        EXPECT_EQ(table.Command(step.command), step.answer) << step.command.substr(0, 40);
}

// The registration is answered twice, as the returned value and as its decimal digits in the text.
// The query must not leave a control block on a file that was never opened.
TEST_F(Commands, RegistrationQueryOnNeverOpenedFileLeavesNoBlock) {
    Table table(Driver(), Path("never.pwk"), people_);
    const hv::Result r = table.Call(OP_COMMAND, {}, {"REGISTER"});
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.value, reinterpret_cast<intptr_t>(Driver().Registration()));
    EXPECT_EQ(r.text.value_or(""), std::to_string(static_cast<uintptr_t>(r.value)));
    EXPECT_EQ(table.File().Block(), nullptr);
}

// Here the block was there before the query, so it has to survive it; the FLAGS query proves that
// the table still works.
TEST_F(Commands, RegistrationQueryKeepsTheBlockOfAnOpenTable) {
    auto table = Opened(Path("f.pwk\\!T"));
    const hv::Result r = table->Call(OP_COMMAND, {}, {"REGISTER"});
    EXPECT_EQ(r.value, reinterpret_cast<intptr_t>(Driver().Registration()));
    ASSERT_NE(table->File().Block(), nullptr);
    EXPECT_EQ(table->Command("FLAGS"), "0");
}

// Lower case, a trailing blank and a leading letter each make it an unknown command, which gives
// no error but a zero value and an empty text.
TEST_F(Commands, RegistrationQueryMatchesOnlyTheExactWord) {
    Table table(Driver(), Path("never.pwk"), people_);
    for (const char* command : {"register", "REGISTER ", "XREGISTER"}) {
        const hv::Result r = table.Call(OP_COMMAND, {}, {command});
        EXPECT_EQ(r.error, 0) << command;
        EXPECT_EQ(r.value, 0) << command;
        EXPECT_EQ(r.text.value_or("<none>"), "") << command;
    }
}

// The word is found anywhere in the command, so TCFX asks and SETTCF=TWO.TCF sets, but it is
// matched in upper case only: the lower-case line sets nothing, as the last query shows. An empty
// name removes the setting.
TEST_F(Commands, TcfSetsAnswersAndRemovesTheExplicitName) {
    Table table(Driver(), Path("never.pwk"), people_);
    RunSteps(table, {{"TCF", ""},
                     {"TCF=ONE.TCF", ""},
                     {"TCF", "ONE.TCF"},
                     {"TCFX", "ONE.TCF"},
                     {"SETTCF=TWO.TCF", "ONE.TCF"},
                     {"TCF", "TWO.TCF"},
                     {"TCF=", "TWO.TCF"},
                     {"TCF", ""},
                     {"tcf=LOWER.TCF", ""},
                     {"TCF", ""}});
}

// Case does not matter, and a value that begins with ON switches the option on, as ONWARDS does.
// Other values switch it off: =1 answers the old ON and leaves OFF behind, and a lone O is not
// enough.
TEST_F(Commands, FullBuildQueriesAndSetsTheOption) {
    auto table = Opened(Path("f.pwk\\!T"));
    RunSteps(*table, {{"FULLBUILD", "OFF"},
                      {"fullbuild=on", "OFF"},
                      {"FULLBUILD", "ON"},
                      {"FULLBUILDX", "ON"},
                      {"FULLBUILD=ONWARDS", "ON"},
                      {"FULLBUILD", "ON"},
                      {"FULLBUILD=1", "ON"},
                      {"FullBuild", "OFF"},
                      {"FULLBUILD=O", "OFF"},
                      {"FULLBUILD", "OFF"}});
}

// Negative numbers are kept, and a number too large is stored as the highest 32-bit value:
// 99999999999 reads back as 2147483647. The 7 set last must be found by a new block after the
// close.
TEST_F(Commands, FlagsNumberIsStoredWithTheTable) {
    const std::string name = Path("f.pwk\\!T");
    {
        auto table = Opened(name);
        RunSteps(*table, {{"FLAGS", "0"},
                          {"FLAGS=12", "0"},
                          {"FLAGS", "12"},
                          {"flags=-5", "12"},
                          {"FLAGS", "-5"},
                          {"FLAGS=99999999999", "-5"},
                          {"FLAGS", "2147483647"},
                          {"FLAGS=7", "2147483647"}});
        ASSERT_EQ(table->Call(OP_CLOSE).error, 0);
    }
    Table again(Driver(), name, people_);
    ASSERT_EQ(again.Call(OP_OPEN, {kShared}).error, 0);
    EXPECT_EQ(again.Command("FLAGS"), "7");
}

// Given a name, the command answers the one after it; an empty name starts the walk and an empty
// answer ends it. The answers fit byte order: a small a comes after B, so nothing follows it,
// while a long run of A lies between A and B. The command word itself must be in upper case.
TEST_F(Commands, PnmWalksTheTableNames) {
    Create(Path("two.pwk\\!A"));
    auto table = Opened(Path("two.pwk\\!B"));
    RunSteps(*table, {{"PNM=", "A"},
                      {"PNM=A", "B"},
                      {"PNM=B", ""},
                      {"XPNM=A", "B"},
                      {"PNM=a", ""},
                      {"pnm=", ""},
                      {"PNM=" + std::string(20000, 'A'), "B"}});
}

// The walk reads every name, also one that holds a command word: "PNM=" at
// the start is the walk before "TCF" anywhere is looked for.
TEST_F(Commands, PnmWalksPastANameHoldingTcf) {
    Create(Path("walk.pwk\\!A"));
    Create(Path("walk.pwk\\!MYTCF"));
    auto table = Opened(Path("walk.pwk\\!Z"));
    std::vector<std::string> names;
    std::string after;
    // The limit ends a walk that fails to advance; the comparison of names then reports it, where
    // an open loop would hang.
    for (int step = 0; step < 10; ++step) {
        after = table->Command("PNM=" + after);
        if (after.empty()) break;
        names.push_back(after);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A", "MYTCF", "Z"}));
    EXPECT_EQ(table->Command("TCF"), "") << "the walk set no transaction control file";
}

// A command is read over its whole given length: with a NUL inside it is none
// of the commands, not the part before the NUL.
TEST_F(Commands, TextWithANulIsNoCommand) {
    auto table = Opened(Path("f.pwk\\!T"));
    using namespace std::string_literals;
    // The s suffix makes a string of the full length; a plain literal would end at the NUL and
    // test the ordinary command instead.
    const hv::Result r = table->Call(OP_COMMAND, {}, {"REGISTER\0junk"s});
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.text.value_or("<none>"), "");
    // Each command with a NUL answers empty, and the query after it shows that nothing changed:
    // FLAGS=6 with a NUL leaves the 5.
    RunSteps(*table, {{"TCF=ONE.TCF", ""},
                      {"TCF=\0TWO.TCF"s, ""},
                      {"TCF", "ONE.TCF"},
                      {"FLAGS=5", "0"},
                      {"FLAGS=6\0"s, ""},
                      {"FLAGS", "5"},
                      {"FULLBUILD=ON\0"s, ""},
                      {"FULLBUILD", "OFF"},
                      {"PNM=\0"s, ""},
                      {"PNM=", "T"}});
}

// FLAGS=3 before the open is neither an error nor remembered: after the open the number is still
// 0.
TEST_F(Commands, CommandsOnATableThatIsNotOpenAnswerEmpty) {
    const std::string name = Path("f.pwk\\!T");
    Create(name);
    Table table(Driver(), name, people_);
    RunSteps(table, {{"FLAGS=3", ""}, {"FLAGS", ""}, {"PNM=", ""}, {"HELLO", ""}, {"", ""}});
    ASSERT_EQ(table.Call(OP_OPEN, {kShared}).error, 0);
    EXPECT_EQ(table.Command("FLAGS"), "0");
}

// The driver's own settings reach the file's store and batch limits, and the
// process's store budget; refused values change nothing and answer empty.
TEST_F(Commands, SettingsOfTheStoreAndOfBatchedWrites) {
    auto table = Opened(Path("s.pwk\\!T"));
    // Bound to the file of the open table, to compare the limits it really uses with the answers;
    // it is used only before the close further down.
    const pwk::PwkFile& file = *table->File().Block()->file;
    // The step after a refused value shows the old setting again. For BATCHPAGES, 0 and 2147483648
    // are refused while 2147483647 is the highest value seen to be accepted; for PAGESTORE, an
    // empty, signed, mixed or overlong number is refused.
    RunSteps(*table, {{"PAGESTORE", "16"},
                      {"PAGESTORE=256", "16"},
                      {"pagestore", "256"},
                      {"PAGESTORE=", ""},
                      {"PAGESTORE=12x", ""},
                      {"PAGESTORE=-1", ""},
                      {"PAGESTORE=99999999999999999999", ""},
                      {"PAGESTOREX=3", "256"},
                      {"BATCHPAGES", "40"},
                      {"BATCHPAGES=0", ""},
                      {"BATCHPAGES=2147483648", ""},
                      {"BATCHPAGES=2147483647", "40"},
                      {"BatchPages=400", "2147483647"},
                      {"BATCHOPS", "5000"},
                      {"BATCHOPS=100000", "5000"},
                      {"BATCHOPS=19", "100000"},
                      {"BATCHOPS=100000", "19"},
                      {"BATCHOPS", "100000"}});
    // The command counts in units of 2 to the power 20 bytes: 256 stands for 268435456 bytes. The
    // cast to size_t comes before the shift.
    EXPECT_EQ(file.cache.retained.budget, size_t{256} << 20);
    EXPECT_EQ(file.batchDirtyPageLimit, 400u);
    EXPECT_EQ(file.batchOperationLimit, 100000u);

    // The process's budget is set through any block, open or not.
    Table closed(Driver(), Path("s.pwk\\!T"), people_);
    RunSteps(closed,
             {{"PAGESTORE=1", ""}, {"BATCHPAGES", ""}, {"PROCESSSTORE", "64"}, {"PROCESSSTORE=512", "64"}});
    EXPECT_EQ(file.cache.retained.budget, size_t{256} << 20) << "not open: nothing changed";
    // Sets the budget back to 64, the value found at the start, because it would otherwise last
    // into later tests of the process.
    RunSteps(*table, {{"PROCESSSTORE=0", "512"}, {"PROCESSSTORE=64", "0"}});

    // The settings belong to the open file: opened again, it has the defaults.
    ASSERT_EQ(table->Call(OP_CLOSE).error, 0);
    ASSERT_EQ(table->Call(OP_OPEN, {kShared}).error, 0);
    RunSteps(*table, {{"PAGESTORE", "16"}, {"BATCHPAGES", "40"}, {"BATCHOPS", "5000"}});
}

// A value is on when it is a whole number other than zero or one of the words tested, with blanks
// around it ignored: -3 and 007 are on, while 0000, 2x and a lone + are off. Property and command
// must report the same option after each set.
TEST_F(Commands, FullBuildPropertyFollowsItsValue) {
    auto table = Opened(Path("f.pwk\\!T"));
    const struct {
        const char* value;
        bool on;
    } cases[] = {{"1", true},     {"ON", true},  {" yes ", true}, {"true", true}, {"-3", true},
                 {"0", false},    {"", false},   {"OFF", false},  {"2x", false},  {"no", false},
                 {"0000", false}, {"007", true}, {"+", false}};
    for (const auto& c : cases) {
        ASSERT_EQ(table->SetProperty(kFullBuild, c.value), 0) << c.value;
        EXPECT_EQ(table->GetProperty(kFullBuild), c.on ? "1" : "") << c.value;
        EXPECT_EQ(table->Command("FULLBUILD"), c.on ? "ON" : "OFF") << c.value;
    }
    // The last case left the option off, hence the answer OFF; setting it by command must then
    // show in the property.
    ASSERT_EQ(table->Command("FULLBUILD=ON"), "OFF");
    EXPECT_EQ(table->GetProperty(kFullBuild), "1");
}

// Setting an unknown number succeeds without effect. The final query makes sure that its value ON
// did not reach the full-build option.
TEST_F(Commands, PropertiesNobodyAnswersAreIgnored) {
    auto table = Opened(Path("f.pwk\\!T"));
    EXPECT_EQ(table->SetProperty("12345", "ON"), 0);
    EXPECT_EQ(table->GetProperty("12345"), "");
    EXPECT_EQ(table->GetProperty("29232x"), "");
    EXPECT_EQ(table->Command("FULLBUILD"), "OFF");
}

}  // namespace
