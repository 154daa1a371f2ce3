// The per-platform half of the OS layer (posix/ or win32/), behind os.h.
//
// file.cpp holds what both builds share: the access check, the lock-area
// limit, the per-handle bookkeeping of held lock ranges and the fault plan.
// The functions here only call the operating system and translate its errors
// into Windows codes. Not for use outside platform/.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os.h"

namespace pwk::os {

struct NativeFile {
    // Opens name and stores the handle in file.native_; 0 or the error code.
    static uint32_t Open(File& file, const char* name, Access access, Sharing sharing,
                         Disposition disposition);
    static void Close(File& file);
    static uint32_t Read(File& file, uint64_t position, void* buffer, uint32_t length, uint32_t* count);
    static uint32_t Write(File& file, uint64_t position, const void* buffer, uint32_t length,
                          uint32_t* written);
    static uint32_t Flush(File& file);
    static uint32_t Truncate(File& file, uint64_t size);
    static uint32_t Length(File& file, uint64_t* length);
    // Exclusive, or shared where the handle can take only shared locks
    // (file.sharedLocksOnly_).
    static uint32_t Lock(File& file, uint64_t offset, uint64_t length);
    static uint32_t ProbeShared(File& file, uint64_t offset, uint64_t length);
    static uint32_t Unlock(File& file, uint64_t offset, uint64_t length);
    // Maps the file's first kHeadViewLength bytes read-only and shared into
    // file.head_ (file.headMapping_ keeps what the unmapping needs); the file
    // is known to be that long. UnmapHead undoes it; only with a view.
    static uint32_t MapHead(File& file);
    static void UnmapHead(File& file);
    static bool OnNetworkFileSystem(const File& file);
    // Opens a file for the fault plan's undo after its File was closed,
    // whatever the sharing of other opens: a File without any bookkeeping.
    static uint32_t OpenForRestore(File& file, const char* fullPath);
    // Creates a uniquely named scratch file for reading and writing (see
    // CreateTemporaryFile) and stores its handle; 0 or the error code.
    static uint32_t CreateTemporary(File& file);
};

uint32_t NativeRemove(const char* name);
// The absolute form of name (links resolved where the system does), so that
// an undo finds the file after a close and a name holds from any folder.
std::string NativeFullPath(const char* name);
// The process-wide plan that the host runtime exports, or null without one.
FaultPlanState* NativeHostFaultPlan();
[[noreturn]] void NativeExit(int code);
void NativePause(uint32_t microseconds);

}  // namespace pwk::os
