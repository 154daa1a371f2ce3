// The host runtime's process-wide state, shared by the service files of hvrunx.
//
// One HostProcess lives for the whole process. It is created on first use and
// never destroyed, so that a driver's stop routines may still call services
// while the process exits. The host is single-threaded (as the driver is):
// nothing here takes a lock.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hvrunx/host_state.h"
#include "hvrunx/services.h"

namespace hvrunx {

// One string of the string stack. text/length describe it; heap, when not null,
// is a copy the entry owns (after Hol$StackHeap) and text points into it.
struct StackEntry {
    const char* text;
    int32_t length;
    char* heap;
};

// What the host keeps per HostFile.
struct FileRecord {
    uint32_t threadedOpens = 0;
    uint32_t threadedCloses = 0;
    uintptr_t thread = 0;
    bool active = false;
    uint32_t mode = 0;
    uint32_t stateBits = 0;  // STATE_OPEN, STATE_BATCHED
};

struct PostedError {
    int32_t error = 0;
    HostFile* file = nullptr;
    std::string code;
    std::string message;
};

struct HostProcess {
    bool initialised = false;
    std::map<int32_t, std::string> messages;
    PostedError posted;
    std::string runtimeError;
    int32_t runtimeErrorCode = 0;
    std::vector<StackEntry> stack;
    std::map<const HostFile*, FileRecord> files;
    std::vector<std::pair<int32_t, intptr_t>> events;
    HostEventHandler eventHandler = nullptr;
    void* activeWindow = nullptr;
    // The members of the logout, in the order they were added.
    std::vector<const HostFile*> logout;
};

HostProcess& Process();

// The text "" that empty descriptors point at, so that no caller meets a null
// text where a string is expected.
extern const char kEmptyText[];

// Runs a service body and swallows any exception: no exception crosses the C
// boundary. A body that fails answers the fallback.
template <class R, class F>
R Guarded(R fallback, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

template <class F>
void Guarded(F&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace hvrunx
