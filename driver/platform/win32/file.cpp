// Files through the Windows kernel services: the behaviour os.h promises is
// the one of CreateFileA, LockFile and their family, so this file only maps.
// Positioned reads and writes pass their offset in an OVERLAPPED record on a
// synchronous handle and never depend on the handle's file pointer.
//
// The mapped head is a section of kHeadViewLength bytes and a read-only view
// of it. Views and ReadFile / WriteFile of local files go through one cache,
// so the view shows every write at once, and Windows itself refuses to cut
// the file below a section that exists (ERROR_USER_MAPPED_FILE). On a network
// share the redirector keeps views coherent only with this machine's writes:
// a file whose volume root is a remote drive (GetVolumePathNameA, then
// GetDriveTypeA; a UNC path's root is its share, a remote drive too) keeps
// the read call, and so does a path whose volume cannot be found.
#include <windows.h>

#include "platform/native.h"

namespace pwk::os {
namespace {

HANDLE Handle(intptr_t native) { return reinterpret_cast<HANDLE>(native); }

OVERLAPPED At(uint64_t position) {
    OVERLAPPED overlapped = {};
    overlapped.Offset = static_cast<DWORD>(position);
    overlapped.OffsetHigh = static_cast<DWORD>(position >> 32);
    return overlapped;
}

uint32_t Failure() {
    const DWORD error = GetLastError();
    return error != 0 ? error : kErrorGenFailure;
}

// LockFile and UnlockFile take a 64-bit range as four 32-bit halves.
using RangeCall = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, DWORD, DWORD);

uint32_t OnRange(RangeCall call, intptr_t native, uint64_t offset, uint64_t length) {
    ::SetLastError(0);
    return call(Handle(native), static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32),
                static_cast<DWORD>(length), static_cast<DWORD>(length >> 32))
               ? 0
               : Failure();
}

}  // namespace

uint32_t LastOsError() { return GetLastError(); }

void SetLastOsError(uint32_t error) { ::SetLastError(error); }

uint32_t NativeFile::Open(File& file, const char* name, Access access, Sharing sharing,
                          Disposition disposition) {
    const DWORD desired = access == Access::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    const DWORD share = sharing == Sharing::None   ? 0
                        : sharing == Sharing::Read ? FILE_SHARE_READ
                                                   : FILE_SHARE_READ | FILE_SHARE_WRITE;
    const DWORD how = disposition == Disposition::OpenAlways     ? OPEN_ALWAYS
                      : disposition == Disposition::CreateAlways ? CREATE_ALWAYS
                                                                 : OPEN_EXISTING;
    ::SetLastError(0);
    const HANDLE handle = CreateFileA(name, desired, share, nullptr, how,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return Failure();
    file.native_ = reinterpret_cast<intptr_t>(handle);
    return 0;
}

void NativeFile::Close(File& file) {
    if (file.native_ != -1) CloseHandle(Handle(file.native_));
    file.native_ = -1;
}

uint32_t NativeFile::Read(File& file, uint64_t position, void* buffer, uint32_t length, uint32_t* count) {
    uint32_t done = 0;
    while (done < length) {
        OVERLAPPED overlapped = At(position + done);
        DWORD got = 0;
        ::SetLastError(0);
        if (!ReadFile(Handle(file.native_), static_cast<char*>(buffer) + done, length - done, &got,
                      &overlapped)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            *count = done;
            return Failure();
        }
        if (got == 0) break;
        done += got;
    }
    *count = done;
    return 0;
}

uint32_t NativeFile::Write(File& file, uint64_t position, const void* buffer, uint32_t length,
                           uint32_t* written) {
    uint32_t done = 0;
    while (done < length) {
        OVERLAPPED overlapped = At(position + done);
        DWORD put = 0;
        ::SetLastError(0);
        if (!WriteFile(Handle(file.native_), static_cast<const char*>(buffer) + done, length - done, &put,
                       &overlapped)) {
            *written = done;
            return Failure();
        }
        if (put == 0) break;
        done += put;
    }
    *written = done;
    return done == length ? 0 : kErrorDiskFull;
}

uint32_t NativeFile::Flush(File& file) {
    ::SetLastError(0);
    return FlushFileBuffers(Handle(file.native_)) ? 0 : Failure();
}

uint32_t NativeFile::Truncate(File& file, uint64_t size) {
    LARGE_INTEGER target;
    target.QuadPart = static_cast<LONGLONG>(size);
    ::SetLastError(0);
    if (!SetFilePointerEx(Handle(file.native_), target, nullptr, FILE_BEGIN)) return Failure();
    return SetEndOfFile(Handle(file.native_)) ? 0 : Failure();
}

uint32_t NativeFile::Length(File& file, uint64_t* length) {
    LARGE_INTEGER size;
    ::SetLastError(0);
    if (!GetFileSizeEx(Handle(file.native_), &size)) return Failure();
    *length = static_cast<uint64_t>(size.QuadPart);
    return 0;
}

uint32_t NativeFile::Lock(File& file, uint64_t offset, uint64_t length) {
    return OnRange(LockFile, file.native_, offset, length);
}

// Windows has no test of a lock: a shared lock is taken and given back.
uint32_t NativeFile::ProbeShared(File& file, uint64_t offset, uint64_t length) {
    OVERLAPPED at = At(offset);
    ::SetLastError(0);
    if (!LockFileEx(Handle(file.native_), LOCKFILE_FAIL_IMMEDIATELY, 0, static_cast<DWORD>(length),
                    static_cast<DWORD>(length >> 32), &at)) {
        return Failure();
    }
    return OnRange(UnlockFile, file.native_, offset, length);
}

uint32_t NativeFile::Unlock(File& file, uint64_t offset, uint64_t length) {
    return OnRange(UnlockFile, file.native_, offset, length);
}

uint32_t NativeFile::MapHead(File& file) {
    ::SetLastError(0);
    const HANDLE mapping =
        CreateFileMappingA(Handle(file.native_), nullptr, PAGE_READONLY, 0, kHeadViewLength, nullptr);
    if (mapping == nullptr) return Failure();
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kHeadViewLength);
    if (view == nullptr) {
        const uint32_t error = Failure();
        CloseHandle(mapping);
        return error;
    }
    file.head_ = static_cast<const uint8_t*>(view);
    file.headMapping_ = reinterpret_cast<intptr_t>(mapping);
    return 0;
}

