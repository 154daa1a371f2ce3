// The host's file services on the OS layer, and the home of the process's
// fault plan. A handle is a pwk::os::File created here and destroyed by
// __OsCloseFile; the driver's OS layer reads and writes through it directly.
#include <memory>

#include "hvrunx/os_services.h"
#include "platform/os.h"

namespace {

using pwk::os::Access;
using pwk::os::Disposition;
using pwk::os::File;
using pwk::os::Sharing;

// What a failed seek answers. No successful seek may land on it, so the highest reachable position
// is 0xFFFFFFFE.
constexpr uint32_t kInvalidPosition = 0xFFFFFFFFu;

// The caller's handle is null unless the open succeeds; then release hands the File over, and the
// caller owns it until __OsCloseFile.
uint32_t OpenInto(const char* name, void** handle, Access access, Sharing sharing, Disposition disposition) {
    if (handle == nullptr) return pwk::os::kErrorInvalidParameter;
    *handle = nullptr;
    std::unique_ptr<File> file;
    const uint32_t error = File::Open(name, access, sharing, disposition, &file);
    if (error == 0) *handle = file.release();
    return error;
}

File* FileOf(void* handle) { return static_cast<File*>(handle); }

pwk::os::FaultPlanState faultPlan = {0, 0, 0, 0, 0, 0, 0, pwk::os::kFaultStopExitCode, 0, 0, nullptr, 0, 0};

}  // namespace

extern "C" {

uint32_t __OsOpenFile(const char* name, void** handle, uint32_t mode) {
    return OpenInto(name, handle, pwk::os::AccessOfMode(mode), pwk::os::SharingOfMode(mode),
                    Disposition::OpenExisting);
}

// The mode decides the sharing alone here; access is read and write whatever it says.
uint32_t __OsCreateFile(const char* name, void** handle, uint32_t mode) {
    return OpenInto(name, handle, Access::ReadWrite, pwk::os::SharingOfMode(mode), Disposition::CreateAlways);
}

void __OsCloseFile(void* handle) { delete FileOf(handle); }

// Origin 0 counts from the start, 1 from the current position, 2 from the end: offset -10 from the
// end of a 100-byte file gives 90. A failed seek leaves the position as it was.
uint32_t __OsSeekFile(void* handle, int32_t offset, uint32_t origin) {
    if (handle == nullptr) return kInvalidPosition;
    File* file = FileOf(handle);
    int64_t base = 0;
    if (origin == 1) {
        base = static_cast<int64_t>(file->position);
    } else if (origin == 2) {
        uint64_t length = 0;
        if (file->Length(&length) != 0) return kInvalidPosition;
        base = static_cast<int64_t>(length);
    } else if (origin != 0) {
        return kInvalidPosition;
    }
    // Summed in 64 bits, so a negative or too large target is seen rather than wrapped. A target
    // beyond the file's end is accepted.
    const int64_t target = base + offset;
    if (target < 0 || target >= int64_t{kInvalidPosition}) return kInvalidPosition;
    file->position = static_cast<uint64_t>(target);
    return static_cast<uint32_t>(target);
}

uint32_t __OsWriteFile(void* handle, const void* buffer, uint32_t length) {
    if (handle == nullptr) return pwk::os::kErrorInvalidHandle;
    File* file = FileOf(handle);
    uint32_t written = 0;
    const uint32_t error = file->WriteAt(file->position, buffer, length, &written);
    // Advances by what was really written, also when the write failed part way.
    file->position += written;
    if (error != 0) return error;
    // A short write without an error code still counts as a failure.
    return written == length ? 0 : pwk::os::kErrorAccessDenied;
}

// Answers 0 for a null handle and a failed query as well as for an empty file, so 0 alone does not
// tell them apart.
uint32_t __OsGetFileLen(void* handle) {
    uint64_t length = 0;
    if (handle == nullptr || FileOf(handle)->Length(&length) != 0) return 0;
    return static_cast<uint32_t>(length);
}

uint32_t __OsGetFilePos(void* handle) {
    return handle == nullptr ? 0 : static_cast<uint32_t>(FileOf(handle)->position);
}

// Hands out the address of the one plan, so a change made through it is seen by everyone who holds
// the pointer.
void* __OsFaultPlan(void) { return &faultPlan; }

}  // extern "C"
