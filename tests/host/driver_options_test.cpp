// The host's walk over a declared file's driver options, as the driver makes
// it: the state starts at the start value and ends at 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hvrunx/name_services.h"

namespace {

// Checks how _drv_NextDrvStr splits a block's option text, one option per call, with a caller-held
// state that carries the walk. Walk points a zeroed block at its own copy of the text and calls
// until the state is 0, collecting the buffer after each call that leaves it nonzero. One test
// compares whole walks with expected lists; the other passes states and pointers that must yield
// nothing.
std::vector<std::string> Walk(const char* options) {
    Drv_FCB block{};
    std::string text = options != nullptr ? options : "";
    block.optionsText = options != nullptr ? text.data() : nullptr;
    std::vector<std::string> found;
    char buffer[HOST_DRIVER_OPTION_BUFFER];
    uint32_t state = HOST_DRIVER_OPTION_START;
    for (int guard = 0; guard < 100; ++guard) {
        const int32_t more = _drv_NextDrvStr(&block, buffer, &state);
        // For "/OEM" the first call returns 1 with a nonzero state; the second returns 0, zeroes
        // the state and empties the buffer.
        EXPECT_EQ(more, state != 0 ? 1 : 0) << options;
        if (state == 0) {
            EXPECT_STREQ(buffer, "") << options;
            return found;
        }
        found.push_back(buffer);
    }
    ADD_FAILURE() << "the walk does not end: " << options;
    return found;
}

TEST(DriverOptions, WalkGivesEachOption) {
    const std::string longest(HOST_DRIVER_OPTION_BUFFER - 1, 'L');
    const std::string exactlyTheBuffer = longest + "E";
    // The first option is three characters over the limit; its tail XYZ is dropped, not returned
    // as an option, and B still follows.
    const std::string tooLong = longest + "XYZ/B";
    struct Case {
        const char* options;
        std::vector<std::string> found;
    };
    const std::vector<Case> cases = {
        {nullptr, {}},
        {"", {}},
        {" / ,; ", {}},
        {"/OEM", {"OEM"}},
        {"/OEM /ALLOWDETAILS", {"OEM", "ALLOWDETAILS"}},
        {"OEM,allowdetails;X=1\tY", {"OEM", "allowdetails", "X=1", "Y"}},
        {"//A//", {"A"}},
        {longest.c_str(), {longest}},
        {exactlyTheBuffer.c_str(), {longest}},  // cut to the buffer
        {tooLong.c_str(), {longest, "B"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Walk(c.options), c.found) << (c.options ? c.options : "null");
}

TEST(DriverOptions, StatesOutsideAWalkGiveNothing) {
    Drv_FCB block{};
    char text[] = "/OEM";
    block.optionsText = text;
    char buffer[HOST_DRIVER_OPTION_BUFFER] = "stale";
    for (uint32_t start : {0u, HOST_DRIVER_OPTION_START - 1u, HOST_DRIVER_OPTION_START + 100u, 0xFFFFFFFFu}) {
        uint32_t state = start;
        EXPECT_EQ(_drv_NextDrvStr(&block, buffer, &state), 0) << start;
        EXPECT_EQ(state, 0u) << start;
        EXPECT_STREQ(buffer, "") << start;
    }
    uint32_t state = HOST_DRIVER_OPTION_START;
    EXPECT_EQ(_drv_NextDrvStr(nullptr, buffer, &state), 0);
    EXPECT_EQ(state, 0u);
    // The call before left the state at 0, which alone would make the next one return 0.
    state = HOST_DRIVER_OPTION_START;
    EXPECT_EQ(_drv_NextDrvStr(&block, nullptr, &state), 0);
    EXPECT_EQ(_drv_NextDrvStr(&block, buffer, nullptr), 0);
}

}  // namespace
