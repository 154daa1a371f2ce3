// The host's file bookkeeping and the state calls the driver makes around
// every operation, with hand-made blocks as the driver would pass them.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "blocks/operations.h"
#include "by_value.h"
#include "hvrunx/host_state.h"
#include "hvrunx/services.h"
#include "support/temp_dir.h"

namespace {

TEST(HostBookkeeping, CountsOpensAndActivations) {
    HostFile threaded{};
    threaded.flags = HOSTFILE_THREADED;
    HostFile plain{};
    Hol$ThreadedFileOpen(&threaded);
    Hol$ThreadedFileOpen(&threaded);
    Hol$ThreadedFileClose(&threaded);
    Hol$ThreadedFileOpen(&plain);
    EXPECT_EQ(HvHost_ThreadedOpens(&threaded), 2u);
    EXPECT_EQ(HvHost_ThreadedCloses(&threaded), 1u);
    EXPECT_EQ(HvHost_FileThread(&threaded), Hol$THREAD());
    EXPECT_EQ(HvHost_FileThread(&plain), 0u);

    EXPECT_FALSE(HvHost_IsActive(&plain));
    Hol$activate_drv(&plain, 3, 1, 1, 1, 1, 1);
    EXPECT_TRUE(HvHost_IsActive(&plain));
    EXPECT_EQ(HvHost_ActivationMode(&plain), 3u);
    Hol$deactivate_drv(&plain);
    EXPECT_FALSE(HvHost_IsActive(&plain));

    HvHost_ForgetFile(&threaded);
    HvHost_ForgetFile(&plain);
    EXPECT_EQ(HvHost_ThreadedOpens(&threaded), 0u);
}

TEST(HostBookkeeping, ThreadIdsAreStableAndDistinct) {
    uintptr_t mine = Hol$THREAD();
    EXPECT_EQ(Hol$THREAD(), mine);
    uintptr_t first = 0, second = 0;
    std::thread other([&] {
        first = Hol$THREAD();
        second = Hol$THREAD();
    });
    other.join();
    EXPECT_EQ(first, second);
    EXPECT_NE(first, mine);
    EXPECT_NE(mine, 0u);
}

// A block with two keys for a HostFile with program settings.
class HostState : public ::testing::Test {
protected:
    HostState() {
        file.hostLink = &settings;
        block.hostFile = &file;
        block.keys = keys;
        block.keyCount = 2;
        keys[0].table = &block;
        keys[1].table = &block;
        file.block = &block;
    }
    ~HostState() override { HvHost_ForgetFile(&file); }

    uint32_t Update(int32_t operation, int32_t result) {
        _drv_update_state(&block, nullptr, operation, result, 0);
        return block.stateWord;
    }