void NativeFile::UnmapHead(File& file) {
    UnmapViewOfFile(file.head_);
    CloseHandle(Handle(file.headMapping_));
}

// A drive that is not known to be local counts as remote.
bool NetworkDriveType(uint32_t type) {
    return type != DRIVE_FIXED && type != DRIVE_REMOVABLE && type != DRIVE_CDROM && type != DRIVE_RAMDISK;
}

bool NativeFile::OnNetworkFileSystem(const File& file) {
    char root[MAX_PATH];
    if (file.fullPath_.empty() || !GetVolumePathNameA(file.fullPath_.c_str(), root, MAX_PATH)) return true;
    return NetworkDriveType(GetDriveTypeA(root));
}

uint32_t NativeFile::OpenForRestore(File& file, const char* fullPath) {
    const HANDLE handle = CreateFileA(fullPath, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return Failure();
    file.native_ = reinterpret_cast<intptr_t>(handle);
    return 0;
}

// Sleep counts whole milliseconds; Sleep(0) gives up the rest of the time slice.
void NativePause(uint32_t microseconds) { Sleep((microseconds + 999) / 1000); }

// GetTempFileNameA makes the name and creates the file in one step, refusing
// a name that exists; the open that follows lets no one else in and deletes
// the file when the handle closes, also when the process is killed.
uint32_t NativeFile::CreateTemporary(File& file) {
    char folder[MAX_PATH];
    char name[MAX_PATH];
    ::SetLastError(0);
    const DWORD length = GetTempPathA(MAX_PATH, folder);
    if (length == 0 || length >= MAX_PATH) return Failure();
    if (GetTempFileNameA(folder, "pwk", 0, name) == 0) return Failure();
    const HANDLE handle =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_RANDOM_ACCESS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const uint32_t error = Failure();
        DeleteFileA(name);
        return error;
    }
    file.native_ = reinterpret_cast<intptr_t>(handle);
    return 0;
}

uint32_t NativeRemove(const char* name) {
    ::SetLastError(0);
    return DeleteFileA(name) ? 0 : Failure();
}

std::string NativeFullPath(const char* name) {
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(name, MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH) return name;
    return std::string(full, length);
}

FaultPlanState* NativeHostFaultPlan() {
    const HMODULE host = GetModuleHandleA("hvrunx.dll");
    if (host == nullptr) return nullptr;
    using PlanService = void* (*)();
    auto service =
        reinterpret_cast<PlanService>(reinterpret_cast<void*>(GetProcAddress(host, "__OsFaultPlan")));
    return service != nullptr ? static_cast<FaultPlanState*>(service()) : nullptr;
}

// A stop is a crash, not an exit: no DLL detach routine or exit handler runs.
void NativeExit(int code) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    ExitProcess(static_cast<UINT>(code));
}

}  // namespace pwk::os
