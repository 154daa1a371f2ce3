// Posted messages on win32: the user services (window_messages.h).
#include "platform/window_messages.h"

#include <windows.h>

namespace pwk::os {

bool PostWindowMessage(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return PostMessageA(static_cast<HWND>(window), message, static_cast<WPARAM>(wParam),
                        static_cast<LPARAM>(lParam)) != 0;
}

bool TakeWindowMessage(uint32_t message, WindowMessage* taken) {
    MSG msg;
    // The null window takes in messages for any window of the calling thread and those posted to
    // the thread itself. Equal bounds select one number, except that 0 for both means no filter.
    if (PeekMessageA(&msg, nullptr, message, message, PM_REMOVE) == 0) return false;
    taken->window = msg.hwnd;
    taken->message = msg.message;
    taken->wParam = static_cast<uintptr_t>(msg.wParam);
    taken->lParam = static_cast<intptr_t>(msg.lParam);
    return true;
}

}  // namespace pwk::os
