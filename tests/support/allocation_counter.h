// Counts every allocation of a test program through the global operator new,
// so that a test can see that a path allocates nothing: read allocations()
// before and after it. Include in exactly one source file of the program (it
// defines the replaceable operators); the count is only meaningful between two
// points of one test, on one thread.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace pwk::test {
inline size_t allocationCount = 0;
inline size_t Allocations() { return allocationCount; }
}  // namespace pwk::test

void* operator new(std::size_t size) {
    ++pwk::test::allocationCount;
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
