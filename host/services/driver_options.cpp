// The walk over a declared file's driver options (name_services.h).
#include <cstring>

#include "host_process.h"
#include "hvrunx/name_services.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == ',' || c == ';' || c == ' ' || c == '\t'; }

}  // namespace

extern "C" HVRUNX_API int32_t _drv_NextDrvStr(const Drv_FCB* block, char* buffer, uint32_t* state) {
    return hvrunx::Guarded(0, [&] {
        // The buffer is emptied before the checks, so a return of 0 leaves an empty string in it.
        if (buffer != nullptr) buffer[0] = '\0';
        if (state == nullptr) return 0;
        const char* text = block != nullptr ? block->optionsText : nullptr;
        // The state is HOST_DRIVER_OPTION_START plus a byte offset into the options text. It is
        // reset to 0 until an option is found, so a finished or refused walk leaves 0 behind.
        const uint32_t at = *state;
        *state = 0;
        if (buffer == nullptr || text == nullptr || at < HOST_DRIVER_OPTION_START) return 0;
        const size_t length = std::strlen(text);
        size_t begin = at - HOST_DRIVER_OPTION_START;
        while (begin < length && IsSeparator(text[begin])) ++begin;
        if (begin >= length) return 0;
        size_t end = begin;
        while (end < length && !IsSeparator(text[end])) ++end;
        // A longer option is cut to leave room for the terminator, but the state still moves past
        // its full length, so the cut part never comes back as an option of its own.
        const size_t copied =
            end - begin < HOST_DRIVER_OPTION_BUFFER ? end - begin : HOST_DRIVER_OPTION_BUFFER - 1;
        std::memcpy(buffer, text + begin, copied);
        buffer[copied] = '\0';
        *state = static_cast<uint32_t>(HOST_DRIVER_OPTION_START + end);
        return 1;
    });
}
