// Posted messages on Linux: the host runtime's queue (window_messages.h).
#include "platform/window_messages.h"

#include <dlfcn.h>

namespace pwk::os {

namespace {

template <typename Service>
Service HostService(const char* name) {
    // dlsym searches the modules already loaded in the process and gives null when none of them
    // exports the name, so callers test the result before calling it.
    return reinterpret_cast<Service>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

bool PostWindowMessage(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    using Post = int32_t (*)(void*, uint32_t, uintptr_t, intptr_t);
    // Looked up once, on the first call, and kept, a null result included: a host runtime loaded
    // after that call is not noticed.
    static const Post post = HostService<Post>("__OsPostMessage");
    return post != nullptr && post(window, message, wParam, lParam) != 0;
}

bool TakeWindowMessage(uint32_t message, WindowMessage* taken) {
    using Take = int32_t (*)(uint32_t, void**, uintptr_t*, intptr_t*);
    static const Take take = HostService<Take>("__OsTakeMessage");
    if (take == nullptr) return false;
    // Set before the call, because the host's service hands back only the other three fields.
    taken->message = message;
    return take(message, &taken->window, &taken->wParam, &taken->lParam) != 0;
}

}  // namespace pwk::os
