// The profile on Windows (profile.h): the user's profile as Windows keeps it.
#include "platform/profile.h"

#include <windows.h>

#include <vector>

namespace pwk::os {

int32_t ProfileInt(const char* section, const char* key, int32_t fallback) {
    return static_cast<int32_t>(GetProfileIntA(section, key, fallback));
}

std::string ProfileString(const char* section, const char* key, const char* fallback) {
    // GetProfileStringA cuts a value to the buffer and then answers the
    // buffer's size less one: grow the buffer until the whole value fits.
    std::vector<char> buffer(512);
    for (;;) {
        const DWORD got = GetProfileStringA(section, key, fallback != nullptr ? fallback : "", buffer.data(),
                                            static_cast<DWORD>(buffer.size()));
        if (got + 1 < buffer.size() || buffer.size() >= kProfileReadLimit)
            return std::string(buffer.data(), got);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace pwk::os