    HostFileSettings settings{HOST_SETTINGS_MAGIC, 0};
    HostFile file{};
    Drv_FCB block{};
    Drv_KCB keys[2]{};
};

TEST_F(HostState, ResultsSetAndClearOpenAndBatched) {
    struct Step {
        int32_t operation;
        int32_t result;
        uint32_t expected;
    };
    const Step steps[] = {
        {OP_OPEN, 2, 0},  // failed open
        {OP_OPEN, 0, STATE_OPEN},
        {OP_READ_NEXT, 0, STATE_OPEN},
        {OP_BEGIN_BATCH, 0, STATE_OPEN | STATE_BATCHED},
        {OP_END_BATCH, 5, STATE_OPEN | STATE_BATCHED},  // failed end keeps batching
        {OP_END_BATCH, 0, STATE_OPEN},
        {OP_BEGIN_BATCH, -1, STATE_OPEN | STATE_BATCHED},  // -1: nothing to report, a success
        {OP_CLOSE, 90, STATE_OPEN | STATE_BATCHED},
        {OP_CLOSE, 0, 0},
        {OP_OPEN_SECOND, 0, STATE_OPEN},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(Update(step.operation, step.result), step.expected)
            << "operation " << step.operation << " result " << step.result;
        EXPECT_EQ(HvHost_FileStateBits(&file), step.expected);
    }
    // A released block takes its open table with it.
    Hol$deactivate_drv(&file);
    EXPECT_EQ(HvHost_FileStateBits(&file), 0u);
}

TEST_F(HostState, DriverBitsAreLeftAlone) {
    block.stateWord = STATE_OPEN | STATE_DEFERRED_RUNNING | STATE_MODE_SHARING;
    // A close of a failed table: the driver set the open bit itself; the
    // check leaves it, and only the close's success clears it.
    EXPECT_EQ(_drv_check_state(&block, nullptr, HostString{}), 0);
    EXPECT_EQ(ByValue(block.stateWord), STATE_OPEN | STATE_DEFERRED_RUNNING | STATE_MODE_SHARING);
    EXPECT_EQ(Update(OP_CLOSE, 0), STATE_DEFERRED_RUNNING | STATE_MODE_SHARING);
}

TEST_F(HostState, ProgramSettingsReachTheBlockInBothCalls) {
    settings.stateBits = STATE_KEEP | STATE_RECORD_LENGTH | STATE_DEFER_NEXT;  // bit 15 is not the program's
    EXPECT_EQ(_drv_check_state(&block, nullptr, HostString{}), 0);
    EXPECT_EQ(ByValue(block.stateWord), STATE_KEEP | STATE_RECORD_LENGTH);
    settings.stateBits = STATE_RECORD_LENGTH;
    EXPECT_EQ(Update(OP_READ_NEXT, 0), STATE_RECORD_LENGTH);

    // A hostLink that is not a settings record changes nothing.
    int foreign = 0;
    file.hostLink = &foreign;
    block.stateWord = STATE_KEEP;
    EXPECT_EQ(_drv_check_state(&block, nullptr, HostString{}), 0);
    EXPECT_EQ(ByValue(block.stateWord), STATE_KEEP);
}

TEST_F(HostState, CheckRefusesAKeyOfAnotherBlock) {
    EXPECT_EQ(_drv_check_state(&block, &keys[1], HostString{}), 0);
    Drv_FCB other{};
    Drv_KCB stranger{};
    stranger.table = &other;
    EXPECT_EQ(_drv_check_state(&block, &stranger, HostString{}), 80);
    stranger.table = &block;  // claims the block but is not in its array
    EXPECT_EQ(_drv_check_state(&block, &stranger, HostString{}), 80);
    keys[0].table = &other;
    EXPECT_EQ(_drv_check_state(&block, &keys[0], HostString{}), 80);
}

std::string ReadAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One line per call: the time, the driver, the file, the operation's name and
// code, the key when there is one, the result and the elapsed time; the
// process, thread, state word and current key with details.
TEST_F(HostState, TraceAppendsOneLinePerCall) {
    pwk::test::TempDir dir;
    std::string traceName = dir.File("PINEWICK.LOG");
    char fileName[] = "people.pwk\\!PEOPLE";
    char oddName[] = "odd \r\n\"name\x7F\x01";
    char keyName[] = "BY_ID";
    keys[0].name = keyName;

    drv_TraceOp(&block, &keys[0], "PINEWICK", OP_OPEN, 0, 3);  // no trace file name: nothing
    EXPECT_FALSE(std::ifstream(traceName).good());
    block.traceFileName = traceName.data();
    struct Case {
        char* file;
        Drv_KCB* key;
        uint8_t details;
        Drv_KCB* current;
        int32_t operation;
        int32_t result;
        uint32_t elapsed;
        std::string expected;  // after the time
    };
    const Case cases[] = {
        {fileName, nullptr, 0, nullptr, OP_OPEN, 0, 3,
         "PINEWICK \"people.pwk\\!PEOPLE\" OP_OPEN(25) result=0 elapsed=3"},
        {fileName, &keys[0], 0, nullptr, OP_READ_BY_KEY, 35, 0,
         "PINEWICK \"people.pwk\\!PEOPLE\" OP_READ_BY_KEY(15) key=\"BY_ID\" result=35 elapsed=0"},
        {nullptr, nullptr, 0, nullptr, 39, 80, 1, "PINEWICK - OP_UNKNOWN(39) result=80 elapsed=1"},
        {oddName, nullptr, 0, nullptr, OP_CLOSE, -1, 0,
         "PINEWICK \"odd \\x0D\\x0A\\x22name\\x7F\\x01\" OP_CLOSE(7) result=-1 elapsed=0"},
        {fileName, &keys[0], 2, &keys[0], OP_ORDER_KEY, 0, 12,
         "PINEWICK \"people.pwk\\!PEOPLE\" OP_ORDER_KEY(44) key=\"BY_ID\" result=0 elapsed=12 pid=\\d "
         "thread=" +
             std::to_string(Hol$THREAD()) + " state=0x00000009 current=\"BY_ID\""},
        {fileName, nullptr, 1, nullptr, OP_COUNT_EXCEEDS, 0, 0,
         "PINEWICK \"people.pwk\\!PEOPLE\" OP_COUNT_EXCEEDS(95) result=0 elapsed=0 pid=\\d thread=\\d "
         "state=0x00000009 current=-"},
    };
    const std::string time = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d\\dZ ";
    std::string previous;
    for (const Case& c : cases) {
        block.fileName = c.file;
        block.detailsLevel = c.details;
        block.currentKey = c.current;
        block.stateWord = 9;
        drv_TraceOp(&block, c.key, "PINEWICK", c.operation, c.result, c.elapsed);
        const std::string text = ReadAll(traceName);
        ASSERT_EQ(text.rfind(previous, 0), 0u) << "lines are appended";
        const std::string line = text.substr(previous.size());
        // Regular-expression characters of the expected text are escaped; a
        // \d stands for a number that varies.
        std::string pattern;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            const char ch = c.expected[i];
            if (ch == '\\' && i + 1 < c.expected.size() && c.expected[i + 1] == 'd') {
                pattern += "\\d+";
                ++i;
            } else if (std::strchr("\\^$.|?*+()[]{}", ch) != nullptr) {
                pattern += std::string("\\") + ch;
            } else {
                pattern += ch;
            }
        }
        EXPECT_TRUE(std::regex_match(line, std::regex(time + pattern + "\r\n"))) << line;
        previous = text;
    }
    block.traceFileName = nullptr;
    block.fileName = nullptr;
    block.currentKey = nullptr;
    keys[0].name = nullptr;
}

