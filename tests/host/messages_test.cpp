// Posted window messages: what the OS layer of one module posts, the host's
// message service hands out (the thread's queue on win32, the host's own on
// Linux), oldest first, by message number.
#include <gtest/gtest.h>

#include <cstdint>

#include "hvrunx/host_state.h"
#include "platform/window_messages.h"

namespace {

struct Taken {
    bool any = false;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

Taken Take(uint32_t message) {
    Taken taken;
    void* window = nullptr;
    taken.any = HvHost_TakeMessage(message, &window, &taken.wParam, &taken.lParam) != 0;
    return taken;
}

TEST(HostMessages, TakenOldestFirstByNumber) {
    ASSERT_TRUE(pwk::os::PostWindowMessage(nullptr, 0x2420, 0, 11));
    ASSERT_TRUE(pwk::os::PostWindowMessage(nullptr, 0x2421, 5, 12));
    ASSERT_TRUE(pwk::os::PostWindowMessage(nullptr, 0x2420, 0, 13));
    struct Step {
        uint32_t message;
        bool any;
        uintptr_t wParam;
        intptr_t lParam;
    };
    const Step steps[] = {{0x2420, true, 0, 11},
                          {0x2420, true, 0, 13},
                          {0x2420, false, 0, 0},
                          {0x2421, true, 5, 12},
                          {0x2421, false, 0, 0}};
    for (const Step& step : steps) {
        const Taken taken = Take(step.message);
        EXPECT_EQ(taken.any, step.any) << step.lParam;
        if (!step.any) continue;
        EXPECT_EQ(taken.wParam, step.wParam);
        EXPECT_EQ(taken.lParam, step.lParam);
    }
}

}  // namespace
