// Internal errors: inconsistencies found deep inside an operation.
//
// Code that finds one calls RaiseInternalError with the number of its own check
// and does not unwind by hand: the call records the file error through the
// reporter that the boundary installs (message choice, trap-in-use flag), then
// throws InternalError, which the entry function catches where it arms its trap.
// Ownership inside the driver is RAII, so an abandoned operation leaks nothing.
// No InternalError ever leaves the driver: the entry function and every
// callback the host makes into the driver catch it at the edge.
//
// Header-only, so that every layer can raise without linking the boundary.
#pragma once

#include <cstdint>

namespace pwk {

struct InternalError {
    int32_t code;
};

// Installed by the boundary: records the error with the host before the throw.
using InternalErrorReporter = void (*)(int32_t code);
inline InternalErrorReporter internalErrorReporter = nullptr;

[[noreturn]] inline void RaiseInternalError(int32_t code) {
    if (internalErrorReporter != nullptr) internalErrorReporter(code);
    throw InternalError{code};
}

}  // namespace pwk

// Numbers of the checks that are new in this implementation (the others are
// named where they are raised):
//   2400-2409 page decoding (page_format)
//   2410-2449 page cache, record tree, allocation, commit and recovery
//   2450-2459 operating-system file access
//   2500-2599 tables and records
//   2600-2609 memos and BLOBs (tables)
//   2610-2619 key build
//   2700-2709 the driver's boundary (a failure the trap caught that is no
//             internal error of ours)
