// Arrays owned by a Drv_FCB (fields, keys, memos, key components) are
// allocated with calloc and released with free(), by activation and by a
// definition read from the file alike, so that either may release the other's.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

namespace pwk {

// A zero-filled array of count items; none for 0 (calloc(0) may give null).
// Running out of memory throws std::bad_alloc, which the entry function turns
// into error 8.
template <typename T>
T* AllocateZeroed(uint32_t count) {
    if (count == 0) return nullptr;
    T* array = static_cast<T*>(std::calloc(count, sizeof(T)));
    if (array == nullptr) throw std::bad_alloc();
    return array;
}

}  // namespace pwk
