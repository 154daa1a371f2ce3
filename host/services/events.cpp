// The clock, pauses, host events and posted window messages.
#include <chrono>
#include <deque>
#include <thread>

#include "host_process.h"
#include "hvrunx/os_services.h"
#include "platform/window_messages.h"

using namespace hvrunx;

// Hundredths of a second of a monotonic wall clock (not CPU time), so that
// waits and elapsed times hold while the process sleeps or waits for a lock.
// The count wraps after about 497 days; callers compare differences.
extern "C" HVRUNX_API uint32_t Hol$clock(void) {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() / 10);
}

extern "C" HVRUNX_API void Hol$DELAY(int32_t n) {
    Guarded([&] {
        if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(n));
    });
}

// Records the event, then asks the program's handler; without a handler the
// answer is 0 (go on). The handler may call the driver again (a nested call).
extern "C" HVRUNX_API int32_t Wsl$DoEvent(int32_t event, intptr_t argument) {
    return Guarded(0, [&] {
        HostProcess& process = Process();
        process.events.emplace_back(event, argument);
        HostEventHandler handler = process.eventHandler;
        return handler != nullptr ? handler(event, argument) : 0;
    });
}

extern "C" HVRUNX_API void* Wsl$GetActiveWindow(void) {
    return Guarded(static_cast<void*>(nullptr), [] { return Process().activeWindow; });
}

// The posted messages of the process on Linux, oldest first (never
// destroyed, like the process state, so that a message posted while the
// process exits finds its queue).
std::deque<pwk::os::WindowMessage>& PostedMessages() {
    static auto* const queue = new std::deque<pwk::os::WindowMessage>;
    return *queue;
}

extern "C" HVRUNX_API int32_t __OsPostMessage(void* window, uint32_t message, uintptr_t wParam,
                                              intptr_t lParam) {
    return Guarded(0, [&] {
        PostedMessages().push_back({window, message, wParam, lParam});
        return 1;
    });
}

extern "C" HVRUNX_API int32_t __OsTakeMessage(uint32_t message, void** window, uintptr_t* wParam,
                                              intptr_t* lParam) {
    return Guarded(0, [&] {
        auto& queue = PostedMessages();
        for (auto i = queue.begin(); i != queue.end(); ++i) {
            if (i->message != message) continue;
            *window = i->window;
            *wParam = i->wParam;
            *lParam = i->lParam;
            queue.erase(i);
            return 1;
        }
        return 0;
    });
}

// ------------------------------------------------------------- program side

extern "C" HVRUNX_API void HvHost_SetEventHandler(HostEventHandler handler) {
    Guarded([&] { Process().eventHandler = handler; });
}

extern "C" HVRUNX_API HostEventHandler HvHost_GetEventHandler(void) {
    return Guarded(static_cast<HostEventHandler>(nullptr), [] { return Process().eventHandler; });
}

extern "C" HVRUNX_API uint32_t HvHost_EventCount(void) {
    return Guarded(0u, [] { return static_cast<uint32_t>(Process().events.size()); });
}

extern "C" HVRUNX_API int32_t HvHost_Event(uint32_t i, int32_t* event, intptr_t* argument) {
    return Guarded(0, [&] {
        const auto& events = Process().events;
        if (i >= events.size()) return 0;
        if (event != nullptr) *event = events[i].first;
        if (argument != nullptr) *argument = events[i].second;
        return 1;
    });
}

extern "C" HVRUNX_API void HvHost_ClearEvents(void) {
    Guarded([] { Process().events.clear(); });
}

extern "C" HVRUNX_API void HvHost_SetActiveWindow(void* window) {
    Guarded([&] { Process().activeWindow = window; });
}

extern "C" HVRUNX_API int32_t HvHost_TakeMessage(uint32_t message, void** window, uintptr_t* wParam,
                                                 intptr_t* lParam) {
    return Guarded(0, [&] {
        pwk::os::WindowMessage taken{};
        if (!pwk::os::TakeWindowMessage(message, &taken)) return 0;
        if (window != nullptr) *window = taken.window;
        if (wParam != nullptr) *wParam = taken.wParam;
        if (lParam != nullptr) *lParam = taken.lParam;
        return 1;
    });
}