// Every operation the driver has is traced by its own name; any other code
// as OP_UNKNOWN.
TEST_F(HostState, TraceNamesEveryOperation) {
    pwk::test::TempDir dir;
    std::string traceName = dir.File("names.log");
    block.traceFileName = traceName.data();
    const std::set<int32_t> notOperations = {0,  35, 39, 51, 53, 55, 59, 68, 69, 70,
                                             80, 81, 83, 87, 88, 89, 90, 94, 96, 97};
    // The line's time is the wall clock's, in UTC (checked to the minute,
    // unless the minute turns meanwhile).
    auto minute = [] {
        const std::time_t now = std::time(nullptr);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:", std::gmtime(&now));
        return std::string(text);
    };
    const std::string before = minute();
    for (int32_t code = 0; code <= 97; ++code) drv_TraceOp(&block, nullptr, "PINEWICK", code, 0, 0);
    if (minute() == before) {
        EXPECT_EQ(ReadAll(traceName).rfind(before, 0), 0u) << ReadAll(traceName);
    }
    std::istringstream lines(ReadAll(traceName));
    std::set<std::string> names;
    int32_t code = 0;
    for (std::string line; std::getline(lines, line); ++code) {
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, std::regex(" (OP_[A-Z_]+)\\((-?\\d+)\\) "))) << line;
        EXPECT_EQ(match[2].str(), std::to_string(code));
        if (notOperations.count(code) != 0) {
            EXPECT_EQ(match[1].str(), "OP_UNKNOWN") << code;
        } else {
            EXPECT_NE(match[1].str(), "OP_UNKNOWN") << code;
            EXPECT_TRUE(names.insert(match[1].str()).second) << match[1].str() << " twice";
        }
    }
    EXPECT_EQ(code, 98);
    block.traceFileName = nullptr;
}

}  // namespace
