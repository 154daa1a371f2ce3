// Posted window messages: how the driver asks the host's message loop to come
// back to it (a deferred key build).
//
// On win32 these are the user services PostMessageA and PeekMessageA: a null
// window posts to the calling thread's own queue. On Linux there are no
// windows; the host runtime keeps one queue per process (its __OsPostMessage
// and __OsTakeMessage), reached by name so that every copy of this library in
// the process posts to the same queue. The window is carried with the message
// but chooses nothing.
#pragma once

#include <cstdint>

namespace pwk::os {

struct WindowMessage {
    void* window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// Posts the message; false when it could not be posted (no such window, a
// full queue, no host runtime in the process).
bool PostWindowMessage(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Takes the oldest posted message numbered `message` from the thread's queue
// and leaves the others; false when there is none.
bool TakeWindowMessage(uint32_t message, WindowMessage* taken);

}  // namespace pwk::os
