/*
 * Keeps a block's trace settings and appends lines to its trace file. ReadTraceSettings fills the
 * switch, name and details level from the profile, and the setters replace them later.
 * AppendTraceLine depends on that state: it writes only while the switch is nonzero and a name is
 * present.
 */
#include "boundary/tracing.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "boundary/heap_text.h"
#include "hvrunx/name_services.h"
#include "hvrunx/os_services.h"
#include "platform/os.h"
#include "platform/profile.h"

namespace pwk {

namespace {

constexpr char kAllowDetails[] = "ALLOWDETAILS";
// A walk over the options ends after this many; the host ends it long before.
constexpr int kOptionWalkLimit = 4096;

// Only the low 8 bits survive: 257 gives 1, and 256 gives 0, which as the "Profile" setting leaves
// tracing off.
uint8_t LowByte(long value) { return static_cast<uint8_t>(static_cast<unsigned long>(value) & 0xFFu); }

uint8_t ProfileByte(const char* key) { return LowByte(os::ProfileInt(kTraceSection, key, 0)); }

// The second text must already be upper case, as only the first is folded, and only for a to z. If
// it ends first, its NUL differs from the next character and the loop stops there.
bool EqualsNoCase(const char* text, const char* upper) {
    for (; *text != '\0'; ++text, ++upper) {
        const char c = *text >= 'a' && *text <= 'z' ? static_cast<char>(*text - 'a' + 'A') : *text;
        if (c != *upper) return false;
    }
    return *upper == '\0';
}

bool OptionsAllowDetails(const Drv_FCB* block) {
    char option[HOST_DRIVER_OPTION_BUFFER] = {};
    uint32_t state = HOST_DRIVER_OPTION_START;
    for (int walked = 0; walked < kOptionWalkLimit; ++walked) {
        _drv_NextDrvStr(block, option, &state);
        // A zero state ends the walk, so it is tested before the buffer is compared.
        if (state == 0) return false;
        if (EqualsNoCase(option, kAllowDetails)) return true;
    }
    return false;
}

void CloseTraceHandle(Drv_FCB* block) {
    if (block->traceFileHandle == nullptr) return;
    __OsCloseFile(block->traceFileHandle);
    block->traceFileHandle = nullptr;
}

// The trace file name that the profile gives, within kTraceNameLimit.
std::string ProfileTraceName() {
    std::string name = os::ProfileString(kTraceSection, "TraceFile", kDefaultTraceFile);
    if (name.empty() || name.size() > kTraceNameLimit) return kDefaultTraceFile;
    return name;
}

}  // namespace

void ReadTraceSettings(Drv_FCB* block) {
    try {
        block->traceSwitch = ProfileByte("Profile");
        if (block->traceSwitch == 0) return;
        // The new name is allocated before the old one is freed, so a failed allocation leaves the
        // block's pointer valid.
        char* name = NewHeapText(ProfileTraceName().c_str(), -1);
        FreeHeapText(block->traceFileName);
        block->traceFileName = name;
        ReadDetailsLevel(block);
    } catch (const std::bad_alloc&) {
        block->traceSwitch = 0;
    }
}

void ReadDetailsLevel(Drv_FCB* block) {
    // When the gate refuses, detailsLevel is left as it was, not reset.
    if ((block->attributes & ATTR_TRACE_DETAILS) == 0 || OptionsAllowDetails(block)) {
        block->detailsLevel = ProfileByte("Details");
    }
}

void SetTraceFile(Drv_FCB* block, const char* name) {
    CloseTraceHandle(block);
    if (name != nullptr && name[0] != '\0') {
        // Copying before freeing also keeps the call correct when name points at the block's own
        // traceFileName.
        char* copy = NewHeapText(name, -1);
        FreeHeapText(block->traceFileName);
        block->traceFileName = copy;
        block->traceSwitch = 1;
    } else {
        block->traceSwitch = 0;
        FreeHeapText(block->traceFileName);
        block->traceFileName = nullptr;
    }
}

void SetTraceDetails(Drv_FCB* block, const char* value) {
    // strtol, unlike atol, has a result for every text: a number too large
    // for a long gives the largest one.
    block->detailsLevel = LowByte(std::strtol(value != nullptr ? value : "", nullptr, 10));
}

void AppendTraceLine(Drv_FCB* block, const char* text, int32_t length) {
    const char* name = block->traceFileName;
    if (block->traceSwitch == 0 || name == nullptr) return;
    void* handle = block->traceFileHandle;
    const bool openedHere = handle == nullptr;
    if (openedHere) {
        constexpr uint32_t kReadWriteShared = 2;
        uint32_t error = __OsOpenFile(name, &handle, kReadWriteShared);
        // Only a missing file is created: creating truncates, and a trace
        // that another open merely keeps from us must not lose its lines.
        if (error == os::kErrorFileNotFound) error = __OsCreateFile(name, &handle, 0);
        if (error != 0) return;
    }
    // Origin 2 seeks from the end of the file. If the seek fails nothing is written, as the text
    // could otherwise land over earlier lines.
    if (__OsSeekFile(handle, 0, 2) != 0xFFFFFFFFu) {
        // A null or empty text still produces a line, made of CR LF alone.
        if (text != nullptr && length > 0) __OsWriteFile(handle, text, static_cast<uint32_t>(length));
        __OsWriteFile(handle, "\r\n", 2);
    }
    // A handle that belongs to the block stays open for later lines.
    if (openedHere) __OsCloseFile(handle);
}

}  // namespace pwk
