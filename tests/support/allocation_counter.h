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

// Every form that allocates without an alignment of its own, and every form
// that releases it, so that no allocation made here is released elsewhere
// (or the other way round) under a sanitizer that replaces them too.
namespace pwk::test {
inline void* CountedAllocation(std::size_t size) noexcept {
    ++allocationCount;
    return std::malloc(size != 0 ? size : 1);
}
}  // namespace pwk::test

void* operator new(std::size_t size) {
    if (void* p = pwk::test::CountedAllocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = pwk::test::CountedAllocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return pwk::test::CountedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return pwk::test::CountedAllocation(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
