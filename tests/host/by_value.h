// Packed host records are read by value: a test never binds a reference to a
// packed member (EXPECT_EQ takes its arguments by reference).
#pragma once

template <class T>
T ByValue(T value) {
    return value;
}
