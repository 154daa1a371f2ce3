// The main() of every test program that links pwk_test_support: a child start
// runs its routine (child_process.h), any other start runs GoogleTest.
#include <gtest/gtest.h>

#include "support/child_process.h"

int main(int argc, char** argv) {
    int code = 0;
    if (pwk::test::DispatchChild(argc, argv, &code)) return code;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
